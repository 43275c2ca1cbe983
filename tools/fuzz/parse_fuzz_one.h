// One fuzz input through the tokenizer, statement completeness and the parser. Shared by the
// libFuzzer target (tools/fuzz/parse_fuzz.cc) and the corpus replay test, so a crash found by
// fuzzing is replayed by every sanitizer run. The first byte picks limits and nesting, so small
// limits and engine-generated SQL are exercised too; the rest is the SQL text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "main/connection.h"
#include "parse/complete.h"
#include "parse/parse.h"
#include "parse/tokenize.h"
#include "vdbe/vdbe.h"

inline void tavrelFuzzParseOne(const std::uint8_t* data, std::size_t size) {
  static Connection* c = nullptr;
  if (c == nullptr && tavrel3_open(":memory:", &c) != TAVREL_OK) std::abort();
  std::uint8_t mode = size > 0 ? data[0] : 0;
  std::string sql(reinterpret_cast<const char*>(data) + (size > 0 ? 1 : 0), size > 0 ? size - 1 : 0);

  // The tokenizer covers the text exactly, token by token, and never reads past its end.
  std::string_view rest(sql);
  while (!rest.empty()) {
    int kind;
    int n = tavrel3GetToken(rest, &kind);
    if (n < 1 || static_cast<std::size_t>(n) > rest.size()) std::abort();
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  (void)tavrel3_complete(sql.c_str());

  for (int i = 0; i < TAVREL_N_LIMIT; i++) c->limits[i] = kHardLimits[i];
  if (mode & 1) c->limits[TAVREL_LIMIT_EXPR_DEPTH] = 1 + (mode >> 4);
  if (mode & 2) c->limits[TAVREL_LIMIT_VARIABLE_NUMBER] = 1 + (mode >> 4);
  if (mode & 4) c->limits[TAVREL_LIMIT_COLUMN] = 1 + (mode >> 4);
  Parse parse;
  std::memset(&parse, 0, sizeof parse);
  parse.db = c;
  parse.nested = (mode & 8) != 0;
  char* message = nullptr;
  tavrel3RunParser(&parse, sql.c_str(), &message);
  tavrel3DbFree(c, message);
  tavrel3VdbeDelete(parse.vdbe);
  c->allocFailed = 0;
}
