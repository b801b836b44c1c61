// The folder browsers of the wizard's Folder step: the rclone browser's state
// and decisions, and the drawing helper both browsers use.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "config/config.h"
#include "rclone/rclone.h"
#include "ui/model/wizard.h"

namespace nimbrel::ui {

// A path cut with "…" at its start to fit `width` pixels, drawn as a label:
// the folder shown is what matters.
void CutLabel(const std::string& text, float width);

// The rclone browser (Google Drive and S3): the folders at one place of the
// chosen account's remote and the listing asked for last. UI thread only:
// listings run on tasks with the token Ask gave, and their answers come back
// through Take, which drops every answer but the latest asked for.
class RcloneBrowser {
 public:
  using ListFunc = std::function<Result<std::vector<rclone::Entry>>(const Context&, const std::string&)>;
  // Lists the folders at an rclone location (tests hold answers here).
  ListFunc list = [](const Context& c, const std::string& location) { return rclone::ListDirs(c, location); };

  const std::vector<rclone::Entry>& Folders() const { return folders_; }
  int* Selection() { return &selection_; }
  // The folder shown ("" is the top), once a listing has arrived.
  const std::string& Path() const { return path_; }
  bool Ready() const { return ready_; }
  const std::string& PathLabel() const { return path_label_; }
  const std::string& Status() const { return status_; }
  // Listings under way (the listing indicator).
  int Loads() const { return loads_; }

  // Nothing shown; answers of listings under way are dropped.
  void Reset();
  // A listing of `path` of the account starts: its token.
  model::ListingToken Ask(const std::string& account_id, const std::string& path);
  enum class Answer { kDropped, kFailed, kShown };
  // The answer of the listing `ask`. A failure leaves the folder shown as it
  // was, with the reason in the status line; a success shows the folders.
  Answer Take(const model::ListingToken& ask, const Result<std::vector<rclone::Entry>>& listed,
              const config::Account& account);
  // Where "up" starts: the folder last asked for, so that two quick clicks go
  // up two levels.
  std::string UpFrom(const std::string& account_id) const;

 private:
  std::vector<rclone::Entry> folders_;
  int selection_ = -1;
  std::string path_;
  bool ready_ = false;
  model::Generation generation_;
  std::string path_label_ = "/";
  std::string status_;
  int loads_ = 0;
  model::ListingToken asked_;
};

}  // namespace nimbrel::ui
