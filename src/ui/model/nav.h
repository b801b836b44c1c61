// Routing between the five pages: the sidebar's buttons, the first page for
// a settings record, and what a -show value asks for.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "config/config.h"

namespace nimbrel::ui::model {

inline constexpr std::string_view kWelcome = "welcome";
inline constexpr std::string_view kDrives = "drives";
inline constexpr std::string_view kAdd = "add";
inline constexpr std::string_view kAccounts = "accounts";
inline constexpr std::string_view kSettings = "settings";

enum class Importance { kLow, kMedium, kHigh, kDanger };

struct NavButton {
  std::string_view key;
  std::string_view text;
  std::string_view icon;  // a Material icon name
};

// The sidebar's buttons, top to bottom.
const std::array<NavButton, 5>& NavButtons();

// High for the button of the shown page, low for every other.
Importance NavImportance(std::string_view key, std::string_view shown);

// "welcome" without accounts, else "add" without drives, else "drives".
std::string FirstPage(const config::Config& cfg);

// The "Get started" button shows while no drive is defined.
bool WelcomeNavVisible(const config::Config& cfg);

// What a -show value asks for (case is ignored); nothing for a value that
// names no page.
struct NavTarget {
  std::string page;
  int step = -1;                   // wizard step 0..2 ("add:1".."add:3"), -1 for none
  bool open_first_drive = false;   // "drive" with at least one drive: its settings dialog after 800 ms
  bool operator==(const NavTarget&) const = default;
};
std::optional<NavTarget> NavigateTo(std::string_view text, size_t drive_count);

}  // namespace nimbrel::ui::model
