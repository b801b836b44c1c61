// The version resource of Nimbrel.exe, read back the way Explorer reads it.
#include <windows.h>
// winver.h needs windows.h first.
#include <winver.h>

#include <gtest/gtest.h>

#include "base/paths.h"
#include "program.h"

namespace nimbrel::cli {
namespace {

TEST(VersionResourceTest, CarriesTheVersionAndNames) {
  const std::wstring exe = test::ProgramPath().wstring();
  DWORD ignored = 0;
  // GetFileVersionInfoSizeW returns zero when the file has no version resource; the test reads
  // only the size, and the second argument is an out parameter the call requires.
  const DWORD size = ::GetFileVersionInfoSizeW(exe.c_str(), &ignored);
  ASSERT_GT(size, 0u) << "no version resource in " << PathText(test::ProgramPath());
  std::vector<char> data(size);
  ASSERT_TRUE(::GetFileVersionInfoW(exe.c_str(), 0, size, data.data()));

  VS_FIXEDFILEINFO* fixed = nullptr;
  UINT len = 0;
  ASSERT_TRUE(::VerQueryValueW(data.data(), L"\\", reinterpret_cast<void**>(&fixed), &len));
  EXPECT_EQ(fixed->dwFileVersionMS, MAKELONG(3, 0));
  EXPECT_EQ(fixed->dwFileVersionLS, MAKELONG(0, 3));
  EXPECT_EQ(fixed->dwProductVersionMS, MAKELONG(3, 0));
  EXPECT_EQ(fixed->dwProductVersionLS, MAKELONG(0, 3));
  EXPECT_EQ(fixed->dwFileType, static_cast<DWORD>(VFT_APP));

  const std::pair<const wchar_t*, const wchar_t*> texts[] = {
      {L"ProductVersion", L"0.3.3"}, {L"FileVersion", L"0.3.3.0"},  {L"FileDescription", L"Nimbrel"},
      {L"ProductName", L"Nimbrel"},  {L"InternalName", L"Nimbrel"}, {L"OriginalFilename", L"Nimbrel.exe"},
      {L"CompanyName", L"Nimbrel"},
  };
  for (const auto& [key, want] : texts) {
    SCOPED_TRACE(PathText(key));
    // Every string is looked up under the single language and code page block named in this path;
    // a key missing from that block fails the ASSERT and ends the test at that key.
    const std::wstring query = std::wstring(L"\\StringFileInfo\\040904B0\\") + key;
    wchar_t* value = nullptr;
    ASSERT_TRUE(::VerQueryValueW(data.data(), query.c_str(), reinterpret_cast<void**>(&value), &len));
    EXPECT_EQ(std::wstring(value), want);
  }
}

}  // namespace
}  // namespace nimbrel::cli
