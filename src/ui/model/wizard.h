// The add-drive wizard and its folder browsers without a window: when Next
// is enabled, when the Folder step is done, the proposed name, the rclone
// location of the folder shown, the drive record the wizard creates, the kind
// of a Microsoft site, and the generations that let a newer listing win.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "config/config.h"

namespace nimbrel::ui::model {

// ---- Names ----

// "Microsoft 365", "Google Drive" or "S3 storage" for a kind ("" counts as
// "microsoft"); the kind itself for any other.
std::string AccountKindName(std::string_view kind);
// The second line of an account row: the kind's name, " · " and the e-mail
// (the detail when there is no e-mail).
std::string AccountDetail(const config::Account& a);

// Icon names offered, in order; the default is the first.
const std::vector<std::string>& IconNames();
inline constexpr std::string_view kDefaultIcon = "drive";
// The drive colour names in ascending byte order.
std::vector<std::string> ColourNames();
inline constexpr std::string_view kDefaultColour = "Teams purple";

// ---- Slash paths ----

// The parts joined with "/", empty parts dropped, the result cleaned ("."
// and ".." resolved, repeated slashes removed); "" when nothing is left.
// A leading "/" of the first non-empty part is kept.
std::string SlashJoin(std::string_view a, std::string_view b);
// Everything before the last "/", or "" for a single name.
std::string SlashParent(std::string_view p);
// The last "/"-separated element, or "" for "".
std::string SlashBase(std::string_view p);

// ---- The Folder step ----

// What the browsers hold that the wizard's decisions read.
struct BrowserView {
  config::Account account;               // the chosen account (empty when none)
  std::optional<std::string> site_name;  // curSite's DisplayName, when a site is chosen
  bool has_library = false;              // curDrive is present
  std::string cur_path;                  // Microsoft: folder inside the library
  bool rc_ready = false;                 // an rclone listing has arrived
  std::string rc_path;                   // rclone: folder below the account's Root
};

// Microsoft: a library is chosen. Other kinds: a listing has arrived, and
// for S3 without a Root a bucket has been entered.
bool Step1Done(const BrowserView& v);
// The name proposed for the drive.
std::string DefaultLabel(const BrowserView& v);
// The rclone connection string of the folder shown: Remote, ":", Root and
// rc_path joined.
std::string RcRemotePath(const config::Account& a, std::string_view rc_path);

// Next of the step shown: 0 when the chosen account exists, 1 when the
// Folder step is done, 2 when it is done and the name is not blank.
bool NextEnabled(int step, bool account_exists, bool step1_done, std::string_view label_text);

// Text trimmed of white space at both ends.
std::string TrimSpace(std::string_view text);

// ---- The record ----

// The drive of a Microsoft account: backend "graph", read-only, the library's
// ID, "<site> › <library>" as its source and the folder inside the library.
config::Profile NewGraphDrive(std::string label, const std::string& account_id, const std::string& drive_id,
                              const std::string& site_name, const std::string& library_name, const std::string& path,
                              std::string icon, std::string colour);
// The drive of a Google Drive or S3 account: backend "rclone", writable, the
// account's remote, its name as the source, Root joined with rc_path.
config::Profile NewRcloneDrive(std::string label, const config::Account& a, std::string_view rc_path, std::string icon,
                               std::string colour);

// ---- Microsoft site kinds ----

inline constexpr std::string_view kKindTeams = "teams";
inline constexpr std::string_view kKindSharePoint = "sharepoint";
inline constexpr std::string_view kKindOneDrive = "onedrive";
inline constexpr std::string_view kKindNoAccess = "noaccess";
// The user's own OneDrive, shown as a site of its own.
inline constexpr std::string_view kMySiteID = "me";
inline constexpr std::string_view kMySiteName = "My OneDrive";

// What the classification asks of the service.
struct SiteLister {
  // The IDs of a site's document libraries in the service's order.
  std::function<Result<std::vector<std::string>>(const std::string& site_id)> libraries;
  // The names of the top-level folders of a library.
  std::function<Result<std::vector<std::string>>(const std::string& drive_id)> top_folders;
  // The HTTP status of a service failure, 0 for any other failure.
  std::function<int(const Error&)> status;
};

// "noaccess" when the libraries are refused with 401 or 403, "" on any other
// failure; otherwise "teams" when the first library has a top-level folder
// named exactly "General", else "sharepoint".
std::string ClassifySite(const SiteLister& lister, const std::string& site_id);

// Classifies every site but "me", at most `slots` at a time, handing each
// kind to `hand` as it is known (from the worker that found it, before the
// worker takes another site). Returns when every site is done.
void ClassifySites(const SiteLister& lister, const std::vector<std::string>& site_ids,
                   const std::function<void(const std::string& site_id, const std::string& kind)>& hand, int slots = 4);

// ---- Listing requests ----

// What a browser's listing was asked for. The browser keeps the token of its
// latest request; an answer whose token is not that one (another account,
// site, library or path, or an older request for the same) is dropped.
struct ListingToken {
  std::string account;
  std::string site;
  std::string library;
  std::string path;
  uint64_t generation = 0;
  bool operator==(const ListingToken&) const = default;
};

// ---- Generations ----

// A counter of listings: each new listing (and each reset) takes the next
// value, and a result is applied only while its value is still the latest.
class Generation {
 public:
  uint64_t Next() { return ++value_; }
  bool Current(uint64_t g) const { return g == value_; }
  uint64_t Value() const { return value_; }

 private:
  uint64_t value_ = 0;
};

}  // namespace nimbrel::ui::model
