/*
 * Tests RegistryString against values written under a key of this process's own in
 * HKEY_CURRENT_USER. Strings come back as UTF-8 whether they end with a NUL, without one, or with
 * one stray byte more. REG_EXPAND_SZ values come back unexpanded. Other types, empty strings,
 * oversized strings, missing values and missing keys give nullopt. The fixture creates the key in
 * SetUp and removes the whole tree in TearDown.
 */
#include "base/registry_windows.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace nimbrel::win {
namespace {

// Values written under a key of the test's own, in the shapes other
// programs leave them, read back as the program reads its install folders.
class RegistryStringTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps concurrent test runs apart.
    key_ = L"Software\\Nimbrel-test-registry-" + std::to_wstring(GetCurrentProcessId());
    ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, key_.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &h_, nullptr),
              ERROR_SUCCESS);
  }
  void TearDown() override {
    if (h_ != nullptr) RegCloseKey(h_);
    // This deletes the key with all its values, even after a test failed partway through.
    RegDeleteTreeW(HKEY_CURRENT_USER, key_.c_str());
  }
  void Put(const wchar_t* name, DWORD type, const void* data, size_t bytes) {
    ASSERT_EQ(RegSetValueExW(h_, name, 0, type, static_cast<const BYTE*>(data), static_cast<DWORD>(bytes)),
              ERROR_SUCCESS);
  }
  // This reads by root and path through the program's own reader, not through the fixture's handle
  // h_.
  std::optional<std::string> Get(const wchar_t* name) { return RegistryString(HKEY_CURRENT_USER, key_.c_str(), name); }

  std::wstring key_;
  HKEY h_ = nullptr;
};

TEST_F(RegistryStringTest, ReadsStringsWithOrWithoutTheirEnd) {
  const std::wstring dir = L"C:\\Program Files\\Jos\u00e9\\WinFsp";
  Put(L"ended", REG_SZ, dir.c_str(), (dir.size() + 1) * sizeof(wchar_t));
  Put(L"unended", REG_SZ, dir.c_str(), dir.size() * sizeof(wchar_t));
  // One byte past the last character leaves half of a UTF-16 unit, which the reader is expected to
  // drop.
  Put(L"odd", REG_SZ, dir.c_str(), dir.size() * sizeof(wchar_t) + 1);
  const std::wstring expand = L"%ProgramFiles%\\Nimbrel";
  Put(L"expand", REG_EXPAND_SZ, expand.c_str(), (expand.size() + 1) * sizeof(wchar_t));
  // The U+00E9 written as UTF-16 comes back as the UTF-8 bytes C3 A9.
  const std::string want = "C:\\Program Files\\Jos\xc3\xa9\\WinFsp";
  EXPECT_EQ(Get(L"ended"), want);
  EXPECT_EQ(Get(L"unended"), want);
  EXPECT_EQ(Get(L"odd"), want);
  // Not expanded: the path is compared and used as the installer wrote it.
  EXPECT_EQ(Get(L"expand"), "%ProgramFiles%\\Nimbrel");
}

TEST_F(RegistryStringTest, RefusesOtherTypesEmptyAndOversizedValues) {
  const DWORD number = 1;
  Put(L"number", REG_DWORD, &number, sizeof number);
  // The data is only the terminating NUL, one wchar_t.
  Put(L"empty", REG_SZ, L"", sizeof(wchar_t));
  // Eight units beyond the limit make the byte size exceed kRegistryStringMax by at least 15
  // bytes.
  std::vector<wchar_t> big(kRegistryStringMax / sizeof(wchar_t) + 8, L'a');
  big.back() = L'\0';
  Put(L"big", REG_SZ, big.data(), big.size() * sizeof(wchar_t));
  EXPECT_EQ(Get(L"number"), std::nullopt);
  EXPECT_EQ(Get(L"empty"), std::nullopt);
  EXPECT_EQ(Get(L"big"), std::nullopt);
  EXPECT_EQ(Get(L"missing"), std::nullopt);
  EXPECT_EQ(RegistryString(HKEY_CURRENT_USER, L"Software\\Nimbrel-test-no-such-key", L"x"), std::nullopt);
}

}  // namespace
}  // namespace nimbrel::win
