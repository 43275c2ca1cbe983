// A fresh scratch directory per test, under TAVREL_TEST_TMP when set, removed with its files.
#pragma once

#include <string>

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Whole content of a file ("" when missing), and whether it exists.
std::string readWholeFile(const std::string& path);
bool fileExists(const std::string& path);
