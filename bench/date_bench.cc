// The date and time functions over the rows of a table, the way reports use them: formatting
// stored Unix times, reading stored date texts, and calendar modifiers. Items are rows.
#include <benchmark/benchmark.h>

#include <string>

#include "main/connection.h"
#include "main/statement.h"

namespace {

constexpr int kRows = 10000;

// A table t(u, d) of kRows rows: u a Unix time, d the same instant as a date-time text.
Connection* openFilled() {
  Connection* db = nullptr;
  tavrel3_open(":memory:", &db);
  tavrel3_exec(db, "CREATE TABLE t(u INTEGER, d TEXT); BEGIN", nullptr, nullptr, nullptr);
  tavrel3_stmt* insert = nullptr;
  tavrel3_prepare_v2(db, "INSERT INTO t VALUES(?1, datetime(?1, 'unixepoch'))", -1, &insert,
                     nullptr);
  for (int i = 0; i < kRows; i++) {
    tavrel3_bind_int64(insert, 1, 1234567890LL + i * 86399LL);
    tavrel3_step(insert);
    tavrel3_reset(insert);
  }
  tavrel3_finalize(insert);
  tavrel3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
  return db;
}

void runScan(benchmark::State& state, const char* sql) {
  Connection* db = openFilled();
  tavrel3_stmt* s = nullptr;
  if (tavrel3_prepare_v2(db, sql, -1, &s, nullptr) != TAVREL_OK) {
    state.SkipWithError("prepare failed");
    tavrel3_close(db);
    return;
  }
  for (auto _ : state) {
    int rows = 0;
    while (tavrel3_step(s) == TAVREL_ROW) {
      benchmark::DoNotOptimize(tavrel3_column_text(s, 0));
      ++rows;
    }
    tavrel3_reset(s);
    if (rows != kRows) state.SkipWithError("wrong row count");
  }
  state.SetItemsProcessed(state.iterations() * kRows);
  tavrel3_finalize(s);
  tavrel3_close(db);
}

void BM_StrftimeOfUnixTime(benchmark::State& state) {
  runScan(state, "SELECT strftime('%Y-%m-%d %H:%M:%S %j %W', u, 'unixepoch') FROM t");
}
BENCHMARK(BM_StrftimeOfUnixTime)->Unit(benchmark::kMillisecond);

void BM_JuliandayOfText(benchmark::State& state) {
  runScan(state, "SELECT julianday(d) FROM t");
}
BENCHMARK(BM_JuliandayOfText)->Unit(benchmark::kMillisecond);

void BM_DateWithModifiers(benchmark::State& state) {
  runScan(state, "SELECT date(d, 'start of month', '+1 month', '-1 day', 'weekday 0') FROM t");
}
BENCHMARK(BM_DateWithModifiers)->Unit(benchmark::kMillisecond);

void BM_LocaltimeOfUnixTime(benchmark::State& state) {
  runScan(state, "SELECT datetime(u, 'unixepoch', 'localtime') FROM t");
}
BENCHMARK(BM_LocaltimeOfUnixTime)->Unit(benchmark::kMillisecond);

}  // namespace
