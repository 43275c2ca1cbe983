// The interpreter's dispatch loop and value-cell conversions.
#include <benchmark/benchmark.h>

#include <cstring>

#include "main/connection.h"
#include "main/statement.h"
#include "vdbe/vdbe.h"

namespace {

// A loop of four instructions run 250000 times: one million instructions per step.
void BM_DispatchLoop(benchmark::State& state) {
  Connection* db = nullptr;
  tavrel3_open(":memory:", &db);
  Vdbe* p = tavrel3VdbeCreate(db);
  tavrel3VdbeAddOp2(p, OP_Integer, 250000, 1);   // counter
  tavrel3VdbeAddOp2(p, OP_Integer, 0, 2);        // sum
  // Addresses count from 0, so top is 2 and the exit target top + 4 is 6, the ResultRow. Adding an
  // instruction inside the loop means moving that target. The sum ends at 31250125000, beyond 32
  // bits.
  int top = tavrel3VdbeAddOp3(p, OP_Add, 1, 2, 2);
  tavrel3VdbeAddOp2(p, OP_AddImm, 1, -1);
  tavrel3VdbeAddOp2(p, OP_IfZero, 1, top + 4);
  tavrel3VdbeAddOp2(p, OP_Goto, 0, top);
  tavrel3VdbeAddOp2(p, OP_ResultRow, 2, 1);
  tavrel3VdbeAddOp0(p, OP_Halt);
  tavrel3VdbeSetNumCols(p, 1);
  tavrel3VdbeMakeReady(p, 0, 2, 0, 0);
  for (auto _ : state) {
    if (tavrel3_step(p) != TAVREL_ROW) state.SkipWithError("step failed");
    benchmark::DoNotOptimize(tavrel3_column_int64(p, 0));
    // The step stopped at the row, before Halt; the reset makes the next step run the program from
    // its start again.
    tavrel3_reset(p);
  }
  // A rounded count: the last pass skips Goto, while two Integer instructions and ResultRow run
  // outside the loop, 1000002 in all.
  state.SetItemsProcessed(state.iterations() * 1000000);
  tavrel3_finalize(p);
  tavrel3_close(db);
}
BENCHMARK(BM_DispatchLoop)->Unit(benchmark::kMillisecond);

// A full scan with one comparison per row, as an UPDATE or DELETE without an index runs it:
// Column, Integer, Ne and Next for each of 5000 rows of three columns. Items are rows scanned.
void BM_FullScanRow(benchmark::State& state) {
  Connection* db = nullptr;
  tavrel3_open(":memory:", &db);
  // The open transaction spans all the inserts, so the setup does not commit once per row.
  tavrel3_exec(db, "CREATE TABLE t(a INTEGER, b INTEGER, c TEXT); BEGIN", nullptr, nullptr,
               nullptr);
  constexpr int kRows = 5000;
  tavrel3_stmt* insert = nullptr;
  tavrel3_prepare_v2(db, "INSERT INTO t VALUES(?1, ?1 * 7 % 1000, 'row text number ' || ?1)", -1,
                     &insert, nullptr);
  for (int i = 0; i < kRows; i++) {
    tavrel3_bind_int(insert, 1, i);
    tavrel3_step(insert);
    tavrel3_reset(insert);
  }
  tavrel3_finalize(insert);
  tavrel3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
  tavrel3_stmt* scan = nullptr;
  // Column a holds 0 to 4999 once each and has no index, so every row is visited and exactly one
  // matches.
  tavrel3_prepare_v2(db, "SELECT count(*) FROM t WHERE a = 7", -1, &scan, nullptr);
  for (auto _ : state) {
    if (tavrel3_step(scan) != TAVREL_ROW) state.SkipWithError("step failed");
    benchmark::DoNotOptimize(tavrel3_column_int64(scan, 0));
    tavrel3_reset(scan);
  }
  state.SetItemsProcessed(state.iterations() * kRows);
  tavrel3_finalize(scan);
  tavrel3_close(db);
}
BENCHMARK(BM_FullScanRow)->Unit(benchmark::kMicrosecond);

// Gives a defined NULL cell that owns no memory. Callers that store or produce text release it
// after their loop.
Mem freshCell() {
  Mem m;
  std::memset(&m, 0, sizeof(m));
  m.flags = MEM_Null;
  return m;
}

void BM_IntegerToText(benchmark::State& state) {
  Mem m = freshCell();
  std::int64_t i = 1234567890123;
  for (auto _ : state) {
    // Storing the number anew replaces the text of the previous round; otherwise later rounds
    // could find the conversion already done.
    tavrel3VdbeMemSetInt64(&m, i++);
    benchmark::DoNotOptimize(tavrel3ValueText(&m, TAVREL_UTF8));
  }
  tavrel3VdbeMemRelease(&m);
}
BENCHMARK(BM_IntegerToText);

void BM_RealToText(benchmark::State& state) {
  Mem m = freshCell();
  double r = 3.14159;
  for (auto _ : state) {
    tavrel3VdbeMemSetDouble(&m, r);
    r += 1.0;
    benchmark::DoNotOptimize(tavrel3ValueText(&m, TAVREL_UTF8));
  }
  tavrel3VdbeMemRelease(&m);
}
BENCHMARK(BM_RealToText);

void BM_TextNumericAffinity(benchmark::State& state) {
  Mem m = freshCell();
  for (auto _ : state) {
    // The affinity turns the cell into a number, so the text has to be set again each time. The
    // literal outlives the cell, which is what TAVREL_STATIC promises.
    tavrel3VdbeMemSetStr(&m, "123456", 6, TAVREL_UTF8, TAVREL_STATIC);
    tavrel3VdbeApplyAffinity(&m, TAVREL_AFF_NUMERIC, TAVREL_UTF8);
    benchmark::DoNotOptimize(m.u.i);
  }
  tavrel3VdbeMemRelease(&m);
}
BENCHMARK(BM_TextNumericAffinity);

void BM_Utf8ToUtf16AndBack(benchmark::State& state) {
  Mem m = freshCell();
  // The two escapes are a two-byte and a three-byte character, each a single UTF-16 unit, so the
  // conversion cannot treat the text as ASCII only.
  const char* text = "a short text with \xc3\xa9 and \xe2\x82\xac in it";
  for (auto _ : state) {
    tavrel3VdbeMemSetStr(&m, text, -1, TAVREL_UTF8, TAVREL_STATIC);
    tavrel3VdbeChangeEncoding(&m, TAVREL_UTF16LE);
    tavrel3VdbeChangeEncoding(&m, TAVREL_UTF8);
    benchmark::DoNotOptimize(m.z);
  }
  tavrel3VdbeMemRelease(&m);
}
BENCHMARK(BM_Utf8ToUtf16AndBack);

void BM_CompareMixed(benchmark::State& state) {
  Mem a = freshCell();
  Mem b = freshCell();
  tavrel3VdbeMemSetInt64(&a, 42);
  tavrel3VdbeMemSetDouble(&b, 42.5);
  // 42 against 42.5 differs only in the fraction: truncating the real would wrongly make them
  // equal. Both cells are numeric, so no collation is passed.
  for (auto _ : state) benchmark::DoNotOptimize(tavrel3MemCompare(&a, &b, nullptr));
}
BENCHMARK(BM_CompareMixed);

}  // namespace
