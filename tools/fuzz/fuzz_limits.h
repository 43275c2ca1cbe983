// Guards shared by the fuzz targets that run whole statements: small limits, a budget of
// virtual-machine instructions (through the progress handler) and an authorizer that keeps the
// statements away from files on disk. Shared with the replay tests so that a kept input runs
// exactly as it did under the fuzzer.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "main/connection.h"
#include "main/tavrel3.h"
#include "util/util.h"

struct TavrelFuzzBudget {
  long opsLeft;  // instructions the input may still run, in units of the handler's period
};

inline int tavrelFuzzProgress(void* arg) {
  auto* budget = static_cast<TavrelFuzzBudget*>(arg);
  return --budget->opsLeft < 0 ? 1 : 0;  // non-zero interrupts the statement
}

// Attached databases and pragmas that name files would write outside the fuzzer's scratch space.
inline int tavrelFuzzAuthorize(void*, int action, const char* a, const char*, const char*,
                               const char*) {
  if (action == TAVREL_ATTACH) {
    return a == nullptr || *a == 0 || std::strcmp(a, ":memory:") == 0 ? TAVREL_OK : TAVREL_DENY;
  }
  if (action == TAVREL_PRAGMA && a != nullptr &&
      tavrel3StrICmp(a, "temp_store_directory") == 0) {
    return TAVREL_DENY;
  }
  return TAVREL_OK;
}

// Limits small enough that no input can ask for much memory or time, large enough for the
// statements to do real work.
inline void tavrelFuzzGuard(Connection* c, TavrelFuzzBudget* budget, long ops) {
  tavrel3_limit(c, TAVREL_LIMIT_LENGTH, 50000);
  tavrel3_limit(c, TAVREL_LIMIT_SQL_LENGTH, 20000);
  tavrel3_limit(c, TAVREL_LIMIT_COLUMN, 100);
  tavrel3_limit(c, TAVREL_LIMIT_EXPR_DEPTH, 100);
  tavrel3_limit(c, TAVREL_LIMIT_COMPOUND_SELECT, 10);
  tavrel3_limit(c, TAVREL_LIMIT_VDBE_OP, 5000);
  tavrel3_limit(c, TAVREL_LIMIT_FUNCTION_ARG, 8);
  tavrel3_limit(c, TAVREL_LIMIT_ATTACHED, 2);
  tavrel3_limit(c, TAVREL_LIMIT_LIKE_PATTERN_LENGTH, 100);
  tavrel3_limit(c, TAVREL_LIMIT_VARIABLE_NUMBER, 20);
  budget->opsLeft = ops / 100;
  tavrel3_progress_handler(c, 100, tavrelFuzzProgress, budget);
  tavrel3_set_authorizer(c, tavrelFuzzAuthorize, nullptr);
  tavrel3_enable_load_extension(c, 0);
}

// Runs every statement of sql (byteCount bytes) to its end: prepare, step, read each column,
// finalize. A statement that fails to compile is skipped; the rest still runs.
// TAVREL_FUZZ_TRACE=1 prints each statement's outcome (for reducing a kept input by hand).
inline void tavrelFuzzRunAll(Connection* c, const char* sql, int byteCount) {
  static const bool trace = std::getenv("TAVREL_FUZZ_TRACE") != nullptr;
  const char* at = sql;
  const char* end = sql + byteCount;
  while (at < end && *at != 0) {
    tavrel3_stmt* stmt = nullptr;
    const char* tail = nullptr;
    int rc = tavrel3_prepare_v2(c, at, static_cast<int>(end - at), &stmt, &tail);
    if (stmt != nullptr) {
      int rows = 0;
      while (tavrel3_step(stmt) == TAVREL_ROW && rows++ < 1000) {
        int n = tavrel3_column_count(stmt);
        for (int i = 0; i < n; i++) {
          switch (i % 3) {
            case 0: (void)tavrel3_column_text(stmt, i); break;
            case 1: (void)tavrel3_column_blob(stmt, i); break;
            default: (void)tavrel3_column_text16(stmt, i); break;
          }
          (void)tavrel3_column_bytes(stmt, i);
        }
      }
      int final = tavrel3_finalize(stmt);
      if (trace) {
        std::fprintf(stderr, "[%d %s] %.*s\n", final, tavrel3_errmsg(c),
                     static_cast<int>((tail != nullptr ? tail : end) - at), at);
      }
    } else if (trace) {
      std::fprintf(stderr, "[prepare %d %s]\n", rc, tavrel3_errmsg(c));
    }
    if (tail != nullptr && tail > at && tail <= end) {
      at = tail;
    } else if (rc != TAVREL_OK) {
      // No tail to go on from: skip past the next semicolon.
      const char* semi = static_cast<const char*>(std::memchr(at, ';', static_cast<std::size_t>(end - at)));
      if (semi == nullptr) break;
      at = semi + 1;
    } else {
      break;
    }
  }
}
