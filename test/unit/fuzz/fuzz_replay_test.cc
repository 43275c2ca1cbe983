// Replays the corpora of the engine's fuzz targets (seeds and every input that once crashed,
// hung or read outside a buffer) through the targets' own bodies, so each ordinary and each
// sanitizer run of the unit tests checks them again.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "../../../tools/fuzz/dbfile_fuzz_one.h"
#include "../../../tools/fuzz/exec_fuzz_one.h"
#include "../../../tools/fuzz/record_fuzz_one.h"

namespace {

int replay(const char* corpus, void (*one)(const std::uint8_t*, std::size_t)) {
  std::filesystem::path dir = std::filesystem::path(__FILE__).parent_path() / corpus;
  EXPECT_TRUE(std::filesystem::is_directory(dir)) << dir;
  int count = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    if (!entry.is_regular_file()) continue;
    SCOPED_TRACE(entry.path().filename().string());
    std::ifstream in(entry.path(), std::ios::binary);
    std::vector<std::uint8_t> data((std::istreambuf_iterator<char>(in)),
                                   std::istreambuf_iterator<char>());
    one(data.data(), data.size());
    count++;
  }
  return count;
}

TEST(FuzzReplayTest, StatementsRunCleanly) { EXPECT_GT(replay("exec", tavrelFuzzExecOne), 0); }

TEST(FuzzReplayTest, RecordsDecodeAndCompareCleanly) {
  EXPECT_GT(replay("record", tavrelFuzzRecordOne), 0);
}

TEST(FuzzReplayTest, DamagedFilesAnswerCodes) {
  EXPECT_GT(replay("dbfile", tavrelFuzzDbFileOne), 0);
}

// The seed databases are sound: the integrity check finds nothing, and the statements the
// target runs on damaged copies all succeed on them.
TEST(FuzzReplayTest, SeedDatabasesAreSound) {
  for (int kind = 0; kind < 3; kind++) {
    SCOPED_TRACE(kind);
    std::string path = tavrelFuzzScratchPath() + "-seed";
    ASSERT_TRUE(tavrelFuzzDbFileSeed(path.c_str(), kind));
    Connection* c = nullptr;
    ASSERT_EQ(TAVREL_OK, tavrel3_open(path.c_str(), &c));
    char** table = nullptr;
    int rows = 0, columns = 0;
    ASSERT_EQ(TAVREL_OK, tavrel3_get_table(c, "PRAGMA integrity_check", &table, &rows, &columns,
                                           nullptr));
    ASSERT_EQ(1, rows);
    EXPECT_STREQ("ok", table[1]);
    tavrel3_free_table(table);
    EXPECT_EQ(TAVREL_OK, tavrel3_get_table(c, "SELECT count(*) FROM t1 WHERE length(b) > 1000",
                                           &table, &rows, &columns, nullptr));
    EXPECT_STREQ("1", table[1]);  // one row overflows
    tavrel3_free_table(table);
    char* message = nullptr;
    EXPECT_EQ(TAVREL_OK, tavrel3_exec(c, kTavrelFuzzDbFileSql, nullptr, nullptr, &message))
        << (message ? message : "");
    tavrel3_free(message);
    EXPECT_EQ(TAVREL_OK, tavrel3_close(c));
    std::remove(path.c_str());
  }
}

}  // namespace
