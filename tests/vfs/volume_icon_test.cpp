/*
 * Checks the bytes produced by AppleDoubleFinderInfo, field by field at fixed offsets, and the
 * two-entry map returned by VolumeIconFiles. The local helpers read big-endian integers and check
 * runs of zero bytes, so that each expected field can be written as a plain number.
 */
#include "vfs/volume_icon.h"

#include <gtest/gtest.h>

namespace nimbrel::vfs {
namespace {

// Builds the value most significant byte first: the bytes 01 02 03 04 give 0x01020304.
uint32_t be32(const std::string& b, size_t at) {
  uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v = (v << 8) | static_cast<uint8_t>(b[at + i]);
  return v;
}
uint16_t be16(const std::string& b, size_t at) {
  return static_cast<uint16_t>((static_cast<uint8_t>(b[at]) << 8) | static_cast<uint8_t>(b[at + 1]));
}
// True when every byte in [from, to) is zero. find_first_not_of returns npos when no nonzero byte
// is left, and npos is at least any `to`.
bool zeros(const std::string& b, size_t from, size_t to) {
  return b.find_first_not_of('\0', from) >= to;
}

TEST(AppleDouble, LayoutFieldByField) {
  std::array<uint8_t, 32> info{};
  // Every byte is distinct (0xA0 to 0xBF), so a shifted or reordered copy would fail the check at
  // 50.
  for (size_t i = 0; i < info.size(); ++i) info[i] = static_cast<uint8_t>(0xA0 + i);
  const std::string b = AppleDoubleFinderInfo(info);
  ASSERT_EQ(b.size(), 4096u);

  struct Field32 {
    size_t at;
    uint32_t want;
  };
  const Field32 words[] = {
      {0, 0x00051607}, {4, 0x00020000},  // magic, version
      {26, 9},         {30, 50},   {34, 3760},  // Finder information entry
      {38, 2},         {42, 3810}, {46, 286},   // resource fork entry
      {88, 0},         {92, 3810}, {96, 120},   {100, 0},  // attribute header
      {3810, 256},     {3814, 256}, {3818, 0},  {3822, 30},  // fork header
      {4066, 256},     {4070, 256}, {4074, 0},  {4078, 30},  // its copy in the map
  };
  for (const Field32& f : words) {
    SCOPED_TRACE(f.at);
    EXPECT_EQ(be32(b, f.at), f.want);
  }
  EXPECT_EQ(b.substr(8, 16), "Mac OS X        ");
  EXPECT_EQ(be16(b, 24), 2);
  // The 32 input bytes appear unchanged at 50, the offset stored at byte 30.
  EXPECT_EQ(b.substr(50, 32), std::string(info.begin(), info.end()));
  EXPECT_TRUE(zeros(b, 82, 84));
  EXPECT_EQ(b.substr(84, 4), "ATTR");
  EXPECT_TRUE(zeros(b, 104, 120));  // reserved, flags, count
  EXPECT_TRUE(zeros(b, 120, 3810));
  EXPECT_EQ(b.substr(3826, 46), "This resource fork intentionally left blank   ");
  EXPECT_TRUE(zeros(b, 3872, 4066));
  EXPECT_TRUE(zeros(b, 4082, 4090));
  EXPECT_EQ(be16(b, 4090), 28);
  EXPECT_EQ(be16(b, 4092), 30);
  EXPECT_EQ(be16(b, 4094), 0xFFFF);
}

TEST(AppleDouble, VolumeIconFilesCarryTheIconAndTheCustomIconFlag) {
  const auto files = VolumeIconFiles("ICNSBYTES");
  ASSERT_EQ(files.size(), 2u);
  EXPECT_EQ(files.at(".VolumeIcon.icns"), "ICNSBYTES");
  const std::string& sidecar = files.at("._.");
  ASSERT_EQ(sidecar.size(), 4096u);
  EXPECT_EQ(be32(sidecar, 0), 0x00051607u);
  // This is the only nonzero byte, eight bytes into the Finder information that starts at 50.
  EXPECT_EQ(static_cast<uint8_t>(sidecar[58]), 0x04);
  // The rest of the Finder information is zero.
  EXPECT_TRUE(zeros(sidecar, 50, 58));
  EXPECT_TRUE(zeros(sidecar, 59, 82));
}

}  // namespace
}  // namespace nimbrel::vfs
