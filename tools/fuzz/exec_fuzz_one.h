// One fuzz input as SQL run on a fresh in-memory database that already holds a small schema
// and a few rows (tables with and without rowid aliases, indexes, a view and triggers that
// cascade). The first byte also picks the database's text encoding. Shared by the libFuzzer
// target (tools/fuzz/exec_fuzz.cc) and the replay test.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "fuzz_limits.h"

inline constexpr const char* kTavrelFuzzSchema =
    "CREATE TABLE t1(a INTEGER PRIMARY KEY, b TEXT, c REAL, d BLOB);"
    "CREATE INDEX t1b ON t1(b, c);"
    "CREATE TABLE t2(x, y UNIQUE, z DEFAULT 5 CHECK (z <> 13), PRIMARY KEY(x, y));"
    "CREATE TABLE t3(k INTEGER PRIMARY KEY AUTOINCREMENT, v TEXT COLLATE NOCASE NOT NULL);"
    "CREATE INDEX t3v ON t3(v DESC);"
    "CREATE VIEW v1 AS SELECT a, b, x, z FROM t1 LEFT JOIN t2 ON a = x;"
    "CREATE TRIGGER r1 AFTER INSERT ON t1 BEGIN INSERT INTO t3(v) VALUES (coalesce(new.b, '-')); END;"
    "CREATE TRIGGER r2 AFTER INSERT ON t3 WHEN new.k % 2 = 0 BEGIN "
    "  UPDATE t2 SET z = z + 1 WHERE x = new.k; END;"
    "CREATE TRIGGER r3 BEFORE DELETE ON t2 BEGIN DELETE FROM t3 WHERE k = old.x; END;"
    "CREATE TRIGGER r4 INSTEAD OF DELETE ON v1 BEGIN DELETE FROM t1 WHERE a = old.a; END;"
    "INSERT INTO t2 VALUES (1, 'one', 1);"
    "INSERT INTO t2 VALUES (2, 2.5, NULL);"
    "INSERT INTO t2 VALUES (3, x'00ff', 'three');"
    "INSERT INTO t2 VALUES (4, NULL, 4);"
    "INSERT INTO t1 VALUES (1, 'alpha', 1.5, x'0102');"
    "INSERT INTO t1 VALUES (2, 'Beta', -2, NULL);"
    "INSERT INTO t1 VALUES (3, NULL, 1e300, zeroblob(40));"
    "INSERT INTO t1 VALUES (10, 'gamma', 0.0, 'text');"
    "INSERT INTO t1(b, c, d) SELECT b || 'x', c * 2, randomblob(10) FROM t1;";

// The prepared database for each text encoding (UTF-8, UTF-16le, UTF-16be), built once and
// copied into every fresh connection: building it anew for each input would cost more than
// most inputs take to run.
inline Connection* tavrelFuzzExecTemplate(int encoding) {
  static Connection* templates[3] = {};
  if (templates[encoding] != nullptr) return templates[encoding];
  Connection* c = nullptr;
  if (tavrel3_open(":memory:", &c) != TAVREL_OK) std::abort();
  static const char* const kEncodings[3] = {"PRAGMA encoding = 'UTF-8'",
                                           "PRAGMA encoding = 'UTF-16le'",
                                           "PRAGMA encoding = 'UTF-16be'"};
  char* message = nullptr;
  if (tavrel3_exec(c, kEncodings[encoding], nullptr, nullptr, &message) != TAVREL_OK ||
      tavrel3_exec(c, kTavrelFuzzSchema, nullptr, nullptr, &message) != TAVREL_OK) {
    std::fprintf(stderr, "fuzz schema: %s\n", message);
    std::abort();
  }
  return templates[encoding] = c;
}

inline void tavrelFuzzExecOne(const std::uint8_t* data, std::size_t size) {
  Connection* from = tavrelFuzzExecTemplate(size > 0 ? data[0] % 3 : 0);
  Connection* c = nullptr;
  if (tavrel3_open(":memory:", &c) != TAVREL_OK) std::abort();
  tavrel3_backup* copy = tavrel3_backup_init(c, "main", from, "main");
  if (copy == nullptr || tavrel3_backup_step(copy, -1) != TAVREL_DONE ||
      tavrel3_backup_finish(copy) != TAVREL_OK) {
    std::abort();
  }
  TavrelFuzzBudget budget;
  tavrelFuzzGuard(c, &budget, 500000);
  std::string sql(reinterpret_cast<const char*>(data), size);
  tavrelFuzzRunAll(c, sql.c_str(), static_cast<int>(sql.size()));
  // Every statement was finalized: closing must succeed.
  if (tavrel3_close(c) != TAVREL_OK) std::abort();
}
