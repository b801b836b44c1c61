// Temporary folders, whole-file reads and writes, and the programs built next
// to the test program.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>

#include "base/paths.h"

namespace nimbrel::support {

// A fresh folder named after the running test, removed with everything in it
// at the end.
class TempFolder {
 public:
  TempFolder() {
    static std::atomic<int> counter{0};
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = "nimbrel-" + std::string(info ? info->test_suite_name() : "test") + "-" +
                       std::string(info ? info->name() : "test") + "-" + std::to_string(processTag()) + "-" +
                       std::to_string(counter++);
    for (char& c : name) {
      if (c == '/') c = '-';  // parameterised test names
    }
    path_ = nimbrel::TempDir() / PathFromText(name);
    std::filesystem::create_directories(path_);
  }
  ~TempFolder() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  // Tells this test program from another running the same test at the same
  // moment (another build's, or another job of the same run).
  static unsigned processTag() {
    static const unsigned tag = std::random_device{}();
    return tag;
  }

  std::filesystem::path path_;
};

// Writes the file (and any missing folders above it).
inline void WriteFile(const std::filesystem::path& p, const std::string& data) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << data;
  ASSERT_TRUE(out.good()) << PathText(p);
}

inline std::string ReadFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The folder of the test program, where the project's programs are built.
// `n` bytes that differ from one position to the next, so that a shifted or
// repeated chunk changes a checksum.
inline std::string PatternBytes(size_t n) {
  std::string s(n, '\0');
  uint32_t x = 2463534242u;
  for (size_t i = 0; i < n; ++i) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    s[i] = static_cast<char>(x);
  }
  return s;
}

inline std::filesystem::path BuildDir() { return ExecutablePath().value().parent_path(); }

// A test tool built next to the test program, with this platform's ending
// for programs (".exe" on Windows).
inline std::filesystem::path ToolPath(const std::string& name) {
  return BuildDir() / PathFromText(name + PathText(ExecutablePath().value().extension()));
}

// The separator of folder lists such as PATH.
inline char PathListSeparator() { return std::filesystem::path::preferred_separator == '\\' ? ';' : ':'; }

}  // namespace nimbrel::support
