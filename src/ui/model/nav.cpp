/*
 * Answers routing questions from the settings and text alone: which sidebar buttons exist and
 * which one is highlighted, which page opens first, and where a -show value leads. Page keys are
 * the shared constants, so the sidebar, FirstPage and NavigateTo all agree on them.
 */
#include "ui/model/nav.h"

#include "base/unicode.h"

namespace nimbrel::ui::model {

const std::array<NavButton, 5>& NavButtons() {
  // Built once on first use; its order is the sidebar order.
  static const std::array<NavButton, 5> buttons{{
      {kWelcome, "Get started", "help"},
      {kDrives, "Drives", "storage"},
      {kAdd, "Add drive", "add"},
      {kAccounts, "Accounts", "account"},
      {kSettings, "Settings", "settings"},
  }};
  return buttons;
}

Importance NavImportance(std::string_view key, std::string_view shown) {
  return key == shown ? Importance::kHigh : Importance::kLow;
}

std::string FirstPage(const config::Config& cfg) {
  if (cfg.Accounts.empty()) return std::string(kWelcome);
  // A missing drive list counts the same as an empty one, both here and in WelcomeNavVisible.
  if (!cfg.Profiles || cfg.Profiles->empty()) return std::string(kAdd);
  return std::string(kDrives);
}

bool WelcomeNavVisible(const config::Config& cfg) { return !cfg.Profiles || cfg.Profiles->empty(); }

std::optional<NavTarget> NavigateTo(std::string_view text, size_t drive_count) {
  // Lower-casing first lets "Drives" and "ADD:2" match.
  const std::string t = ToLower(text);
  if (t.starts_with("add:")) {
    NavTarget target{std::string(kAdd)};
    const std::string rest = t.substr(4);
    // Only "1", "2" or "3" set a step, mapped to 0..2; "add:9" still opens the add page with step
    // -1.
    if (rest == "1" || rest == "2" || rest == "3") target.step = rest[0] - '1';
    return target;
  }
  if (t == "add") return NavTarget{std::string(kAdd)};
  // open_first_drive is set only when at least one drive exists.
  if (t == "drive") return NavTarget{std::string(kDrives), -1, drive_count > 0};
  if (t == "drives") return NavTarget{std::string(kDrives)};
  if (t == "account" || t == "accounts") return NavTarget{std::string(kAccounts)};
  if (t == "settings") return NavTarget{std::string(kSettings)};
  if (t == "start" || t == "welcome") return NavTarget{std::string(kWelcome)};
  return std::nullopt;
}

}  // namespace nimbrel::ui::model
