// Data-changing statements through the statement interface on a database file: inserts in one
// transaction with and without an index, updates and deletes of a slice of the rows with and
// without an index on the changed column. Tables are defined the way schema loading defines
// them (a B-tree each, then the CREATE text replayed), so the figures need no SQL front end
// beyond the statements measured.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "btree/btree.h"
#include "main/connection.h"
#include "main/tavrel3.h"
#include "os/mem.h"
#include "parse/schema.h"
#include "vdbe/vdbe.h"

namespace {

class Db {
 public:
  explicit Db(bool withIndex) {
    char pattern[] = "/tmp/tavrel-dml-bench-XXXXXX";
    dir_ = mkdtemp(pattern);
    path_ = dir_ + "/bench.db";
    tavrel3_open(path_.c_str(), &c_);
    char* err = nullptr;
    tavrel3Init(c_, &err);
    tavrel3DbFree(c_, err);
    define("t", "CREATE TABLE t(a INTEGER PRIMARY KEY, b, c)");
    if (withIndex) define("tb", "CREATE INDEX tb ON t(b)");
  }
  ~Db() {
    tavrel3_close(c_);
    std::remove(path_.c_str());
    std::remove((path_ + "-journal").c_str());
    std::remove(dir_.c_str());
  }
  Connection* c() { return c_; }

  void run(const char* sql) {
    tavrel3_stmt* s = nullptr;
    tavrel3_prepare_v2(c_, sql, -1, &s, nullptr);
    while (tavrel3_step(s) == TAVREL_ROW) {
    }
    tavrel3_finalize(s);
  }
  // BEGIN and COMMIT as the one instruction that implements them.
  void autoCommit(int value) {
    Vdbe* p = tavrel3VdbeCreate(c_);
    tavrel3VdbeSetSql(p, "txn", 3, 1);
    tavrel3VdbeAddOp2(p, OP_AutoCommit, value, 0);
    tavrel3VdbeAddOp2(p, OP_Halt, 0, 0);
    tavrel3VdbeMakeReady(p, 0, 1, 0, 0);
    auto* s = reinterpret_cast<tavrel3_stmt*>(p);
    tavrel3_step(s);
    tavrel3_finalize(s);
  }
  // Inserts rows [first, first + count) in one transaction through one prepared statement.
  void insertRows(int first, int count) {
    autoCommit(0);
    tavrel3_stmt* s = nullptr;
    tavrel3_prepare_v2(c_, "INSERT INTO t VALUES(?, ?, 'some text of a row')", -1, &s, nullptr);
    for (int i = first; i < first + count; i++) {
      tavrel3_bind_int64(s, 1, i);
      tavrel3_bind_int64(s, 2, (i * 7919) % 100003);
      tavrel3_step(s);
      tavrel3_reset(s);
    }
    tavrel3_finalize(s);
    autoCommit(1);
  }

 private:
  void define(const char* name, const char* sql) {
    bool isIndex = std::string(sql).rfind("CREATE INDEX", 0) == 0;
    Btree* bt = c_->databases[0].btree;
    Pgno root = 0;
    tavrel3BtreeBeginTrans(bt, 1);
    tavrel3BtreeCreateTable(bt, &root, isIndex ? BTREE_ZERODATA : (BTREE_INTKEY | BTREE_LEAFDATA));
    tavrel3BtreeCommit(bt);
    std::string rootText = std::to_string(root);
    char* err = nullptr;
    InitData data{c_, &err, 0, TAVREL_OK};
    char* row[3] = {const_cast<char*>(name), rootText.data(), const_cast<char*>(sql)};
    c_->initBusy = 1;
    tavrel3InitCallback(&data, 3, row, nullptr);
    c_->initBusy = 0;
    tavrel3DbFree(c_, err);
  }

  std::string dir_;
  std::string path_;
  Connection* c_ = nullptr;
};

constexpr int kRows = 1000;

void BM_InsertInOneTransaction(benchmark::State& state) {
  Db db(state.range(0) != 0);
  int next = 1;
  for (auto _ : state) {
    db.insertRows(next, kRows);
    next += kRows;
  }
  state.SetItemsProcessed(state.iterations() * kRows);
}
BENCHMARK(BM_InsertInOneTransaction)->Arg(0)->Arg(1)->ArgName("index");

// One UPDATE statement changing about a tenth of kRows rows (full scan of the table).
void BM_UpdateSlice(benchmark::State& state) {
  Db db(state.range(0) != 0);
  db.insertRows(1, kRows);
  int round = 0;
  for (auto _ : state) {
    std::string sql = "UPDATE t SET b = b + 1, c = 'changed' WHERE a % 10 = " +
                      std::to_string(round++ % 10);
    db.run(sql.c_str());
  }
  state.SetItemsProcessed(state.iterations() * kRows / 10);
}
BENCHMARK(BM_UpdateSlice)->Arg(0)->Arg(1)->ArgName("index");

// Deletes a tenth of the rows, then puts them back (the insert is not timed).
void BM_DeleteSlice(benchmark::State& state) {
  Db db(state.range(0) != 0);
  db.insertRows(1, kRows);
  for (auto _ : state) {
    db.run("DELETE FROM t WHERE a % 10 = 3");
    state.PauseTiming();
    db.autoCommit(0);
    for (int i = 3; i <= kRows; i += 10) {
      std::string sql = "INSERT INTO t VALUES(" + std::to_string(i) + ", " + std::to_string(i) +
                        ", 'x')";
      db.run(sql.c_str());
    }
    db.autoCommit(1);
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kRows / 10);
}
BENCHMARK(BM_DeleteSlice)->Arg(0)->Arg(1)->ArgName("index");

// Single-row statements each in its own transaction (a journal and a commit per statement).
void BM_AutocommitInsert(benchmark::State& state) {
  Db db(false);
  tavrel3_stmt* s = nullptr;
  tavrel3_prepare_v2(db.c(), "INSERT INTO t VALUES(NULL, ?, 'row')", -1, &s, nullptr);
  int i = 0;
  for (auto _ : state) {
    tavrel3_bind_int64(s, 1, i++);
    tavrel3_step(s);
    tavrel3_reset(s);
  }
  tavrel3_finalize(s);
}
BENCHMARK(BM_AutocommitInsert);

}  // namespace
