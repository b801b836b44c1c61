#include "vfs/volume_icon.h"

#include <cstring>

namespace nimbrel::vfs {
namespace {

void put16(std::string& b, size_t at, uint16_t v) {
  b[at] = static_cast<char>(v >> 8);
  b[at + 1] = static_cast<char>(v);
}

void put32(std::string& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<char>(v >> (24 - 8 * i));
}

void putText(std::string& b, size_t at, std::string_view text) { std::memcpy(b.data() + at, text.data(), text.size()); }

}  // namespace

std::string AppleDoubleFinderInfo(const std::array<uint8_t, 32>& finder_info) {
  constexpr size_t kTotal = 4096;
  constexpr uint32_t kFinderInfoOffset = 50, kFinderInfoLength = 3760;
  constexpr uint32_t kForkOffset = 3810, kForkLength = 286;
  std::string b(kTotal, '\0');

  put32(b, 0, 0x00051607);  // magic
  put32(b, 4, 0x00020000);  // version
  putText(b, 8, "Mac OS X        ");
  put16(b, 24, 2);  // entries
  put32(b, 26, 9);  // Finder information
  put32(b, 30, kFinderInfoOffset);
  put32(b, 34, kFinderInfoLength);
  put32(b, 38, 2);  // resource fork
  put32(b, 42, kForkOffset);
  put32(b, 46, kForkLength);
  std::memcpy(b.data() + kFinderInfoOffset, finder_info.data(), finder_info.size());

  // The extended-attribute header with no attributes.
  putText(b, 84, "ATTR");
  put32(b, 88, 0);            // debug tag
  put32(b, 92, kForkOffset);  // total size
  put32(b, 96, 120);          // data start
  put32(b, 100, 0);           // data length
  // 12 reserved bytes, flags and attribute count stay zero.

  // An empty resource fork.
  const size_t fork = kForkOffset;
  put32(b, fork + 0, 256);  // data offset
  put32(b, fork + 4, 256);  // map offset
  put32(b, fork + 8, 0);    // data length
  put32(b, fork + 12, 30);  // map length
  putText(b, fork + 16, "This resource fork intentionally left blank   ");
  const size_t map = fork + 256;
  std::memcpy(b.data() + map, b.data() + fork, 16);
  // 4 + 2 + 2 zero bytes follow the copy of the header.
  put16(b, map + 24, 28);      // type-list offset
  put16(b, map + 26, 30);      // name-list offset
  put16(b, map + 28, 0xFFFF);  // no types
  return b;
}

std::map<std::string, std::string> VolumeIconFiles(const std::string& icns) {
  std::array<uint8_t, 32> finder_info{};
  finder_info[8] = 0x04;  // flags word 0x0400: custom icon
  return {{kVolumeIconName, icns}, {kRootSidecarName, AppleDoubleFinderInfo(finder_info)}};
}

}  // namespace nimbrel::vfs
