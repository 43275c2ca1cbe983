// Replays the inputs kept from fuzzing (src/btree/fuzz/regressions) through the fuzz target's
// own code: each once crashed or read outside a page.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "btree/fuzz/btree_fuzz.cc"

TEST(BtreeFuzzRegressionTest, KeptInputsAnswerCodes) {
  std::filesystem::path dir =
      std::filesystem::path(__FILE__).parent_path() / "../../../src/btree/fuzz/regressions";
  int replayed = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    SCOPED_TRACE(entry.path().string());
    std::ifstream in(entry.path(), std::ios::binary);
    std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                                    std::istreambuf_iterator<char>());
    EXPECT_EQ(0, LLVMFuzzerTestOneInput(bytes.data(), bytes.size()));
    replayed++;
  }
  EXPECT_GT(replayed, 0);
}
