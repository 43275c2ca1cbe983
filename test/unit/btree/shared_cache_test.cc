// Connections of several threads sharing one cache of a file: the B-tree mutexes serialise
// them, table locks decide their conflicts ("database table is locked"), and every reader sees
// a transaction whole or not at all. Run also under ThreadSanitizer by hand.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "btree/btree.h"
#include "main/connection.h"
#include "main/statement.h"
#include "main/tavrel3.h"
#include "parse/schema.h"
#include "support/temp_dir.h"

namespace {

constexpr int kRows = 40;

class SharedCacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tavrel3BtreeEnableSharedCache(1);
    path = dir.file("shared.db");
    Connection* db = open();
    ASSERT_NE(nullptr, db);
    std::string sql = "CREATE TABLE t(k INTEGER PRIMARY KEY, v INTEGER, pad TEXT);"
                      "CREATE INDEX tv ON t(v); CREATE TABLE c(n INTEGER); INSERT INTO c VALUES(0);"
                      "BEGIN;";
    for (int k = 1; k <= kRows; ++k) {
      sql += "INSERT INTO t VALUES(" + std::to_string(k) + ", 0, '" + std::string(200, 'x') +
             "');";
    }
    sql += "COMMIT";
    ASSERT_EQ(TAVREL_OK, tavrel3_exec(db, sql.c_str(), nullptr, nullptr, nullptr))
        << tavrel3_errmsg(db);
    ASSERT_EQ(TAVREL_OK, tavrel3_close(db));
  }
  void TearDown() override { tavrel3BtreeEnableSharedCache(0); }

  Connection* open() {
    Connection* db = nullptr;
    if (tavrel3_open_v2(path.c_str(), &db, TAVREL_OPEN_READWRITE | TAVREL_OPEN_CREATE,
                        nullptr) != TAVREL_OK) {
      if (db != nullptr) (void)tavrel3_close(db);
      return nullptr;
    }
    return db;
  }

  // Results of the worker threads, gathered under resultMutex.
  void noteFailure(const std::string& what) {
    std::lock_guard<std::mutex> guard(resultMutex);
    failures.push_back(what);
  }
  void noteLocked(const std::string& message) {
    std::lock_guard<std::mutex> guard(resultMutex);
    lockedMessages[message]++;
  }

  TempDir dir;
  std::string path;
  std::mutex resultMutex;
  std::vector<std::string> failures;
  std::map<std::string, int> lockedMessages;
};

// Runs sql to the end, collecting the first column of every row; the step's code.
int runAll(Connection* db, const char* sql, std::vector<std::int64_t>* out, bool slow) {
  tavrel3_stmt* s = nullptr;
  int rc = tavrel3_prepare_v2(db, sql, -1, &s, nullptr);
  if (rc != TAVREL_OK) return rc;
  while ((rc = tavrel3_step(s)) == TAVREL_ROW) {
    if (out != nullptr) {
      for (int i = 0; i < tavrel3_column_count(s); ++i) out->push_back(tavrel3_column_int64(s, i));
    }
    if (slow) std::this_thread::yield();  // let the others run while the cursor is open
  }
  int frc = tavrel3_finalize(s);
  return rc == TAVREL_DONE ? frc : rc;
}

TEST_F(SharedCacheTest, ThreadsReadAndWriteOneSharedCacheConsistently) {
  constexpr int kWriters = 3;
  constexpr int kReaders = 3;
  constexpr int kCommitsPerWriter = 60;
  constexpr int kReadsPerReader = 150;
  constexpr int kMaxAttempts = 200000;  // a bound on retries, far above any fair schedule
  std::atomic<int> commits{0};
  std::atomic<int> reads{0};
  std::atomic<int> busyAttempts{0};

  auto writer = [&](int id) {
    Connection* db = open();
    if (db == nullptr) return noteFailure("writer could not open");
    int done = 0;
    for (int attempt = 0; done < kCommitsPerWriter && attempt < kMaxAttempts; ++attempt) {
      int k = 1 + (id * 7 + done * 13) % kRows;
      std::string update = "UPDATE t SET v = v + 1 WHERE k = " + std::to_string(k);
      int rc = runAll(db, "BEGIN", nullptr, false);
      if (rc == TAVREL_OK) rc = runAll(db, update.c_str(), nullptr, false);
      if (rc == TAVREL_OK) rc = runAll(db, "UPDATE c SET n = n + 1", nullptr, false);
      if (rc == TAVREL_OK) rc = runAll(db, "COMMIT", nullptr, false);
      if (rc == TAVREL_OK) {
        ++done;
        ++commits;
        continue;
      }
      if ((rc & 0xff) == TAVREL_LOCKED) {
        noteLocked(tavrel3_errmsg(db));
      } else {
        noteFailure("writer: code " + std::to_string(rc) + " " + tavrel3_errmsg(db));
      }
      if (!tavrel3_get_autocommit(db)) {
        int rb = runAll(db, "ROLLBACK", nullptr, false);
        if (rb != TAVREL_OK) noteFailure("writer rollback: " + std::string(tavrel3_errmsg(db)));
      }
      ++busyAttempts;
      std::this_thread::yield();
    }
    if (done < kCommitsPerWriter) noteFailure("writer starved");
    if (tavrel3_close(db) != TAVREL_OK) noteFailure("writer close");
  };

  auto reader = [&](int id) {
    Connection* db = open();
    if (db == nullptr) return noteFailure("reader could not open");
    int done = 0;
    for (int attempt = 0; done < kReadsPerReader && attempt < kMaxAttempts; ++attempt) {
      std::vector<std::int64_t> row;
      // One statement reads both tables: a committed transaction changed both by one.
      int rc = runAll(db, "SELECT (SELECT sum(v) FROM t), (SELECT n FROM c)", &row, false);
      if (rc == TAVREL_OK) {
        if (row.size() != 2 || row[0] != row[1]) {
          noteFailure("reader saw half a transaction: " +
                      (row.size() == 2 ? std::to_string(row[0]) + " vs " + std::to_string(row[1])
                                       : std::string("no row")));
        }
        // A slow scan through the index with its cursor open across other threads' commits.
        if (id % 2 == 0) {
          std::vector<std::int64_t> vs;
          rc = runAll(db, "SELECT v FROM t WHERE v >= 0 ORDER BY v", &vs, true);
          if (rc == TAVREL_OK) {
            for (std::size_t i = 1; i < vs.size(); ++i) {
              if (vs[i - 1] > vs[i]) noteFailure("index scan out of order");
            }
            if (vs.size() != kRows) noteFailure("index scan lost rows");
          }
        }
      }
      if (rc == TAVREL_OK) {
        ++done;
        ++reads;
        continue;
      }
      if ((rc & 0xff) == TAVREL_LOCKED) {
        noteLocked(tavrel3_errmsg(db));
      } else {
        noteFailure("reader: code " + std::to_string(rc) + " " + tavrel3_errmsg(db));
      }
      ++busyAttempts;
      std::this_thread::yield();
    }
    if (done < kReadsPerReader) noteFailure("reader starved");
    if (tavrel3_close(db) != TAVREL_OK) noteFailure("reader close");
  };

  std::vector<std::thread> threads;
  for (int i = 0; i < kWriters; ++i) threads.emplace_back(writer, i);
  for (int i = 0; i < kReaders; ++i) threads.emplace_back(reader, i);
  for (auto& t : threads) t.join();

  for (const std::string& f : failures) ADD_FAILURE() << f;
  EXPECT_EQ(kWriters * kCommitsPerWriter, commits.load());
  EXPECT_EQ(kReaders * kReadsPerReader, reads.load());
  // Every conflict was reported with one of the table-lock messages.
  const std::set<std::string> expected = {"database table is locked: t",
                                          "database table is locked: c",
                                          "database table is locked",
                                          "database schema is locked: main"};
  int conflicts = 0;
  for (const auto& [message, count] : lockedMessages) {
    EXPECT_TRUE(expected.count(message)) << message << " (" << count << " times)";
    conflicts += count;
  }
  EXPECT_GT(conflicts, 0) << "the threads never met";
  EXPECT_EQ(conflicts, busyAttempts.load());
  if (getenv("TAVREL_TEST_VERBOSE") != nullptr) {
    for (const auto& [message, count] : lockedMessages) std::printf("%6d %s\n", count, message.c_str());
  }

  // Afterwards the file holds every commit, whole.
  Connection* db = open();
  ASSERT_NE(nullptr, db);
  std::vector<std::int64_t> row;
  ASSERT_EQ(TAVREL_OK,
            runAll(db, "SELECT (SELECT sum(v) FROM t), (SELECT n FROM c)", &row, false));
  ASSERT_EQ(2u, row.size());
  EXPECT_EQ(kWriters * kCommitsPerWriter, row[0]);
  EXPECT_EQ(row[0], row[1]);
  tavrel3_stmt* s = nullptr;
  ASSERT_EQ(TAVREL_OK, tavrel3_prepare_v2(db, "PRAGMA integrity_check", -1, &s, nullptr));
  ASSERT_EQ(TAVREL_ROW, tavrel3_step(s));
  EXPECT_STREQ("ok", reinterpret_cast<const char*>(tavrel3_column_text(s, 0)));
  tavrel3_finalize(s);
  EXPECT_EQ(TAVREL_OK, tavrel3_close(db));
}

// Two connections of one thread on one shared cache: while one holds a write transaction on
// table t, the other's conflicting requests fail at once with the table-lock codes and
// messages instead of waiting, and read-uncommitted reads pass.
TEST_F(SharedCacheTest, TableLocksAnswerLockedAtOnce) {
  Connection* a = open();
  Connection* b = open();
  ASSERT_NE(nullptr, a);
  ASSERT_NE(nullptr, b);
  ASSERT_EQ(TAVREL_OK, runAll(a, "BEGIN", nullptr, false));
  ASSERT_EQ(TAVREL_OK, runAll(a, "UPDATE t SET v = 5 WHERE k = 1", nullptr, false));
  struct Case {
    const char* sql;
    bool readUncommitted;
    int code;  // extended
    const char* message;
  };
  const Case cases[] = {
      {"SELECT sum(v) FROM t", false, TAVREL_LOCKED_SHAREDCACHE, "database table is locked: t"},
      {"SELECT n FROM c", false, TAVREL_OK, nullptr},  // another table: no conflict
      {"UPDATE c SET n = n + 1", false, TAVREL_LOCKED_SHAREDCACHE, "database table is locked"},
      {"SELECT sum(v) FROM t", true, TAVREL_OK, nullptr},  // sees the uncommitted 5
  };
  tavrel3_extended_result_codes(b, 1);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sql);
    ASSERT_EQ(TAVREL_OK, runAll(b, c.readUncommitted ? "PRAGMA read_uncommitted = 1"
                                                     : "PRAGMA read_uncommitted = 0",
                                nullptr, false));
    std::vector<std::int64_t> row;
    int rc = runAll(b, c.sql, &row, false);
    EXPECT_EQ(c.code, rc);
    if (c.message != nullptr) EXPECT_STREQ(c.message, tavrel3_errmsg(b));
    if (c.readUncommitted) EXPECT_EQ((std::vector<std::int64_t>{5}), row);
    EXPECT_EQ(1, tavrel3_get_autocommit(b));
  }
  ASSERT_EQ(TAVREL_OK, runAll(a, "COMMIT", nullptr, false));
  std::vector<std::int64_t> row;
  EXPECT_EQ(TAVREL_OK, runAll(b, "SELECT sum(v) FROM t", &row, false));
  EXPECT_EQ((std::vector<std::int64_t>{5}), row);
  EXPECT_EQ(TAVREL_OK, tavrel3_close(a));
  EXPECT_EQ(TAVREL_OK, tavrel3_close(b));
}

// Connections of several threads opening one shared file at the same moment all get the
// file's one schema object: none allocates a schema of its own that the file would never free
// (nor share with the others).
TEST_F(SharedCacheTest, ConnectionsOpenedAtOnceShareOneSchema) {
  constexpr int kThreads = 6;
  constexpr int kRounds = 40;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    std::atomic<int> ready{0};
    std::atomic<int> opened{0};
    std::vector<Connection*> dbs(kThreads, nullptr);
    std::vector<const Schema*> schemas(kThreads, nullptr);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        ready++;
        while (ready.load() < kThreads) std::this_thread::yield();  // open all at once
        dbs[t] = open();
        if (dbs[t] != nullptr) schemas[t] = dbs[t]->databases[0].schema;
        opened++;
        // Stay open until every thread has opened, so that all use one shared file.
        while (opened.load() < kThreads) std::this_thread::yield();
      });
    }
    for (std::thread& th : threads) th.join();
    for (int t = 0; t < kThreads; ++t) {
      ASSERT_NE(nullptr, dbs[t]);
      EXPECT_EQ(schemas[0], schemas[t]) << "thread " << t;
    }
    // The one schema serves them all.
    for (Connection* db : dbs) {
      std::vector<std::int64_t> n;
      EXPECT_EQ(TAVREL_OK, runAll(db, "SELECT count(*) FROM t", &n, false));
      EXPECT_EQ(std::vector<std::int64_t>{kRows}, n);
    }
    for (Connection* db : dbs) EXPECT_EQ(TAVREL_OK, tavrel3_close(db));
  }
}

}  // namespace
