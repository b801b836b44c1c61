// The drives page's state: one card per drive record, rebuilt by
// refreshDrives whenever what it shows may have changed, and drawn from here
// every frame without touching the settings or the session maps.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "config/config.h"
#include "icons/icons.h"
#include "ui/model/drives.h"

namespace nimbrel::ui {

struct DriveCard {
  config::Profile record;  // a copy taken when the card was built; the buttons act on it
  std::string account;     // the account text beside the name, maybe empty
  std::string source;
  model::DriveStatus status;
  std::string picture_key;                  // names the picture's content (texture key)
  const icons::Picture* picture = nullptr;  // owned by DrivesPage::pictures
};

struct DrivesPage {
  std::vector<DriveCard> cards;  // empty: the "No drives yet" card
  // Drawn pictures by key, so that a rebuild draws only what changed.
  std::map<std::string, icons::Picture> pictures;
  uint64_t rebuilds = 0;
};

}  // namespace nimbrel::ui
