/*
 * Creates a scratch directory, removes its whole tree on destruction, and offers stateless file
 * helpers.
 */
#include "support/temp_dir.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

TempDir::TempDir() {
  namespace fs = std::filesystem;
  const char* env = std::getenv("TAVREL_TEST_TMP");
  fs::path base = env != nullptr && env[0] != 0 ? fs::path(env) : fs::temp_directory_path();
  fs::create_directories(base);
  // mkdtemp writes the chosen name over the X's, so it needs a writable string.
  std::string pattern = (base / "tavrel_test_XXXXXX").string();
  char* made = mkdtemp(pattern.data());
  path_ = made != nullptr ? std::string(made) : (base / "tavrel_test_fallback").string();
  fs::create_directories(path_);
}

TempDir::~TempDir() {
  std::error_code ec;
  // Passing ec keeps a failed removal from throwing out of the destructor.
  std::filesystem::remove_all(path_, ec);
}

std::string readWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  // An empty file sets failbit on s, yet str() still returns "".
  s << in.rdbuf();
  return s.str();
}

bool fileExists(const std::string& path) { return std::filesystem::exists(path); }
