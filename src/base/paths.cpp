/*
 * Converts between paths and UTF-8 text by copying bytes through u8string, giving one encoding on
 * both platforms.
 */
#include "base/paths.h"

namespace nimbrel {

std::string PathText(const std::filesystem::path& p) {
  std::u8string s = p.u8string();
  return std::string(s.begin(), s.end());
}

std::filesystem::path PathFromText(std::string_view utf8) {
  return std::filesystem::path(std::u8string(utf8.begin(), utf8.end()));
}

}  // namespace nimbrel
