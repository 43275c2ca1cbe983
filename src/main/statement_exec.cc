// The convenience layers over prepare and step: tavrel3_exec runs SQL text with a callback per
// row, tavrel3_get_table collects every row as text. Both finalise every statement they make,
// whatever the callback does.
#include <cstring>

#include "main/connection.h"
#include "main/statement.h"
#include "os/mem.h"
#include "os/mutex.h"
#include "util/printf.h"
#include "vdbe/vdbe.h"

// Runs a string of one or more SQL statements and hands each row to a callback, or gathers the
// rows into one array of text. tavrel3_exec prepares, steps and finalises one statement at a time
// under the connection's mutex, then moves on to the text after it. tavrel3_get_table is built on
// it: collectRow is the callback, and a TableResult on the stack carries the array, the counters
// and the error between them. The array handed out starts one entry into the real block, whose
// entry 0 holds the entry count, so it must be released with tavrel3_free_table.
static bool isExecSpace(char ch) { return ch == ' ' || (ch >= 9 && ch <= 13); }

int tavrel3_exec(Connection* c, const char* sql, tavrel3_callback callback, void* arg,
                 char** message) {
  if (message != nullptr) *message = nullptr;
  if (!tavrel3SafetyCheckOk(c)) return TAVREL_MISUSE;
  MutexGuard guard(c->mutex);
  if (sql == nullptr) sql = "";
  tavrel3Error(c, TAVREL_OK, nullptr);
  int rc = TAVREL_OK;
  int retries = 0;
  tavrel3_stmt* stmt = nullptr;
  char** names = nullptr;  // 2 * columns entries: names, then the row's values
  // A TAVREL_SCHEMA from finalise leaves sql where it was, so the same statement is prepared
  // afresh. retries allows two more tries after the first; a third TAVREL_SCHEMA in a row ends the
  // loop and is returned.
  while ((rc == TAVREL_OK || (rc == TAVREL_SCHEMA && retries++ < 2)) && sql[0] != 0) {
    const char* tail = nullptr;
    stmt = nullptr;
    rc = tavrel3_prepare(c, sql, -1, &stmt, &tail);
    if (rc != TAVREL_OK) break;
    if (stmt == nullptr) {
      sql = tail;  // white space or a comment
      continue;
    }
    bool calledBack = false;
    int columns = tavrel3_column_count(stmt);
    for (;;) {
      rc = tavrel3_step(stmt);
      // With TAVREL_NullCallback set, a statement that yields no row still gets one call, with
      // null values, so the callback can learn the column names.
      bool wantCallback =
          callback != nullptr &&
          (rc == TAVREL_ROW ||
           (rc == TAVREL_DONE && !calledBack && (c->flags & TAVREL_NullCallback) != 0));
      if (wantCallback) {
        if (names == nullptr) {
          // The extra byte keeps the request above zero for a statement without columns, since a
          // size of 0 answers null and would pass for a failed allocation. With 3 columns and
          // 8-byte pointers the request is 49 bytes.
          names = static_cast<char**>(
              tavrel3DbMallocZero(c, 2 * columns * static_cast<int>(sizeof(char*)) + 1));
          if (names == nullptr) {
            rc = TAVREL_NOMEM;
            break;
          }
          for (int i = 0; i < columns; ++i) {
            names[i] = const_cast<char*>(tavrel3_column_name(stmt, i));
          }
        }
        char** values = nullptr;
        if (rc == TAVREL_ROW) {
          values = &names[columns];
          for (int i = 0; i < columns; ++i) {
            values[i] = reinterpret_cast<char*>(
                const_cast<unsigned char*>(tavrel3_column_text(stmt, i)));
            // Null text is the proper value of an SQL NULL; for another type it is taken as a
            // conversion that ran out of memory.
            if (values[i] == nullptr && tavrel3_column_type(stmt, i) != TAVREL_NULL) {
              c->allocFailed = 1;
              rc = TAVREL_NOMEM;
              break;
            }
          }
          if (rc == TAVREL_NOMEM) break;
        }
        calledBack = true;
        if (callback(arg, columns, values, names) != 0) {
          rc = TAVREL_ABORT;
          (void)tavrel3_finalize(stmt);
          // Cleared so that the finalise after the loop does not touch the statement again.
          stmt = nullptr;
          tavrel3Error(c, TAVREL_ABORT, nullptr);
          break;
        }
      }
      if (rc != TAVREL_ROW) {
        // The code of finalise replaces TAVREL_DONE or the step's error, and the outer loop goes
        // on only if it is TAVREL_OK or a retry is due.
        rc = tavrel3_finalize(stmt);
        stmt = nullptr;
        if (rc != TAVREL_SCHEMA) {
          retries = 0;
          sql = tail;
          while (isExecSpace(sql[0])) ++sql;
        }
        break;
      }
    }
    tavrel3DbFree(c, names);
    names = nullptr;
    if (rc == TAVREL_ABORT || rc == TAVREL_NOMEM) break;
  }
  // The memory failures above leave the loops with the statement still open.
  if (stmt != nullptr) (void)tavrel3_finalize(stmt);
  tavrel3DbFree(c, names);
  rc = tavrel3ApiExit(c, rc);
  // The text is copied only if the connection's recorded error is the code being returned. The
  // caller owns the copy; if copying fails, *message stays null and rc is unchanged.
  if (rc != TAVREL_OK && message != nullptr && rc == tavrel3_errcode(c)) {
    const char* text = tavrel3_errmsg(c);
    std::size_t n = std::strlen(text) + 1;
    *message = static_cast<char*>(tavrel3Malloc(static_cast<int>(n)));
    if (*message != nullptr) std::memcpy(*message, text, n);
  }
  return rc;
}

namespace {
// The collector of tavrel3_get_table. Entry 0 of the array is reserved for its entry count.
struct TableResult {
  char** table;
  int count;     // entries used, including the reserved one
  int capacity;
  int rows;
  int columns;   // -1 until the first row
  char* message;
  int rc;
};
}  // namespace

static char* copyText(const char* text) {
  if (text == nullptr) return nullptr;
  return tavrel3_mprintf("%s", text);
}

static int collectRow(void* arg, int columns, char** values, char** names) {
  auto* r = static_cast<TableResult*>(arg);
  int needed = r->rows == 0 && r->columns < 0 ? 2 * columns : columns;
  // The first row stores names and values together. With 12 columns it needs 24 entries: 1 + 24 >=
  // 20, so capacity becomes 20 * 2 + 24 + 1 = 65.
  if (r->count + needed >= r->capacity) {
    int capacity = r->capacity * 2 + needed + 1;
    auto** grown = static_cast<char**>(
        tavrel3Realloc(r->table, capacity * static_cast<int>(sizeof(char*))));
    if (grown == nullptr) {
      r->rc = TAVREL_NOMEM;
      return 1;
    }
    r->table = grown;
    r->capacity = capacity;
  }
  if (r->columns < 0) {
    r->columns = columns;
    for (int i = 0; i < columns; ++i) {
      char* name = copyText(names[i]);
      if (names[i] != nullptr && name == nullptr) {
        r->rc = TAVREL_NOMEM;
        return 1;
      }
      // count moves only once an entry is stored, so after a failure tavrel3_free_table frees just
      // the copies made so far.
      r->table[r->count++] = name;
    }
  } else if (r->columns != columns) {
    r->message = tavrel3_mprintf(
        "tavrel3_get_table() called with two or more incompatible queries");
    r->rc = TAVREL_ERROR;
    return 1;
  }
  // A call without a row records the names and leaves rows at 0.
  if (values != nullptr) {
    for (int i = 0; i < columns; ++i) {
      char* value = copyText(values[i]);
      if (values[i] != nullptr && value == nullptr) {
        r->rc = TAVREL_NOMEM;
        return 1;
      }
      r->table[r->count++] = value;
    }
    r->rows++;
  }
  return 0;
}

void tavrel3_free_table(char** table) {
  if (table == nullptr) return;
  char** base = table - 1;
  int count = static_cast<int>(reinterpret_cast<std::intptr_t>(base[0]));
  for (int i = 1; i < count; ++i) tavrel3Free(base[i]);
  tavrel3Free(base);
}

int tavrel3_get_table(Connection* c, const char* sql, char*** table, int* rows, int* columns,
                      char** message) {
  *table = nullptr;
  if (rows != nullptr) *rows = 0;
  if (columns != nullptr) *columns = 0;
  if (message != nullptr) *message = nullptr;
  TableResult r = {nullptr, 1, 20, 0, -1, nullptr, TAVREL_OK};
  r.table = static_cast<char**>(tavrel3Malloc(r.capacity * static_cast<int>(sizeof(char*))));
  if (r.table == nullptr) {
    if (c != nullptr) c->errCode = TAVREL_NOMEM;
    return TAVREL_NOMEM;
  }
  r.table[0] = nullptr;
  int rc = tavrel3_exec(c, sql, collectRow, &r, message);
  // Must be stored before the tavrel3_free_table calls below, which read the count from here.
  r.table[0] = reinterpret_cast<char*>(static_cast<std::intptr_t>(r.count));
  if ((rc & 0xff) == TAVREL_ABORT) {
    tavrel3_free_table(&r.table[1]);
    if (r.message != nullptr) {
      if (message != nullptr) {
        // exec may have left its own text for the abort here; collectRow's more exact one takes
        // its place.
        tavrel3Free(*message);
        *message = r.message;
      } else {
        tavrel3Free(r.message);
      }
    }
    if (c != nullptr) c->errCode = r.rc;
    return r.rc;
  }
  tavrel3Free(r.message);
  if (rc != TAVREL_OK) {
    tavrel3_free_table(&r.table[1]);
    return rc;
  }
  // collectRow keeps count below capacity, so this never grows the block.
  if (r.capacity > r.count + 1) {
    auto** shrunk = static_cast<char**>(
        tavrel3Realloc(r.table, (r.count + 1) * static_cast<int>(sizeof(char*))));
    if (shrunk == nullptr) {
      tavrel3_free_table(&r.table[1]);
      if (c != nullptr) c->errCode = TAVREL_NOMEM;
      return TAVREL_NOMEM;
    }
    r.table = shrunk;
  }
  *table = &r.table[1];
  if (rows != nullptr) *rows = r.rows;
  if (columns != nullptr) *columns = r.columns < 0 ? 0 : r.columns;
  return rc;
}
