// The download folder on Windows, as on Linux: a folder that others may
// write to is made private (this user and the system only, not inherited)
// before anything is downloaded into it.
#include <windows.h>
// after windows.h
#include <aclapi.h>

#include <gtest/gtest.h>

#include <memory>

#include "update/internal.h"
#include "update_fixture.h"

namespace nimbrel::update {
namespace {

using DownloadWindowsTest = UpdateTest;

struct LocalFreer {
  void operator()(void* p) const { LocalFree(p); }
};

// Whether the folder's access list lets Everyone write.
bool everyoneMayWrite(const std::filesystem::path& dir) {
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR raw = nullptr;
  if (GetNamedSecurityInfoW(dir.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl, nullptr,
                            &raw) != ERROR_SUCCESS) {
    ADD_FAILURE() << "cannot read the access list";
    return true;
  }
  std::unique_ptr<void, LocalFreer> sd(raw);
  if (dacl == nullptr) return true;
  for (DWORD i = 0; i < dacl->AceCount; ++i) {
    void* ace = nullptr;
    if (!GetAce(dacl, i, &ace)) continue;
    auto* header = static_cast<ACE_HEADER*>(ace);
    if (header->AceType != ACCESS_ALLOWED_ACE_TYPE) continue;
    auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
    if (IsWellKnownSid(reinterpret_cast<PSID>(&allowed->SidStart), WinWorldSid) &&
        (allowed->Mask & (FILE_ADD_FILE | GENERIC_WRITE | GENERIC_ALL)) != 0) {
      return true;
    }
  }
  return false;
}

TEST_F(DownloadWindowsTest, AFolderOthersMayWriteIsMadePrivate) {
  const std::filesystem::path dir = Root() / "open";
  std::filesystem::create_directories(dir);
  BYTE world[SECURITY_MAX_SID_SIZE];
  DWORD size = sizeof world;
  ASSERT_TRUE(CreateWellKnownSid(WinWorldSid, nullptr, world, &size));
  EXPLICIT_ACCESSW entry{};
  entry.grfAccessPermissions = GENERIC_ALL;
  entry.grfAccessMode = SET_ACCESS;
  entry.grfInheritance = SUB_CONTAINERS_AND_OBJECTS_INHERIT;
  entry.Trustee.TrusteeForm = TRUSTEE_IS_SID;
  entry.Trustee.TrusteeType = TRUSTEE_IS_WELL_KNOWN_GROUP;
  entry.Trustee.ptstrName = static_cast<LPWSTR>(static_cast<void*>(world));
  PACL open = nullptr;
  ASSERT_EQ(SetEntriesInAclW(1, &entry, nullptr, &open), static_cast<DWORD>(ERROR_SUCCESS));
  std::unique_ptr<void, LocalFreer> open_owner(open);
  std::wstring name = dir.wstring();
  ASSERT_EQ(SetNamedSecurityInfoW(name.data(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, open,
                                  nullptr),
            static_cast<DWORD>(ERROR_SUCCESS));
  ASSERT_TRUE(everyoneMayWrite(dir)) << "the test could not open the folder";

  Status prepared = prepareDownloadFolder(dir);
  ASSERT_TRUE(prepared) << prepared.error().Message();
  EXPECT_FALSE(everyoneMayWrite(dir));
  // A private folder stays as it is.
  EXPECT_TRUE(prepareDownloadFolder(dir));
}

}  // namespace
}  // namespace nimbrel::update
