// Test helpers for the rclone tests: temporary folders, environment changes
// that are undone, and the stand-in rclone on the search path.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "base/paths.h"
#include "rclone/internal.h"
#include "rclone/rclone.h"
#include "support/files.h"
#include "support/scoped_env.h"

namespace nimbrel::rclone::testing {

using support::BuildDir;
using support::ReadFile;
using support::ScopedEnv;
using support::TempFolder;
using support::WriteFile;

// The stand-in rclone (tools/fake_rclone.cpp) copied into a temporary folder
// as "rclone" ("rclone.exe"), that folder first on the search path, and the
// stand-in's state folder in FAKE_RCLONE_DIR.
class FakeRcloneTest : public ::testing::Test {
 protected:
  void SetUp() override {
    bin_ = tmp_.path() / "bin";
    state_ = tmp_.path() / "state";
    std::filesystem::create_directories(bin_);
    std::filesystem::create_directories(state_);
    std::filesystem::path fake = support::ToolPath("fake_rclone");
    ASSERT_TRUE(std::filesystem::exists(fake)) << "build the fake_rclone tool: " << PathText(fake);
    std::filesystem::copy_file(fake, bin_ / kExecutableName);
    std::string old_path = Getenv("PATH").value_or("");
    path_.emplace("PATH", PathText(bin_) + support::PathListSeparator() + old_path);
    dir_.emplace("FAKE_RCLONE_DIR", PathText(state_));
    fail_.emplace("FAKE_RCLONE_FAIL", std::nullopt);
    fail_text_.emplace("FAKE_RCLONE_FAIL_TEXT", std::nullopt);
    unsaved_.emplace("FAKE_RCLONE_UNSAVED", std::nullopt);
    auto found = Path();
    ASSERT_TRUE(found) << found.error().Message();
    ASSERT_EQ(*found, bin_ / kExecutableName);
  }

  // Makes the stand-in fail the named command with this output line.
  // Through the state folder, not the environment: the program under test
  // may be starting a child on another thread at this moment, and changing
  // the environment then is not safe.
  void FailCommand(const std::string& command, std::optional<std::string> text = std::nullopt) {
    WriteFile(state_ / "fail", command);
    std::error_code ec;
    if (text) {
      WriteFile(state_ / "fail.text", *text);
    } else {
      std::filesystem::remove(state_ / "fail.text", ec);
    }
  }

  void SetState(const std::string& file, const std::string& content) { WriteFile(state_ / file, content); }

  // A remote as the stand-in keeps it: "key=value" lines, type first.
  void AddRemote(const std::string& name, const std::vector<std::pair<std::string, std::string>>& settings) {
    std::filesystem::create_directories(state_ / "remotes");
    std::string text;
    for (const auto& [k, v] : settings) text += k + "=" + v + "\n";
    WriteFile(state_ / "remotes" / PathFromText(name), text);
  }

  // The argument lists of the stand-in's runs, in order.
  std::vector<std::vector<std::string>> Calls() { return tabbedLines(state_ / "calls.log"); }

  // The remote control calls the stand-in's `rcd` served, in order: a
  // config/create as the arguments of `config create NAME TYPE KEY=VALUE...`,
  // any other call as its path.
  std::vector<std::vector<std::string>> RcCalls() { return tabbedLines(state_ / "rcd.log"); }

  // The lines of a file, each split at tab characters.
  static std::vector<std::vector<std::string>> tabbedLines(const std::filesystem::path& file) {
    std::vector<std::vector<std::string>> calls;
    std::istringstream in(ReadFile(file));
    for (std::string line; std::getline(in, line);) {
      std::vector<std::string> args;
      size_t start = 0;
      for (;;) {
        size_t tab = line.find('\t', start);
        args.push_back(line.substr(start, tab - start));
        if (tab == std::string::npos) break;
        start = tab + 1;
      }
      calls.push_back(std::move(args));
    }
    return calls;
  }

  int AboutRuns() {
    std::string n = ReadFile(state_ / "about.count");
    return n.empty() ? 0 : std::stoi(n);
  }

  TempFolder tmp_;
  std::filesystem::path bin_;
  std::filesystem::path state_;

 private:
  std::optional<ScopedEnv> path_, dir_, fail_, fail_text_, unsaved_;
};

}  // namespace nimbrel::rclone::testing
