// One fuzz input as the bytes of a whole database file: written to a scratch file, opened, and
// run through the integrity check, reads by table and by index, writes, a rolled-back
// transaction, index creation, ANALYZE, REINDEX, dropping a table and a VACUUM.
// Whatever the bytes, every statement must end in a result code (TAVREL_CORRUPT, TAVREL_NOTADB
// and the like), never in a crash, a hang, a read outside a buffer or a file grown without
// bound. Shared by the libFuzzer
// target (tools/fuzz/dbfile_fuzz.cc) and the replay test; tavrelFuzzDbFileSeed makes the sound
// databases a corpus starts from.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "fuzz_limits.h"

inline const std::string& tavrelFuzzScratchPath() {
  static std::string path;
  if (path.empty()) {
    const char* base = std::getenv("TAVREL_TEST_TMP");
    if (base != nullptr && *base) mkdir(base, 0755);  // may not exist yet
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/tavrel_dbfuzz_XXXXXX";
    std::vector<char> name(tmpl.begin(), tmpl.end());
    name.push_back(0);
    int fd = mkstemp(name.data());
    if (fd < 0) std::abort();
    close(fd);
    path = name.data();
    std::atexit([] {
      std::remove(tavrelFuzzScratchPath().c_str());
      std::remove((tavrelFuzzScratchPath() + "-journal").c_str());
    });
  }
  return path;
}

// The statements every damaged file goes through, in order; each may fail.
inline constexpr const char* kTavrelFuzzDbFileSql =
    "PRAGMA integrity_check;"
    "SELECT name, type, rootpage FROM tavrel_master;"
    "SELECT count(*), sum(length(b)), max(a) FROM t1;"
    "SELECT * FROM t1 WHERE b > 'm' ORDER BY b;"
    "SELECT * FROM t1 WHERE a BETWEEN 3 AND 20;"
    "SELECT x, y FROM t2 WHERE y = 'k7' OR x > 40 ORDER BY x DESC;"
    "SELECT * FROM t3 ORDER BY v;"
    "INSERT INTO t1(b, c) VALUES (zeroblob(1500), 'new');"
    "DELETE FROM t2 WHERE x % 3 = 0;"
    "UPDATE t1 SET c = a WHERE a < 5;"
    "SELECT DISTINCT c FROM t1 GROUP BY c;"
    "BEGIN; DELETE FROM t3; DROP INDEX t1b; INSERT INTO t2 SELECT b, c FROM t1; ROLLBACK;"
    "PRAGMA incremental_vacuum(2);"
    "CREATE INDEX t2x ON t2(x, y);"
    "ANALYZE;"
    "REINDEX;"
    "DELETE FROM t3;"
    "DROP TABLE t2;"
    "PRAGMA quick_check;"
    "VACUUM;"
    "PRAGMA integrity_check;"
    "SELECT * FROM t1 ORDER BY a DESC;";

// Writes a sound database to path: page size 512, two tables with indexes, rows that overflow
// onto chains of pages, rows deleted to leave free pages; kind selects auto-vacuum (1) or the
// incremental form (2).
inline bool tavrelFuzzDbFileSeed(const char* path, int kind) {
  std::remove(path);
  std::remove((std::string(path) + "-journal").c_str());
  Connection* c = nullptr;
  if (tavrel3_open(path, &c) != TAVREL_OK) return false;
  static const char* const kVacuum[3] = {"", "PRAGMA auto_vacuum = full;",
                                          "PRAGMA auto_vacuum = incremental;"};
  std::string sql = std::string("PRAGMA page_size = 512;") + kVacuum[kind % 3] +
                    "CREATE TABLE t1(a INTEGER PRIMARY KEY, b, c);"
                    "CREATE INDEX t1b ON t1(b);"
                    "CREATE TABLE t2(x, y, PRIMARY KEY(y));"
                    "CREATE TABLE t3(v TEXT COLLATE NOCASE);"
                    "CREATE INDEX t3v ON t3(v DESC);"
                    "INSERT INTO t1 VALUES (1, 'alpha', 1.5);"
                    "INSERT INTO t1 VALUES (2, 'beta', NULL);"
                    "INSERT INTO t1 VALUES (3, x'00ff', 7);"
                    "INSERT INTO t1(b, c) VALUES (zeroblob(1200), 'long');"
                    "INSERT INTO t1(b, c) VALUES (hex(zeroblob(400)), 'overflow index key');"
                    "INSERT INTO t1(b, c) SELECT 'r' || a, a * 2.5 FROM t1;"
                    "INSERT INTO t2 SELECT a * 3, 'k' || a FROM t1;"
                    "INSERT INTO t2 SELECT x + 100, y || 'z' FROM t2;"
                    "INSERT INTO t3 SELECT 'One' UNION ALL SELECT 'two' UNION ALL SELECT NULL"
                    "  UNION ALL SELECT 'Three';"
                    "DELETE FROM t2 WHERE x % 2 = 1;"
                    "DELETE FROM t1 WHERE a = 2;";
  char* message = nullptr;
  int rc = tavrel3_exec(c, sql.c_str(), nullptr, nullptr, &message);
  if (rc != TAVREL_OK) std::fprintf(stderr, "seed database %d: %s\n", kind, message);
  tavrel3_free(message);
  tavrel3_close(c);
  return rc == TAVREL_OK;
}

inline void tavrelFuzzDbFileOne(const std::uint8_t* data, std::size_t size) {
  const std::string& path = tavrelFuzzScratchPath();
  std::remove((path + "-journal").c_str());
  FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) std::abort();
  if (size > 0 && std::fwrite(data, 1, size, f) != size) std::abort();
  std::fclose(f);
  Connection* c = nullptr;
  if (tavrel3_open(path.c_str(), &c) != TAVREL_OK) {
    tavrel3_close(c);
    return;
  }
  TavrelFuzzBudget budget;
  tavrelFuzzGuard(c, &budget, 2000000);
  tavrelFuzzRunAll(c, kTavrelFuzzDbFileSql, static_cast<int>(std::char_traits<char>::length(
                                                kTavrelFuzzDbFileSql)));
  if (tavrel3_close(c) != TAVREL_OK) std::abort();
  // The statements add a few kilobytes at most: a file grown far beyond that was extended to a
  // page number read from the damaged bytes.
  struct stat after;
  if (stat(path.c_str(), &after) == 0 && static_cast<std::size_t>(after.st_size) > size + (1 << 20)) {
    std::abort();
  }
}
