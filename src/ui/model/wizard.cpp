/*
 * Holds the add-drive wizard's decisions as free functions over plain values. These cover kind
 * names, cleaned slash paths, when the Folder step and Next are done, the proposed label and the
 * Profile records the wizard creates. SlashJoin serves both RcRemotePath and NewRcloneDrive, so
 * the location shown matches the stored Path. ClassifySite asks a SiteLister about a site's
 * libraries and the first library's top folders. ClassifySites runs it on a small pool of threads
 * and calls hand from those threads.
 */
#include "ui/model/wizard.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>

#include "icons/icons.h"

namespace nimbrel::ui::model {

std::string AccountKindName(std::string_view kind) {
  if (kind.empty() || kind == "microsoft") return "Microsoft 365";
  if (kind == "google") return "Google Drive";
  if (kind == "s3") return "S3 storage";
  // Any other kind is shown as given.
  return std::string(kind);
}

std::string AccountDetail(const config::Account& a) {
  return AccountKindName(a.KindOf()) + " \xC2\xB7 " + a.Subtitle();
}

const std::vector<std::string>& IconNames() {
  // Built once on first use; the returned reference stays valid for the whole run.
  static const std::vector<std::string> names{"drive", "cloud", "folder"};
  return names;
}

std::vector<std::string> ColourNames() {
  std::vector<std::string> names;
  // Only the names are taken; sorting gives a fixed byte order whatever order Colours() yields.
  for (const auto& [name, colour] : icons::Colours()) names.push_back(name);
  std::sort(names.begin(), names.end());
  return names;
}

std::string SlashJoin(std::string_view a, std::string_view b) {
  std::string joined;
  // Empty parts are skipped, so joining an empty a with "x" gives "x" with no leading slash.
  for (std::string_view part : {a, b}) {
    if (part.empty()) continue;
    if (!joined.empty()) joined += '/';
    joined += part;
  }
  if (joined.empty()) return "";
  // Whether the result keeps a leading slash is settled before cleaning.
  const bool rooted = joined.front() == '/';
  std::vector<std::string_view> kept;
  std::string_view rest = joined;
  while (!rest.empty()) {
    const size_t slash = rest.find('/');
    const std::string_view elem = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash + 1);
    if (elem.empty() || elem == ".") continue;
    // ".." drops the element before it, or nothing at the start, so "a/../../b" gives "b".
    if (elem == "..") {
      if (!kept.empty()) kept.pop_back();
      continue;
    }
    kept.push_back(elem);
  }
  // A rooted path cleaned down to nothing is "/": "/a/.." gives "/".
  std::string out = rooted ? "/" : "";
  for (size_t i = 0; i < kept.size(); ++i) {
    if (i) out += '/';
    out += kept[i];
  }
  return out == "/" && !rooted ? "" : out;
}

std::string SlashParent(std::string_view p) {
  const size_t slash = p.rfind('/');
  // "/a" also gives "", since nothing comes before its only slash.
  return slash == std::string_view::npos ? "" : std::string(p.substr(0, slash));
}

std::string SlashBase(std::string_view p) {
  const size_t slash = p.rfind('/');
  // A trailing slash gives "": nothing follows the slash in "a/".
  return std::string(slash == std::string_view::npos ? p : p.substr(slash + 1));
}

bool Step1Done(const BrowserView& v) {
  const std::string kind = v.account.KindOf();
  // Microsoft needs only a chosen library; the other kinds need an rclone listing first.
  if (kind == "microsoft") return v.has_library;
  if (!v.rc_ready) return false;
  // S3 without a Root needs a path, the bucket, before the step is done.
  if (kind == "s3" && v.account.Root.empty()) return !v.rc_path.empty();
  return true;
}

std::string DefaultLabel(const BrowserView& v) {
  const std::string kind = v.account.KindOf();
  if (kind == "microsoft") {
    if (!v.cur_path.empty()) return SlashBase(v.cur_path);
    return v.site_name.value_or("");
  }
  // The name comes from the last element of the browsed path, then Root, then the Google name,
  // then the account's name.
  if (!v.rc_path.empty()) return SlashBase(v.rc_path);
  if (!v.account.Root.empty()) return v.account.Root;
  if (kind == "google") return "Google Drive";
  return v.account.Name;
}

std::string RcRemotePath(const config::Account& a, std::string_view rc_path) {
  // Root and rc_path go through SlashJoin: "bucket" with "a/../b" gives Remote + ":bucket/b".
  return a.Remote + ":" + SlashJoin(a.Root, rc_path);
}

std::string TrimSpace(std::string_view text) {
  constexpr std::string_view kSpace = " \t\r\n\v\f";
  const size_t first = text.find_first_not_of(kSpace);
  // Text of white space only gives "".
  if (first == std::string_view::npos) return "";
  const size_t last = text.find_last_not_of(kSpace);
  return std::string(text.substr(first, last - first + 1));
}

bool NextEnabled(int step, bool account_exists, bool step1_done, std::string_view label_text) {
  switch (step) {
    case 0:
      return account_exists;
    case 1:
      return step1_done;
    case 2:
      // Blanks alone keep Next disabled on the naming step.
      return step1_done && !TrimSpace(label_text).empty();
    default:
      // Steps past 2 have no Next.
      return false;
  }
}

config::Profile NewGraphDrive(std::string label, const std::string& account_id, const std::string& drive_id,
                              const std::string& site_name, const std::string& library_name, const std::string& path,
                              std::string icon, std::string colour) {
  config::Profile p;
  p.Label = std::move(label);
  p.Backend = "graph";
  p.Account = account_id;
  p.DriveID = drive_id;
  p.Source = site_name + " \xE2\x80\xBA " + library_name;
  p.Path = path;
  p.Icon = std::move(icon);
  p.Colour = std::move(colour);
  // Graph drives are read-only, while rclone drives are writable; both mount automatically.
  p.ReadOnly = true;
  p.AutoMount = true;
  p.ManualRemount = false;
  return p;
}

config::Profile NewRcloneDrive(std::string label, const config::Account& a, std::string_view rc_path, std::string icon,
                               std::string colour) {
  config::Profile p;
  p.Label = std::move(label);
  p.Backend = "rclone";
  p.Account = a.ID;
  p.Remote = a.Remote;
  p.Source = a.Name;
  // Cleaned the same way as in RcRemotePath, so the stored folder is the one the browser showed.
  p.Path = SlashJoin(a.Root, rc_path);
  p.Icon = std::move(icon);
  p.Colour = std::move(colour);
  p.ReadOnly = false;
  p.AutoMount = true;
  p.ManualRemount = false;
  return p;
}

std::string ClassifySite(const SiteLister& lister, const std::string& site_id) {
  auto libraries = lister.libraries(site_id);
  if (!libraries) {
    const int status = lister.status(libraries.error());
    // Only 401 and 403 mark the site as refused; any other failure leaves it unclassified with "".
    return status == 401 || status == 403 ? std::string(kKindNoAccess) : "";
  }
  // A site without libraries counts as plain SharePoint.
  if (libraries->empty()) return std::string(kKindSharePoint);
  auto folders = lister.top_folders(libraries->front());
  // Only the first library is looked at, for an exact "General"; a failed folder listing falls
  // through to SharePoint.
  if (folders && std::find(folders->begin(), folders->end(), "General") != folders->end()) {
    return std::string(kKindTeams);
  }
  return std::string(kKindSharePoint);
}

void ClassifySites(const SiteLister& lister, const std::vector<std::string>& site_ids,
                   const std::function<void(const std::string& site_id, const std::string& kind)>& hand, int slots) {
  std::vector<std::string> todo;
  for (const std::string& id : site_ids) {
    // The user's own OneDrive is never classified here.
    if (id != kMySiteID) todo.push_back(id);
  }
  if (todo.empty()) return;
  // A few workers take the sites one after another: the same bound as one
  // worker per site waiting for a slot, without a thread for every site.
  std::atomic<size_t> next{0};
  auto work = [&] {
    // fetch_add gives each index to exactly one thread, and a thread stops at its first index past
    // the end. hand may therefore run on several threads at once.
    for (size_t i = next.fetch_add(1); i < todo.size(); i = next.fetch_add(1)) {
      hand(todo[i], ClassifySite(lister, todo[i]));
    }
  };
  // A slots below 1 counts as 1, and there are never more workers than sites: 2 sites with 4 slots
  // use 2.
  const size_t n = std::min<size_t>(static_cast<size_t>(std::max(slots, 1)), todo.size());
  std::vector<std::thread> workers;
  // The calling thread is one of the n workers, so only n - 1 threads start, and the joins make
  // the call return after every site is handed.
  for (size_t i = 1; i < n; ++i) workers.emplace_back(work);
  work();
  for (std::thread& t : workers) t.join();
}

}  // namespace nimbrel::ui::model
