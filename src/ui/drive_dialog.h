// The drive settings dialog's state: the fields the user edits, held for the
// dialog's lifetime; nothing reaches the settings before "Save".
#pragma once

#include <string>

#include "config/config.h"
#include "icons/icons.h"
#include "ui/model/toggle.h"

namespace nimbrel::ui {

struct DriveDialog {
  config::Profile old_record;
  std::string name;
  int icon = -1;          // index into model::IconNames(), -1 for none
  int colour = -1;        // index into model::ColourNames(), -1 for none
  std::string icon_file;  // the custom image cell
  std::string mount_dir;
  model::Toggle auto_mount, auto_remount, read_only;
  std::string image_note;
  std::string info;        // account, source and mount point, one per line
  std::string place_hint;  // the mount-location entry's placeholder
  icons::Picture preview;
  uint64_t preview_gen = 0;  // a new picture gets a new texture key
  bool demo = false;         // the demo drive has no Read-only row
  bool provider = false;     // the settings' integration is "provider"
};

}  // namespace nimbrel::ui
