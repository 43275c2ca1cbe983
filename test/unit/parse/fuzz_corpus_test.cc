// Replays every input of the parser's fuzz corpus (seeds and any input that once crashed) through
// the fuzz target's body, so each sanitizer run of the unit tests checks them again.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "../../../tools/fuzz/parse_fuzz_one.h"

namespace {

TEST(FuzzCorpusTest, EveryInputRunsCleanly) {
  std::filesystem::path dir = std::filesystem::path(__FILE__).parent_path() / "corpus";
  ASSERT_TRUE(std::filesystem::is_directory(dir)) << dir;
  int count = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    if (!entry.is_regular_file()) continue;
    SCOPED_TRACE(entry.path().filename().string());
    std::ifstream in(entry.path(), std::ios::binary);
    std::vector<std::uint8_t> data((std::istreambuf_iterator<char>(in)),
                                   std::istreambuf_iterator<char>());
    tavrelFuzzParseOne(data.data(), data.size());
    count++;
  }
  EXPECT_GT(count, 0);
}

}  // namespace
