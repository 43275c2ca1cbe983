// Automatic extensions reach the library through the routine table alone: one registers a
// function through the table, and SQL on the new connection calls it.
#include <gtest/gtest.h>

#include "main/connection.h"
#include "main/statement.h"
#include "main/tavrel3ext.h"

namespace {
const tavrel3_api_routines* seen;

void twice(tavrel3_context* ctx, int, tavrel3_value** argv) {
  seen->result_int64(ctx, 2 * seen->value_int64(argv[0]));
}

int registeringExtension(Connection* c, char** errMsg, const tavrel3_api_routines* api) {
  seen = api;
  if (api == nullptr || api->version != TAVREL_API_ROUTINES_VERSION) return 1;
  (void)errMsg;  // the library's message stays in the connection
  return api->create_function(c, "twice", 1, TAVREL_UTF8, nullptr, twice, nullptr, nullptr);
}
}  // namespace

TEST(LoadExtTest, AutomaticExtensionRegistersThroughTheRoutineTable) {
  ASSERT_EQ(TAVREL_OK, tavrel3_auto_extension(registeringExtension));
  Connection* c = nullptr;
  ASSERT_EQ(TAVREL_OK, tavrel3_open(":memory:", &c));
  tavrel3_reset_auto_extension();
  EXPECT_EQ(&tavrel3Apis, seen);
  tavrel3_stmt* s = nullptr;
  ASSERT_EQ(TAVREL_OK, tavrel3_prepare_v2(c, "SELECT twice(21)", -1, &s, nullptr));
  ASSERT_EQ(TAVREL_ROW, tavrel3_step(s));
  EXPECT_EQ(42, tavrel3_column_int64(s, 0));
  EXPECT_EQ(TAVREL_OK, tavrel3_finalize(s));
  EXPECT_EQ(TAVREL_OK, tavrel3_close(c));
}

TEST(LoadExtTest, TableSlotsAreTheLibrarysRoutines) {
  const tavrel3_api_routines& t = tavrel3Apis;
  EXPECT_EQ(TAVREL_API_ROUTINES_VERSION, t.version);
  EXPECT_STREQ("3.6.12", t.libversion());
  EXPECT_EQ(3006012, t.libversion_number());
  // Every slot is filled: the table is a run of pointers after the version.
  const auto* first = reinterpret_cast<const void* const*>(&t.libversion);
  const auto* end = reinterpret_cast<const void* const*>(&t + 1);
  for (const void* const* slot = first; slot < end; ++slot) {
    EXPECT_NE(nullptr, *slot) << "slot " << (slot - first);
  }
}
