// A fixture that points the settings, log and key folders at a fresh
// temporary folder for each test (both the Linux and the Windows variables).
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>

#include "base/paths.h"
#include "config/config.h"

namespace nimbrel::config {

class ConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::random_device random;
    root_ = TempDir() / PathFromText(Sprintf("nimbrel-config-test-%08x%08x", random(), random()));
    std::filesystem::create_directories(root_ / "config");
    std::filesystem::create_directories(root_ / "data");
    for (const char* name : {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "APPDATA", "LOCALAPPDATA", "HOME"}) {
      saved_env_[name] = Getenv(name);
    }
    Setenv("XDG_CONFIG_HOME", PathText(ConfigHome()));
    Setenv("APPDATA", PathText(ConfigHome()));
    Setenv("XDG_DATA_HOME", PathText(DataHome()));
    Setenv("LOCALAPPDATA", PathText(DataHome()));
    SetPathOverride({});
  }

  void TearDown() override {
    SetPathOverride({});
    for (const auto& [name, value] : saved_env_) Setenv(name, value);
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }

  std::filesystem::path Root() const { return root_; }
  std::filesystem::path ConfigHome() const { return root_ / "config"; }
  std::filesystem::path DataHome() const { return root_ / "data"; }
  std::filesystem::path SettingsDir() const { return ConfigHome() / "Nimbrel"; }
  std::filesystem::path SettingsFile() const { return SettingsDir() / "config.json"; }

  static void WriteFile(const std::filesystem::path& path, const std::string& text) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    ASSERT_TRUE(out.good()) << PathText(path);
  }

  static std::string ReadFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
  }

  // The names in a folder, to see that nothing was left behind.
  static std::set<std::string> Names(const std::filesystem::path& dir) {
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) names.insert(PathText(entry.path().filename()));
    return names;
  }

 private:
  std::filesystem::path root_;
  std::map<std::string, std::optional<std::string>> saved_env_;
};

}  // namespace nimbrel::config
