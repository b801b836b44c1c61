// Small text helpers shared by the page models.
#pragma once

#include <string_view>

namespace nimbrel::ui::model {

// Joins the parts of a status line.
inline constexpr std::string_view kSep = " \xC2\xB7 ";

// The text without the blanks (space, tab, line ends) at both ends.
inline std::string_view TrimBlanks(std::string_view s) {
  constexpr std::string_view kBlanks = " \t\r\n\f\v";
  const size_t b = s.find_first_not_of(kBlanks);
  if (b == std::string_view::npos) return {};
  const size_t e = s.find_last_not_of(kBlanks);
  return s.substr(b, e - b + 1);
}

}  // namespace nimbrel::ui::model
