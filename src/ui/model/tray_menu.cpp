/*
 * Lists the tray menu's items from top to bottom and maps a health state number to a tray status.
 */
#include "ui/model/tray_menu.h"

namespace nimbrel::ui::model {

std::vector<MenuItem> TrayMenu(const std::string& version, const UpdateView& update) {
  std::vector<MenuItem> items;
  // The title item is disabled, so it only shows the version.
  items.push_back({MenuItem::Kind::kAction, "title", "Nimbrel " + version, false, false});
  items.push_back({MenuItem::Kind::kSeparator});
  items.push_back({MenuItem::Kind::kAction, "open", "Open", true, false});
  if (!update.release.empty() && !update.running) {
    items.push_back({MenuItem::Kind::kAction, "update", "Update to " + update.release + "\xE2\x80\xA6", true, false});
  }
  items.push_back({MenuItem::Kind::kSeparator});
  items.push_back({MenuItem::Kind::kAction, "quit", "Quit", true, true});
  return items;
}

int TrayStatusFor(int state) {
  switch (state) {
    case 1:
      return 1;
    case 2:
      return 2;
    case 3:
      return 3;
    // States 1 to 3 map to themselves; 0, negative numbers and larger numbers all give 4.
    default:
      return 4;
  }
}

}  // namespace nimbrel::ui::model
