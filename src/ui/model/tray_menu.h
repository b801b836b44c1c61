// The tray menu's items and the tray status of a health state.
#pragma once

#include <string>
#include <vector>

namespace nimbrel::ui::model {

struct MenuItem {
  enum class Kind { kAction, kSeparator };
  Kind kind = Kind::kAction;
  std::string id;     // "title", "open", "update", "quit"; empty for separators
  std::string label;
  bool enabled = true;
  bool is_quit = false;
  bool operator==(const MenuItem&) const = default;
};

// What the tray menu needs to know of the update state.
struct UpdateView {
  std::string release;   // version of a known newer release; empty when none is known
  bool running = false;  // an update is under way
};

// "Nimbrel <version>" (disabled), a separator, "Open", "Update to <v>…" when
// a release is known and no update runs, a separator, "Quit".
std::vector<MenuItem> TrayMenu(const std::string& version, const UpdateView& update);

// The tray status of a health state number: online 1, degraded 2, offline 3,
// anything else 4.
int TrayStatusFor(int state);

}  // namespace nimbrel::ui::model
