// The files that give a served volume its icon in Finder: the icon itself and
// an AppleDouble file for the root folder with the custom-icon flag set.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <string>

namespace nimbrel::vfs {

inline constexpr const char* kVolumeIconName = ".VolumeIcon.icns";
inline constexpr const char* kRootSidecarName = "._.";

// An AppleDouble file (4,096 bytes) carrying these 32 bytes of Finder
// information, an empty extended-attribute header and an empty resource fork.
std::string AppleDoubleFinderInfo(const std::array<uint8_t, 32>& finder_info);

// ".VolumeIcon.icns" with the ICNS data and "._." with Finder information
// whose flags word is 0x0400 (custom icon).
std::map<std::string, std::string> VolumeIconFiles(const std::string& icns);

}  // namespace nimbrel::vfs
