// Sidebar entries as GTK bookmarks (read by Files, Nemo, Thunar and Caja),
// with our own list of the lines we added so that only those are removed.
#include <nlohmann/json.hpp>

#include <mutex>

#include "base/files.h"
#include "base/paths.h"
#include "base/unicode.h"
#include "shell/internal_linux.h"
#include "shell/shell.h"

namespace nimbrel::shell {
namespace {

// Unlike registry keys, which are per label, every entry shares the two files:
// drives that start or stop together must not lose each other's edits.
std::recursive_mutex g_files_mu;

struct Entry {
  std::string label;
  std::string target;
  std::string line;  // the bookmark line as written, found again by it
};

Result<std::vector<Entry>> loadList() {
  std::filesystem::path file = sidebarListFile();
  NIMBREL_ASSIGN_OR_RETURN(auto text, ReadFileIfExists(file));
  std::vector<Entry> entries;
  if (!text) return entries;
  try {
    const nlohmann::json doc = nlohmann::json::parse(*text);
    for (const auto& e : doc.at("entries")) {
      entries.push_back(
          {e.at("label").get<std::string>(), e.at("target").get<std::string>(), e.at("line").get<std::string>()});
    }
  } catch (const nlohmann::json::exception&) {
    return Fail("read " + PathText(file) + ": not a list of sidebar entries");
  }
  return entries;
}

Status saveList(const std::vector<Entry>& entries) {
  nlohmann::json list = nlohmann::json::array();
  for (const Entry& e : entries) list.push_back({{"label", e.label}, {"target", e.target}, {"line", e.line}});
  // Labels are the user's text; invalid UTF-8 is stored replaced rather
  // than refused.
  std::string text = nlohmann::json{{"entries", list}}.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
  return writeFileAtomic(sidebarListFile(), text + "\n", 0600);
}

// Labels name the same entry regardless of letter case.
bool sameLabel(std::string_view a, std::string_view b) { return ToLower(a) == ToLower(b); }

// Rewrites the bookmarks file without the lines equal to any of `drop` and,
// when `add` is not empty, with it as the last line. Every other line keeps
// its bytes, line end included.
Status editBookmarks(const std::vector<std::string>& drop, const std::string& add) {
  std::filesystem::path file = bookmarksFile();
  NIMBREL_ASSIGN_OR_RETURN(auto text, ReadFileIfExists(file));
  std::string in = text.value_or("");
  std::string out;
  bool changed = false;
  bool has_add = false;
  for (size_t at = 0; at < in.size();) {
    size_t nl = in.find('\n', at);
    size_t end = nl == std::string::npos ? in.size() : nl + 1;
    std::string_view whole(in.data() + at, end - at);
    std::string_view line = whole;
    if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    at = end;
    bool dropped = false;
    for (const std::string& d : drop) {
      if (line == d && line != add) dropped = true;
    }
    if (dropped) {
      changed = true;
      continue;
    }
    if (!add.empty() && line == add) has_add = true;
    out += whole;
  }
  if (!add.empty() && !has_add) {
    if (!out.empty() && out.back() != '\n') out += '\n';
    out += add + "\n";
    changed = true;
  }
  if (!changed) return Ok();
  return writeFileAtomic(file, out, 0644);
}

}  // namespace

Status AddSidebarEntry(std::string_view label, const std::filesystem::path& target, const std::filesystem::path&) {
  std::lock_guard lock(g_files_mu);
  // GTK bookmarks carry no icon of their own; the file manager shows the
  // folder's.
  if (label.empty()) return Fail("a sidebar entry needs a label");
  if (!target.is_absolute()) return Fail("sidebar entry target " + PathText(target) + " is not an absolute folder");
  NIMBREL_ASSIGN_OR_RETURN(std::vector<Entry> list, loadList());
  Entry entry{std::string(label), PathText(target), bookmarkLine(label, target)};
  std::vector<std::string> drop;
  bool found = false;
  for (Entry& e : list) {
    if (!sameLabel(e.label, label)) continue;
    drop.push_back(e.line);
    e = entry;
    found = true;
  }
  if (!found) list.push_back(entry);
  // The list first: a line is never in the bookmarks without our record of it.
  NIMBREL_RETURN_IF_ERROR(saveList(list));
  return editBookmarks(drop, entry.line);
}

Status RemoveSidebarEntry(std::string_view label) {
  std::lock_guard lock(g_files_mu);
  NIMBREL_ASSIGN_OR_RETURN(std::vector<Entry> list, loadList());
  std::vector<std::string> drop;
  std::vector<Entry> keep;
  for (Entry& e : list) {
    if (sameLabel(e.label, label)) {
      drop.push_back(e.line);
    } else {
      keep.push_back(std::move(e));
    }
  }
  if (drop.empty()) return Ok();
  // The record goes only once its line has: a failed removal can be retried.
  NIMBREL_RETURN_IF_ERROR(editBookmarks(drop, ""));
  return saveList(keep);
}

std::vector<std::string> SidebarEntries() {
  std::lock_guard lock(g_files_mu);
  std::vector<std::string> labels;
  auto list = loadList();
  if (!list) return labels;
  for (const Entry& e : *list) labels.push_back(e.label);
  return labels;
}

Status RemoveAllSidebarEntries() {
  std::lock_guard lock(g_files_mu);
  Status first = Ok();
  auto list = loadList();
  if (!list) first = Fail(list.error());
  for (const std::string& label : SidebarEntries()) {
    Status s = RemoveSidebarEntry(label);
    if (first && !s) first = std::move(s);
  }
  // The list goes when nothing it records is left behind (an unreadable one
  // stays for a look).
  if (list && (first || SidebarEntries().empty())) (void)removeFile(sidebarListFile());
  return first;
}

}  // namespace nimbrel::shell
