// The drives page: one card per drive record, rebuilt from the saved records
// and the drive sessions' snapshot whenever what it shows may have changed,
// and drawn from its own copy every frame without touching the settings or
// the sessions. UI thread only.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/log.h"
#include "config/config.h"
#include "health/health.h"
#include "icons/icons.h"
#include "ui/drive_sessions.h"
#include "ui/model/drives.h"

namespace nimbrel::ui {

struct DriveCard {
  config::Profile record;  // a copy taken when the card was built; the buttons act on it
  std::string account;     // the account text beside the name, maybe empty
  std::string source;
  model::DriveStatus status;
  std::string picture_key;                  // names the picture's content (texture key)
  const icons::Picture* picture = nullptr;  // owned by the page
};

// What a rebuild reads: copies, taken by the caller.
struct DrivesInput {
  config::Config cfg;                      // the settings as saved
  std::map<std::string, DriveView> views;  // the drive sessions' snapshot
  bool service_installed = false;
  int health_status = 4;   // the tray status of the health state
  std::string state_name;  // the health state's name
  // The state of each drive's own service, by label, where it is not the
  // one above (an S3 endpoint, Google, nothing for the demo drive).
  std::map<std::string, health::State> own_health;
};

// What the page's buttons do; each runs after the frame's drawing.
struct DrivesActions {
  std::function<void(const config::Profile&)> unmount, remount, forget, settings;
  std::function<void()> add_drive, add_demo;
};

class DrivesPage {
 public:
  // Draws a drive's picture: `size` pixels with the badge of `status`.
  using PictureFn = std::function<icons::Picture(int status, int size, const config::Profile&)>;

  // The cards from the records and the snapshot; pictures are drawn again
  // only when what they show changed.
  void Rebuild(const DrivesInput& in, const PictureFn& picture);
  // One frame of the page; true when a measured size moved and the frame
  // should be drawn again.
  bool Draw(const DrivesActions& act, Logger& log);

  const std::vector<DriveCard>& cards() const { return cards_; }
  uint64_t rebuilds() const { return rebuilds_; }

 private:
  std::vector<DriveCard> cards_;  // empty: the "No drives yet" card
  // Drawn pictures by key, so that a rebuild draws only what changed.
  std::map<std::string, icons::Picture> pictures_;
  uint64_t rebuilds_ = 0;
};

}  // namespace nimbrel::ui
