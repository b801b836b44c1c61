/*
 * Tests the UI model's pure functions: how start-page text becomes a navigation target, which page
 * opens first for a given config, the sidebar buttons and their emphasis, and the tray menu and
 * tray status. Each test is table-driven or checks each case against one expected value, so a
 * changed mapping fails with the exact input named.
 */
#include "ui/model/nav.h"

#include <gtest/gtest.h>

#include "ui/model/tray_menu.h"

namespace nimbrel::ui::model {
namespace {

TEST(NavigateToTest, EveryValueOfTheTable) {
  struct Case {
    const char* text;
    size_t drives;
    std::optional<NavTarget> want;
  };
  // Per the table, names match in any letter case, and "add:1" selects index 0. "add:0", "add:9",
  // "add:12" and "add:" fall back to a plain "add". A leading space yields nullopt, so the text is
  // not trimmed.
  const Case cases[] = {
      {"add", 0, NavTarget{"add"}},
      {"add:1", 0, NavTarget{"add", 0}},
      {"add:2", 0, NavTarget{"add", 1}},
      {"ADD:3", 0, NavTarget{"add", 2}},
      {"add:0", 0, NavTarget{"add"}},
      {"add:9", 0, NavTarget{"add"}},
      {"add:12", 0, NavTarget{"add"}},
      {"add:", 0, NavTarget{"add"}},
      {"drive", 2, NavTarget{"drives", -1, true}},
      {"drive", 0, NavTarget{"drives"}},
      {"drives", 2, NavTarget{"drives"}},
      {"account", 0, NavTarget{"accounts"}},
      {"ACCOUNTS", 0, NavTarget{"accounts"}},
      {"settings", 0, NavTarget{"settings"}},
      {"start", 0, NavTarget{"welcome"}},
      {"Welcome", 0, NavTarget{"welcome"}},
      {"", 0, std::nullopt},
      {"nonsense", 0, std::nullopt},
      {" drives", 0, std::nullopt},
  };
  for (const Case& c : cases) {
    // The trace names the text and the drive count, so a failing row can be told apart from the
    // others.
    SCOPED_TRACE(std::string("\"") + c.text + "\" with " + std::to_string(c.drives) + " drives");
    EXPECT_EQ(NavigateTo(c.text, c.drives), c.want);
  }
}

TEST(NavTest, FirstPageAndTheGetStartedButton) {
  config::Config empty;
  config::Config accounts_only;
  accounts_only.Accounts.push_back({.ID = "a1", .Name = "Ada"});
  // Profiles is an optional, so it is set to an engaged empty vector; with_drive copies it, and
  // its later push_back through -> then has a vector to add to.
  accounts_only.Profiles = std::vector<config::Profile>{};
  config::Config with_drive = accounts_only;
  with_drive.Profiles->push_back({.Label = "Team"});
  // The start page follows the config: welcome while empty, add once an account exists, drives
  // once a profile exists. The welcome button is hidden only in that last case.
  EXPECT_EQ(FirstPage(empty), "welcome");
  EXPECT_EQ(FirstPage(accounts_only), "add");
  EXPECT_EQ(FirstPage(with_drive), "drives");
  EXPECT_TRUE(WelcomeNavVisible(empty));
  EXPECT_TRUE(WelcomeNavVisible(accounts_only));
  EXPECT_FALSE(WelcomeNavVisible(with_drive));
}

TEST(NavTest, SidebarButtonsInOrderAndOnlyTheShownPageStandsOut) {
  const auto& b = NavButtons();
  const char* keys[] = {"welcome", "drives", "add", "accounts", "settings"};
  const char* texts[] = {"Get started", "Drives", "Add drive", "Accounts", "Settings"};
  for (size_t i = 0; i < b.size(); ++i) {
    SCOPED_TRACE(keys[i]);
    EXPECT_EQ(b[i].key, keys[i]);
    EXPECT_EQ(b[i].text, texts[i]);
    for (const auto& other : b) {
      // Every button is checked against each shown page: only the shown page's own button is
      // kHigh.
      EXPECT_EQ(NavImportance(other.key, keys[i]), other.key == keys[i] ? Importance::kHigh : Importance::kLow);
    }
  }
}

TEST(TrayMenuTest, ItemsAndTheUpdateEntry) {
  auto labels = [](const std::vector<MenuItem>& items) {
    std::vector<std::string> out;
    for (const MenuItem& m : items) out.push_back(m.kind == MenuItem::Kind::kSeparator ? "---" : m.label);
    return out;
  };
  struct Case {
    const char* release;
    bool running;
    std::vector<std::string> want;
  };
  // An update entry appears only when a release is known and no update is under way.
  const Case cases[] = {
      {"", false, {"Nimbrel 0.3.3", "---", "Open", "---", "Quit"}},
      {"0.4.0", false, {"Nimbrel 0.3.3", "---", "Open", "Update to 0.4.0\xE2\x80\xA6", "---", "Quit"}},
      {"0.4.0", true, {"Nimbrel 0.3.3", "---", "Open", "---", "Quit"}},  // under way: no second start
      {"", true, {"Nimbrel 0.3.3", "---", "Open", "---", "Quit"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.release) + (c.running ? " running" : ""));
    UpdateView update;
    update.release = c.release;
    update.running = c.running;
    const auto items = TrayMenu("0.3.3", update);
    EXPECT_EQ(labels(items), c.want);
    EXPECT_FALSE(items.front().enabled) << "the title is not an action";
    EXPECT_TRUE(items.back().is_quit);
    EXPECT_EQ(items.back().id, "quit");
  }
}

TEST(TrayMenuTest, TrayStatusOfEachHealthState) {
  // States 1 to 3 map to themselves; 0, 4 and out-of-range values (7 and -1) give 4.
  const std::pair<int, int> cases[] = {{0, 4}, {1, 1}, {2, 2}, {3, 3}, {4, 4}, {7, 4}, {-1, 4}};
  for (auto [state, status] : cases) {
    SCOPED_TRACE(state);
    EXPECT_EQ(TrayStatusFor(state), status);
  }
}

}  // namespace
}  // namespace nimbrel::ui::model
