// The icon resource of Nimbrel.exe, read back the way Explorer reads it.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstring>

#include "base/paths.h"
#include "icons/icons.h"
#include "program.h"

namespace nimbrel::cli {
namespace {

#pragma pack(push, 2)
// This is one 14-byte entry of an RT_GROUP_ICON resource; packing at 2 removes the padding before
// `bytes`, so sizeof matches the stored layout and memcpy reads fields in place.
struct GroupEntry {
  BYTE width, height, colours, reserved;
  WORD planes, bits;
  DWORD bytes;
  WORD id;
};
// This is the 6-byte header of the group, with type 1 for icons and the number of entries after
// it.
struct GroupHeader {
  WORD reserved, type, count;
};
#pragma pack(pop)

// The module is freed when the test leaves scope, including after an ASSERT returns early.
struct Module {
  HMODULE h;
  ~Module() {
    if (h != nullptr) FreeLibrary(h);
  }
};

// This returns an empty view when the resource is missing or cannot be loaded. Otherwise the view
// points into the loaded module and is valid only while the module stays loaded.
std::string_view resource(HMODULE module, LPCWSTR name, LPCWSTR type) {
  HRSRC found = FindResourceW(module, name, type);
  if (found == nullptr) return {};
  HGLOBAL loaded = LoadResource(module, found);
  if (loaded == nullptr) return {};
  return {static_cast<const char*>(LockResource(loaded)), SizeofResource(module, found)};
}

TEST(IconResourceTest, CarriesTheLogoAtFiveSizes) {
  // The program is loaded as a data file and image resource only, so none of its code runs.
  Module exe{LoadLibraryExW(test::ProgramPath().wstring().c_str(), nullptr,
                            LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE)};
  ASSERT_NE(exe.h, nullptr) << PathText(test::ProgramPath());
  const std::string_view group = resource(exe.h, MAKEINTRESOURCEW(1), MAKEINTRESOURCEW(14));  // RT_GROUP_ICON
  ASSERT_GE(group.size(), sizeof(GroupHeader));
  GroupHeader header;
  std::memcpy(&header, group.data(), sizeof header);
  EXPECT_EQ(header.type, 1);
  ASSERT_EQ(header.count, 5);
  // The group must hold exactly five entries, so its size is 6 + 5 × 14 = 76 bytes.
  ASSERT_EQ(group.size(), sizeof(GroupHeader) + 5 * sizeof(GroupEntry));

  const icons::Picture logo256 = icons::scale(icons::Logo(), 256);
  const int sizes[] = {256, 64, 48, 32, 16};
  for (int i = 0; i < 5; ++i) {
    SCOPED_TRACE(sizes[i]);
    GroupEntry e;
    std::memcpy(&e, group.data() + sizeof(GroupHeader) + i * sizeof(GroupEntry), sizeof e);
    // A width byte cannot hold 256, so 0 stands for it.
    EXPECT_EQ(e.width, sizes[i] == 256 ? 0 : sizes[i]);
    EXPECT_EQ(e.bits, 32);
    const std::string_view png = resource(exe.h, MAKEINTRESOURCEW(e.id), MAKEINTRESOURCEW(3));  // RT_ICON
    // The RT_ICON data must be exactly as long as its group entry says.
    ASSERT_EQ(png.size(), e.bytes);
    Result<icons::Picture> picture = icons::DecodePicture(png);
    ASSERT_TRUE(picture.has_value()) << picture.error().Message();
    EXPECT_EQ(picture->width, sizes[i]);
    if (sizes[i] == 256) {
      // The logo itself: the middle and a corner agree with it.
      for (auto [x, y] : {std::pair{128, 128}, std::pair{2, 2}, std::pair{128, 240}}) {
        // The decoded PNG is premultiplied before it is compared with the scaled logo, and a
        // difference of 2 per channel absorbs rounding from the encoding.
        const icons::Colour got = picture->Premultiplied().At(x, y), want = logo256.At(x, y);
        EXPECT_NEAR(got.r, want.r, 2);
        EXPECT_NEAR(got.g, want.g, 2);
        EXPECT_NEAR(got.b, want.b, 2);
        EXPECT_NEAR(got.a, want.a, 2);
      }
    }
  }

  // The system makes an icon of it at the large and the small size.
  for (int size : {256, 32, 16}) {
    SCOPED_TRACE(size);
    // LoadImageW builds an icon from the group at the requested size, which checks that the system
    // accepts the resource.
    HANDLE icon = LoadImageW(exe.h, MAKEINTRESOURCEW(1), IMAGE_ICON, size, size, 0);
    EXPECT_NE(icon, nullptr);
    if (icon != nullptr) DestroyIcon(static_cast<HICON>(icon));
  }
}

}  // namespace
}  // namespace nimbrel::cli
