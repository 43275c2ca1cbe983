/*
 * Gives tavrel3_exec() a callback that appends each value to one string, which becomes the
 * function's result.
 */
#include "support/sql_rows.h"

#include "main/connection.h"
#include "main/tavrel3.h"

namespace sqlrows {
namespace {

int collect(void* arg, int columns, char** values, char**) {
  auto* out = static_cast<std::string*>(arg);
  for (int i = 0; i < columns; i++) {
    if (!out->empty()) *out += ' ';
    *out += values[i] != nullptr ? values[i] : "NULL";
  }
  // Zero lets the statement go on to its next row.
  return 0;
}

}  // namespace

std::string run(Connection* c, const std::string& sql) {
  std::string out;
  char* message = nullptr;
  int rc = tavrel3_exec(c, sql.c_str(), collect, &out, &message);
  if (rc != TAVREL_OK) {
    // Rows collected before the error are dropped, so a result is either rows or an error.
    out = "error: " + std::string(message != nullptr ? message : tavrel3_errmsg(c));
  }
  tavrel3_free(message);
  return out;
}

}  // namespace sqlrows
