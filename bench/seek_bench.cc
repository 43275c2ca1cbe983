// Seeks: a table tree searched by rowid, an index tree searched by a decoded key (integer and
// short text keys, as SeekGe and IdxGE search them), each with probes in random order and in
// ascending order (the order of an index lookup per row of an outer loop), and the join of two
// tables on an indexed key run as one statement. Items are seeks (rows of the outer table for
// the join). TAVREL_BENCH_ROWS sets the row count (default 50,000); the file is cached whole.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "btree/btree.h"
#include "main/connection.h"
#include "main/tavrel3.h"
#include "os/vfs.h"
#include "util/varint.h"
#include "vdbe/vdbe_mem.h"
#include "vdbe/vdbe_record.h"

namespace {

int rowCount() {
  const char* s = std::getenv("TAVREL_BENCH_ROWS");
  int n = s ? std::atoi(s) : 0;
  return n > 0 ? n : 50000;
}

// The value of column b of row i, as bench/query.tcl fills it: a permutation of 0..n-1.
std::int64_t bOf(std::int64_t i) { return (i * 7919) % rowCount(); }

std::string textKey(std::int64_t v) {
  char buf[32];
  std::snprintf(buf, sizeof(buf), "key%07lld", static_cast<long long>(v));
  return buf;
}

Mem intCell(std::int64_t v) {
  Mem m;
  std::memset(&m, 0, sizeof(m));
  m.flags = MEM_Int;
  m.u.i = v;
  return m;
}

Mem textCell(const std::string& s) {
  Mem m = intCell(0);
  m.flags = MEM_Str | MEM_Static;
  m.z = const_cast<char*>(s.data());
  m.n = static_cast<int>(s.size());
  m.enc = TAVREL_UTF8;
  return m;
}

// The record of cells as MakeRecord lays it out.
std::vector<unsigned char> record(const std::vector<Mem>& cells) {
  int header = 0;
  std::size_t body = 0;
  for (const Mem& m : cells) {
    std::uint32_t t = tavrel3VdbeSerialType(&m, 4);
    header += tavrel3VarintLen(t);
    body += tavrel3VdbeSerialTypeLen(t);
  }
  header += tavrel3VarintLen(static_cast<std::uint64_t>(header) + 1);
  std::vector<unsigned char> out(static_cast<std::size_t>(header) + body);
  int at = tavrel3PutVarint32(out.data(), static_cast<std::uint32_t>(header));
  for (const Mem& m : cells)
    at += tavrel3PutVarint32(out.data() + at, tavrel3VdbeSerialType(&m, 4));
  for (const Mem& m : cells) {
    at += static_cast<int>(
        tavrel3VdbeSerialPut(out.data() + at, static_cast<int>(out.size()) - at, &m, 4));
  }
  return out;
}

// One file with a table tree of rows (rowid i, a 30-byte row) and two index trees, one of
// (b, rowid) with integer b and one of (text key of b, rowid), 1024-byte pages as a database
// made through SQL has them.
struct SeekDb {
  Btree* bt = nullptr;
  Pgno table = 0, intIndex = 0, textIndex = 0;
  std::vector<std::uint64_t> keyInfoStorage = std::vector<std::uint64_t>(8);
  KeyInfo* keyInfo = nullptr;
  std::string dir, path;

  bool fill() {
    char tmpl[] = "/tmp/tavrel_seek_bench_XXXXXX";
    if (mkdtemp(tmpl) == nullptr) return false;
    dir = tmpl;
    path = dir + "/seek.db";
    if (tavrel3BtreeFactory(nullptr, tavrel3_vfs_find(nullptr), path.c_str(), 0, 1000000,
                            TAVREL_OPEN_READWRITE | TAVREL_OPEN_CREATE | TAVREL_OPEN_MAIN_DB,
                            &bt) != TAVREL_OK) {
      return false;
    }
    tavrel3BtreeSetPageSize(bt, 1024, 0);
    keyInfo = reinterpret_cast<KeyInfo*>(keyInfoStorage.data());
    keyInfo->enc = TAVREL_UTF8;
    keyInfo->nField = 1;
    if (tavrel3BtreeBeginTrans(bt, 1) != TAVREL_OK) return false;
    if (tavrel3BtreeCreateTable(bt, &table, BTREE_INTKEY | BTREE_LEAFDATA) != TAVREL_OK ||
        tavrel3BtreeCreateTable(bt, &intIndex, BTREE_ZERODATA) != TAVREL_OK ||
        tavrel3BtreeCreateTable(bt, &textIndex, BTREE_ZERODATA) != TAVREL_OK) {
      return false;
    }
    const int n = rowCount();
    std::vector<unsigned char> cur(static_cast<std::size_t>(tavrel3BtreeCursorSize()));
    auto* c = reinterpret_cast<BtreeCursor*>(cur.data());
    if (tavrel3BtreeCursor(bt, table, 1, nullptr, c) != TAVREL_OK) return false;
    unsigned char row[30];
    std::memset(row, 'r', sizeof(row));
    for (int i = 0; i < n; i++) {
      if (tavrel3BtreeInsert(c, nullptr, i, row, sizeof(row), 0, 1) != TAVREL_OK) return false;
    }
    tavrel3BtreeCloseCursor(c);
    for (Pgno root : {intIndex, textIndex}) {
      std::memset(cur.data(), 0, cur.size());
      if (tavrel3BtreeCursor(bt, root, 1, keyInfo, c) != TAVREL_OK) return false;
      tavrel3BtreeCursorSetKeyOps(c, &tavrel3VdbeKeyOps);
      keyInfo->nField = 2;
      for (int i = 0; i < n; i++) {
        std::string text = textKey(bOf(i));
        std::vector<unsigned char> key =
            record({root == intIndex ? intCell(bOf(i)) : textCell(text), intCell(i)});
        int res;
        if (tavrel3BtreeMoveto(c, key.data(), static_cast<std::int64_t>(key.size()), 0, &res) !=
                TAVREL_OK ||
            tavrel3BtreeInsert(c, key.data(), static_cast<std::int64_t>(key.size()), nullptr, 0, 0,
                               0) != TAVREL_OK) {
          return false;
        }
      }
      keyInfo->nField = 1;
      tavrel3BtreeCloseCursor(c);
    }
    if (tavrel3BtreeCommit(bt) != TAVREL_OK) return false;
    return tavrel3BtreeBeginTrans(bt, 0) == TAVREL_OK;
  }
  ~SeekDb() {
    if (bt != nullptr) tavrel3BtreeClose(bt);
    if (!path.empty()) {
      std::remove(path.c_str());
      std::remove((path + "-journal").c_str());
      rmdir(dir.c_str());
    }
  }
};

SeekDb& seekDb() {
  static SeekDb db;
  if (db.bt == nullptr && !db.fill()) std::abort();
  return db;
}

// Probe values 0..n-1, ascending or shuffled.
const std::vector<std::int64_t>& probes(bool random) {
  static std::vector<std::int64_t> seq, rnd;
  std::vector<std::int64_t>& v = random ? rnd : seq;
  if (v.empty()) {
    v.resize(static_cast<std::size_t>(rowCount()));
    std::iota(v.begin(), v.end(), 0);
    if (random) std::shuffle(v.begin(), v.end(), std::mt19937_64(42));
  }
  return v;
}

struct Cursor {
  std::vector<unsigned char> mem =
      std::vector<unsigned char>(static_cast<std::size_t>(tavrel3BtreeCursorSize()));
  BtreeCursor* get() { return reinterpret_cast<BtreeCursor*>(mem.data()); }
  Cursor(SeekDb& db, Pgno root, KeyInfo* keyInfo) {
    if (tavrel3BtreeCursor(db.bt, root, 0, keyInfo, get()) != TAVREL_OK) std::abort();
    if (keyInfo != nullptr) tavrel3BtreeCursorSetKeyOps(get(), &tavrel3VdbeKeyOps);
  }
  ~Cursor() { tavrel3BtreeCloseCursor(get()); }
};

void BM_SeekRowid(benchmark::State& state) {
  SeekDb& db = seekDb();
  Cursor cur(db, db.table, nullptr);
  const auto& keys = probes(state.range(0) != 0);
  for (auto _ : state) {
    for (std::int64_t k : keys) {
      int res;
      if (tavrel3BtreeMovetoUnpacked(cur.get(), nullptr, k, 0, &res) != TAVREL_OK || res != 0) {
        state.SkipWithError("seek failed");
        return;
      }
    }
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(keys.size()));
}
BENCHMARK(BM_SeekRowid)->ArgName("random")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// As SeekGe then IdxGE search an index for b = ?: the cursor lands on the entry (b, rowid),
// which compares above the one-field key, and its rowid is read.
void BM_SeekIndex(benchmark::State& state) {
  SeekDb& db = seekDb();
  const bool text = state.range(1) != 0;
  Cursor cur(db, text ? db.textIndex : db.intIndex, db.keyInfo);
  const auto& keys = probes(state.range(0) != 0);
  std::vector<std::string> texts;
  if (text) {
    for (std::int64_t k : keys) texts.push_back(textKey(k));
  }
  std::int64_t sum = 0;
  for (auto _ : state) {
    for (std::size_t i = 0; i < keys.size(); i++) {
      Mem cell = text ? textCell(texts[i]) : intCell(keys[i]);
      UnpackedRecord r;
      r.pKeyInfo = db.keyInfo;
      r.nField = 1;
      r.flags = 0;
      r.aMem = &cell;
      int res;
      if (tavrel3BtreeMovetoUnpacked(cur.get(), &r, 0, 0, &res) != TAVREL_OK) {
        state.SkipWithError("seek failed");
        return;
      }
      int done = 0;
      if (res < 0 && tavrel3BtreeNext(cur.get(), &done) != TAVREL_OK) done = 1;
      r.flags = UNPACKED_IGNORE_ROWID | UNPACKED_INCRKEY;
      int cmp = 0;
      std::int64_t rowid = 0;
      if (done || tavrel3VdbeIdxKeyCompare(cur.get(), &r, &cmp) != TAVREL_OK || cmp >= 0 ||
          tavrel3VdbeIdxRowid(cur.get(), &rowid) != TAVREL_OK) {
        state.SkipWithError("key not found");
        return;
      }
      sum += rowid;
    }
  }
  benchmark::DoNotOptimize(sum);
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(keys.size()));
}
BENCHMARK(BM_SeekIndex)
    ->ArgNames({"random", "text"})
    ->Args({0, 0})
    ->Args({1, 0})
    ->Args({0, 1})
    ->Args({1, 1})
    ->Unit(benchmark::kMillisecond);

// The tables of bench/query.tcl in an in-memory database, filled once.
Connection* joinDb() {
  static Connection* db = nullptr;
  if (db != nullptr) return db;
  tavrel3_open(":memory:", &db);
  tavrel3_exec(db,
               "CREATE TABLE t1(a INTEGER PRIMARY KEY, b INTEGER, c TEXT);"
               "CREATE TABLE t2(a INTEGER PRIMARY KEY, b INTEGER, c TEXT);"
               "CREATE INDEX t2b ON t2(b); BEGIN",
               nullptr, nullptr, nullptr);
  const int n = rowCount();
  for (const char* sql :
       {"INSERT INTO t1 VALUES(?1, (?1 * 7919) % ?2, 'row text number ' || ?1)",
        "INSERT INTO t2 VALUES(?1, (?1 * 7919) % ?2, 'row text number ' || ?1)"}) {
    tavrel3_stmt* insert = nullptr;
    tavrel3_prepare_v2(db, sql, -1, &insert, nullptr);
    for (int i = 0; i < n; i++) {
      tavrel3_bind_int(insert, 1, i);
      tavrel3_bind_int(insert, 2, n);
      tavrel3_step(insert);
      tavrel3_reset(insert);
    }
    tavrel3_finalize(insert);
  }
  tavrel3_exec(db, "COMMIT; ANALYZE", nullptr, nullptr, nullptr);
  return db;
}

// The join of bench/query.tcl: for each row of t1 an index seek into t2b and, with readsRow,
// a read of the t2 row it names (t1.a + 0, as there, leaves t1 no index to use).
void BM_JoinOnIndexedKey(benchmark::State& state) {
  Connection* db = joinDb();
  const int n = rowCount();
  const char* sql = state.range(0) == 0
                        ? "SELECT count(*), sum(t2.a) FROM t1, t2 WHERE t2.b = t1.a + 0"
                        : "SELECT count(*), sum(length(t2.c)) FROM t1, t2 WHERE t2.b = t1.a + 0";
  tavrel3_stmt* join = nullptr;
  tavrel3_prepare_v2(db, sql, -1, &join, nullptr);
  for (auto _ : state) {
    if (tavrel3_step(join) != TAVREL_ROW || tavrel3_column_int64(join, 0) != n) {
      state.SkipWithError("join failed");
      break;
    }
    tavrel3_reset(join);
  }
  state.SetItemsProcessed(state.iterations() * n);
  tavrel3_finalize(join);
}
BENCHMARK(BM_JoinOnIndexedKey)->ArgName("readsRow")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace
