// Texts that name things of the system the program runs on (the window's
// share of them), one table per system.
#pragma once

#include <string_view>

namespace nimbrel {

struct Wording {
  std::string_view not_mounting_here;
  std::string_view drives_subtitle;
  std::string_view drives_empty_note;
  std::string_view in_sidebar;
  std::string_view mounted_by_service;
  std::string_view place_hint;
  std::string_view login_note;
  std::string_view driver_prompt;
  std::string_view driver_prompt_tail;
  std::string_view driver_install;
};

const Wording& Words();

}  // namespace nimbrel
