/*
 * Checks how settings are saved on Windows. The Google client secret must be stored as "dpapi:"
 * plus base64 of a blob that the user's data protection opens. A save that fails because another
 * program holds the file exclusively must leave the earlier file unchanged, with no extra files.
 * The settings path must sit under ConfigHome() in "Nimbrel".
 */
#include <windows.h>

#include <dpapi.h>
#include <gtest/gtest.h>

#include "base/base64.h"
#include "config/config.h"
#include "config/internal.h"
#include "config_fixture.h"

namespace nimbrel::config {
namespace {

TEST_F(ConfigTest, SecretIsProtectedWithTheUsersDataProtection) {
  Config c;
  c.GoogleClientSecret = "GOCSPX-windows";
  ASSERT_TRUE(Save(c));
  auto stored = decodeConfig(ReadFile(SettingsFile()));
  ASSERT_TRUE(stored);
  // The prefix "dpapi:" is six characters, which is why the next step decodes from offset 6.
  ASSERT_TRUE(stored->GoogleClientSecret.starts_with("dpapi:")) << stored->GoogleClientSecret;

  // The stored value is a blob the system's data protection opens.
  auto blob = base64::Decode(std::string_view(stored->GoogleClientSecret).substr(6));
  ASSERT_TRUE(blob);
  DATA_BLOB in{static_cast<DWORD>(blob->size()), reinterpret_cast<BYTE*>(blob->data())};
  // Unprotection succeeds only if this matches the optional entropy Save passed.
  std::string entropy = "nimbrel google_client_secret";
  DATA_BLOB extra{static_cast<DWORD>(entropy.size()), reinterpret_cast<BYTE*>(entropy.data())};
  DATA_BLOB out{};
  // CRYPTPROTECT_UI_FORBIDDEN makes the call fail instead of prompting.
  ASSERT_TRUE(CryptUnprotectData(&in, nullptr, &extra, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out));
  EXPECT_EQ(std::string(reinterpret_cast<char*>(out.pbData), out.cbData), "GOCSPX-windows");
  // CryptUnprotectData allocates the output, which must be freed with LocalFree.
  LocalFree(out.pbData);

  auto loaded = Load();
  ASSERT_TRUE(loaded) << loaded.error().Message();
  EXPECT_EQ(loaded->GoogleClientSecret, "GOCSPX-windows");
}

TEST_F(ConfigTest, SaveWhileAnotherProgramHoldsTheFileKeepsTheOldFile) {
  ASSERT_TRUE(Save(fullConfig()));
  {
    // Opened without sharing, as a backup or scanning program might.
    HANDLE held = CreateFileW(SettingsFile().c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(held, INVALID_HANDLE_VALUE);
    auto saved = Save(Config{});
    // The handle is released before any assertion can return early, so later checks can read the
    // file.
    CloseHandle(held);
    ASSERT_FALSE(saved);
    EXPECT_NE(saved.error().Message().find("save settings"), std::string::npos) << saved.error().Message();
  }
  EXPECT_EQ(ReadFile(SettingsFile()), kFullFile);
  // A failed save must leave no temporary file in the folder.
  EXPECT_EQ(Names(SettingsDir()), std::set<std::string>{"config.json"});
}

TEST_F(ConfigTest, SettingsFolderComesFromAppData) {
  auto path = Path();
  ASSERT_TRUE(path) << path.error().Message();
  EXPECT_EQ(*path, ConfigHome() / "Nimbrel" / "config.json");
}

}  // namespace
}  // namespace nimbrel::config
