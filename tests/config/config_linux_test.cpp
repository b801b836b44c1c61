#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "config/config.h"
#include "config/internal.h"
#include "config_fixture.h"
#include "support/modes.h"

namespace nimbrel::config {
namespace {

using support::ModeOf;
using support::Umask;

Config withSecret(const std::string& secret) {
  Config c;
  c.GoogleClientID = "id";
  c.GoogleClientSecret = secret;
  return c;
}

TEST_F(ConfigTest, ModesOfFileAndFolders) {
  for (mode_t mask : {mode_t{0}, mode_t{022}, mode_t{077}}) {
    SCOPED_TRACE(mask);
    std::filesystem::remove_all(SettingsDir());
    Umask umask(mask);
    ASSERT_TRUE(Save(Config{}));
    EXPECT_EQ(ModeOf(SettingsFile()), 0600u);
    EXPECT_EQ(ModeOf(SettingsDir()), 0755u & ~mask);
    auto logs = LogDir();
    ASSERT_TRUE(logs);
    // Logs hold addresses and file names: their folder is the user's alone.
    EXPECT_EQ(ModeOf(*logs), 0700u & ~mask);
  }
  // An older file readable by others becomes private on the next save.
  ::chmod(SettingsFile().c_str(), 0644);
  ASSERT_TRUE(Save(Config{}));
  EXPECT_EQ(ModeOf(SettingsFile()), 0600u);
  // An older log folder others could enter is narrowed.
  auto logs = LogDir();
  ASSERT_TRUE(logs);
  ::chmod(logs->c_str(), 0755);
  ASSERT_TRUE(LogDir());
  EXPECT_EQ(ModeOf(*logs), 0700u);
}

TEST_F(ConfigTest, SecretIsStoredWithAPrivateKeyFile) {
  Umask umask(0);
  ASSERT_TRUE(Save(withSecret("GOCSPX-linux")));
  std::filesystem::path key = DataHome() / "Nimbrel" / "secret.key";
  EXPECT_EQ(ModeOf(key.parent_path()), 0700u);
  EXPECT_EQ(ModeOf(key), 0600u);
  EXPECT_EQ(std::filesystem::file_size(key), 32u);
  EXPECT_EQ(Names(key.parent_path()), std::set<std::string>{"secret.key"});

  auto stored = decodeConfig(ReadFile(SettingsFile()));
  ASSERT_TRUE(stored);
  EXPECT_TRUE(stored->GoogleClientSecret.starts_with("enc:v1:")) << stored->GoogleClientSecret;

  // A second save uses the same key.
  std::string key_bytes = ReadFile(key);
  ASSERT_TRUE(Save(withSecret("GOCSPX-linux")));
  EXPECT_EQ(ReadFile(key), key_bytes);
}

TEST_F(ConfigTest, SecretOfAnotherKeyLoadsAsEmptyTextAndIsKept) {
  ASSERT_TRUE(Save(withSecret("GOCSPX-linux")));
  std::filesystem::path key = DataHome() / "Nimbrel" / "secret.key";

  struct Case {
    const char* name;
    std::function<void()> change;
  };
  const std::string saved = ReadFile(SettingsFile());
  const std::string original_key = ReadFile(key);
  const Case cases[] = {
      {"key file gone", [&] { std::filesystem::remove(key); }},
      {"another user's key", [&] { WriteFile(key, std::string(32, 'k')); }},
      {"key file cut short", [&] { WriteFile(key, original_key.substr(0, 16)); }},
      {"no data folder", [&] { Setenv("XDG_DATA_HOME", std::nullopt), Setenv("HOME", std::nullopt); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFile(key, original_key);
    Setenv("XDG_DATA_HOME", PathText(DataHome()));
    c.change();
    auto loaded = Load();
    ASSERT_TRUE(loaded) << loaded.error().Message();
    EXPECT_EQ(loaded->GoogleClientSecret, "");
    EXPECT_EQ(loaded->GoogleClientID, "id");
    EXPECT_EQ(ReadFile(SettingsFile()), saved);
    // Saving the record (as the application does after any change) keeps
    // the secret it could not read, byte for byte.
    EXPECT_TRUE(loaded->UnreadableGoogleClientSecret.starts_with("enc:v1:"));
    ASSERT_TRUE(Save(*loaded));
    EXPECT_EQ(ReadFile(SettingsFile()), saved);
  }

  // A new secret replaces the unreadable one.
  Setenv("XDG_DATA_HOME", PathText(DataHome()));
  std::filesystem::remove(key);
  auto loaded = Load();
  ASSERT_TRUE(loaded);
  loaded->GoogleClientSecret = "GOCSPX-new";
  ASSERT_TRUE(Save(*loaded));
  auto again = Load();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->GoogleClientSecret, "GOCSPX-new");
  EXPECT_EQ(again->UnreadableGoogleClientSecret, "");
}

TEST_F(ConfigTest, SecretThatCannotBeProtectedFailsTheSaveAndKeepsTheOldFile) {
  ASSERT_TRUE(Save(fullConfig()));
  const std::string before = ReadFile(SettingsFile());
  // The key's folder is taken by a file, so no key can be made.
  WriteFile(DataHome() / "Nimbrel", "in the way");

  auto saved = Save(withSecret("GOCSPX-never-in-clear"));
  ASSERT_FALSE(saved);
  EXPECT_NE(saved.error().Message().find("protect the google client secret"), std::string::npos)
      << saved.error().Message();
  EXPECT_EQ(ReadFile(SettingsFile()), before);
  EXPECT_EQ(Names(SettingsDir()), std::set<std::string>{"config.json"});
}

TEST_F(ConfigTest, WriteFailingMidwayKeepsTheOldFile) {
  ASSERT_TRUE(Save(Config{}));
  const std::string before = ReadFile(SettingsFile());
  Config big = fullConfig();
  big.LoginItemApp = std::string(64 * 1024, 'x');
  {
    // A file-size limit makes the write fail part of the way through, as a
    // full disk would (and it works for root, unlike a read-only folder).
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    struct sigaction old_action {};
    ASSERT_EQ(::sigaction(SIGXFSZ, &ignore, &old_action), 0);
    struct rlimit old_limit {};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old_limit), 0);
    struct rlimit limit = old_limit;
    limit.rlim_cur = 4096;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limit), 0);
    auto saved = Save(big);
    ::setrlimit(RLIMIT_FSIZE, &old_limit);
    ::sigaction(SIGXFSZ, &old_action, nullptr);
    ASSERT_FALSE(saved);
    EXPECT_NE(saved.error().Message().find("write"), std::string::npos) << saved.error().Message();
  }
  EXPECT_EQ(ReadFile(SettingsFile()), before);
  EXPECT_EQ(Names(SettingsDir()), std::set<std::string>{"config.json"});
  ASSERT_TRUE(Save(big));
  EXPECT_EQ(Load()->LoginItemApp, big.LoginItemApp);
}

TEST_F(ConfigTest, LinkedSettingsFileStaysALink) {
  std::filesystem::path real = Root() / "dotfiles" / "nimbrel.json";
  WriteFile(real, "{}");
  std::filesystem::create_directories(SettingsDir());
  std::filesystem::create_symlink(real, SettingsFile());

  ASSERT_TRUE(Save(fullConfig()));
  EXPECT_TRUE(std::filesystem::is_symlink(SettingsFile()));
  EXPECT_EQ(ReadFile(real), kFullFile);
  EXPECT_EQ(ModeOf(real), 0600u);
  EXPECT_EQ(Names(real.parent_path()), std::set<std::string>{"nimbrel.json"});
}

TEST_F(ConfigTest, UnreadableSettingsFileIsAnError) {
  // A folder where the file should be cannot be read (root reads anything else).
  std::filesystem::create_directories(SettingsFile());
  auto loaded = Load();
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().Message().rfind("load settings " + PathText(SettingsFile()) + ": ", 0), 0u)
      << loaded.error().Message();
}

}  // namespace
}  // namespace nimbrel::config
