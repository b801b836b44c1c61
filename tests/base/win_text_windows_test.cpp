#include <windows.h>

#include <gtest/gtest.h>

#include "base/win_text.h"

namespace nimbrel::win {
namespace {

// Files and pipes get the UTF-8 bytes themselves (a console gets UTF-16,
// which Wine's console without a terminal cannot show back to a test).
TEST(WriteTextTest, FileReceivesUtf8) {
  wchar_t dir[MAX_PATH];
  ASSERT_GT(::GetTempPathW(MAX_PATH, dir), 0u);
  const std::wstring path = std::wstring(dir) + L"nimbrel-write-text.txt";
  const HANDLE file = ::CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                    FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  WriteText(file, "Z\xc3\xbcrich\n");
  ::SetFilePointer(file, 0, nullptr, FILE_BEGIN);
  char bytes[32] = {};
  DWORD read = 0;
  ASSERT_TRUE(::ReadFile(file, bytes, sizeof bytes, &read, nullptr));
  EXPECT_EQ(std::string(bytes, read), "Z\xc3\xbcrich\n");
  ::CloseHandle(file);
}

}  // namespace
}  // namespace nimbrel::win
