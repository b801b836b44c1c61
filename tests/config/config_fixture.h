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
#include "support/files.h"
#include "support/scoped_env.h"

namespace nimbrel::config {

// Every field set, in the file's own form.
inline constexpr char kFullFile[] = R"({
  "accounts": [
    {
      "id": "0f1e2d3c-aaaa-bbbb-cccc-123456789abc",
      "name": "Ada Lovelace",
      "email": "ada@contoso.com",
      "remote": "tsr-acct-1",
      "kind": "microsoft",
      "detail": "Contoso",
      "root": "projects"
    },
    {
      "id": "s3-tsr-acct-2",
      "name": "Backups",
      "remote": ""
    }
  ],
  "profiles": [
    {
      "label": "Reports",
      "backend": "graph",
      "account": "0f1e2d3c-aaaa-bbbb-cccc-123456789abc",
      "remote": "tsr-acct-1",
      "drive_id": "b!xyz",
      "source": "Marketing › Documents",
      "path": "General/Reports",
      "icon": "folder",
      "colour": "Teams purple",
      "icon_file": "C:\\Users\\ada\\pic.png",
      "mount_dir": "X:",
      "read_only": true,
      "auto_mount": true,
      "manual_remount": true
    },
    {
      "label": "Minimal",
      "backend": "demo",
      "icon": "",
      "colour": "",
      "read_only": false,
      "auto_mount": false
    }
  ],
  "integration": "provider",
  "login_item_app": "C:\\Program Files\\Nimbrel\\Nimbrel.exe",
  "hide_finder_icons": true,
  "hide_explorer_entries": true,
  "no_auto_update": true,
  "google_client_id": "123-abc.apps.googleusercontent.com"
})";

// Builds in memory the record that kFullFile encodes, so a test can compare a loaded record with
// it and a saved file with kFullFile; the second account and the second profile set only a few
// fields and leave the rest at their defaults, which matches their short entries in the file.
inline Config fullConfig() {
  Config c;
  c.Accounts = {
      {.ID = "0f1e2d3c-aaaa-bbbb-cccc-123456789abc",
       .Name = "Ada Lovelace",
       .Email = "ada@contoso.com",
       .Remote = "tsr-acct-1",
       .Kind = "microsoft",
       .Detail = "Contoso",
       .Root = "projects"},
      {.ID = "s3-tsr-acct-2", .Name = "Backups"},
  };
  c.Profiles = std::vector<Profile>{
      {.Label = "Reports",
       .Backend = "graph",
       .Account = "0f1e2d3c-aaaa-bbbb-cccc-123456789abc",
       .Remote = "tsr-acct-1",
       .DriveID = "b!xyz",
       .Source = "Marketing › Documents",
       .Path = "General/Reports",
       .Icon = "folder",
       .Colour = "Teams purple",
       .IconFile = "C:\\Users\\ada\\pic.png",
       .MountDir = "X:",
       .ReadOnly = true,
       .AutoMount = true,
       .ManualRemount = true},
      {.Label = "Minimal", .Backend = "demo"},
  };
  c.Integration = "provider";
  c.LoginItemApp = "C:\\Program Files\\Nimbrel\\Nimbrel.exe";
  c.HideFinderIcons = true;
  c.HideExplorerEntries = true;
  c.NoAutoUpdate = true;
  c.GoogleClientID = "123-abc.apps.googleusercontent.com";
  return c;
}

class ConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::random_device random;
    // Two random 32-bit values, each printed as eight hex digits, give a 16-digit suffix, e.g. 42
    // and 65535 give nimbrel-config-test-0000002a0000ffff, so separate runs or leftovers do not
    // share a folder.
    root_ = TempDir() / PathFromText(Sprintf("nimbrel-config-test-%08x%08x", random(), random()));
    std::filesystem::create_directories(root_ / "config");
    std::filesystem::create_directories(root_ / "data");
    env_.emplace();
    // Setting HOME to its current value places it under the scoped environment, so a test that
    // unsets or changes it is undone when env_ is reset.
    env_->Set("HOME", Getenv("HOME"));  // tests may change it
    env_->Set("XDG_CONFIG_HOME", PathText(ConfigHome()));
    env_->Set("APPDATA", PathText(ConfigHome()));
    env_->Set("XDG_DATA_HOME", PathText(DataHome()));
    env_->Set("LOCALAPPDATA", PathText(DataHome()));
    // An empty path clears any override, so Path falls back to the folder named by the variables
    // above; TearDown clears it again so one test's override cannot reach the next.
    SetPathOverride({});
  }

  void TearDown() override {
    SetPathOverride({});
    // Resetting env_ restores the variables before the folder they pointed at is deleted;
    // remove_all takes an error_code so a failed cleanup does not throw during teardown.
    env_.reset();
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }

  std::filesystem::path Root() const { return root_; }
  std::filesystem::path ConfigHome() const { return root_ / "config"; }
  std::filesystem::path DataHome() const { return root_ / "data"; }
  // Save creates this folder, and LogDir puts its logs folder inside it.
  std::filesystem::path SettingsDir() const { return ConfigHome() / "Nimbrel"; }
  std::filesystem::path SettingsFile() const { return SettingsDir() / "config.json"; }

  static void WriteFile(const std::filesystem::path& path, const std::string& text) { support::WriteFile(path, text); }
  static std::string ReadFile(const std::filesystem::path& path) { return support::ReadFile(path); }

  // The names in a folder, to see that nothing was left behind.
  static std::set<std::string> Names(const std::filesystem::path& dir) {
    std::set<std::string> names;
    // Only direct entries are listed, by file name, so a temporary file left beside config.json
    // shows up; directory_iterator throws if dir does not exist.
    for (const auto& entry : std::filesystem::directory_iterator(dir)) names.insert(PathText(entry.path().filename()));
    return names;
  }

 private:
  std::filesystem::path root_;
  // Kept optional so that SetUp creates it only after the folders exist and TearDown can restore
  // the environment at a chosen point.
  std::optional<support::ScopedEnv> env_;
};

}  // namespace nimbrel::config
