/*
 * Lists the folders at a location by running rclone lsjson under a 60-second limit and turning its
 * JSON array into entries. A failed run is reported in one of four ways: as a start failure, as
 * the context's end, as an exit explained from rclone's error output, or as the bare status. The
 * parsed entries are then ordered by lower-cased name.
 */
#include <algorithm>
#include <chrono>

#include "base/unicode.h"
#include "rclone/internal.h"
#include "rclone/json_util.h"
#include "rclone/rclone.h"

namespace nimbrel::rclone {

namespace {

using namespace std::chrono_literals;

Result<std::vector<Entry>> parseEntries(const std::string& text) {
  NIMBREL_ASSIGN_OR_RETURN(auto doc, parseJson(text));
  std::vector<Entry> entries;
  // A top-level null gives an empty list, not an error.
  if (doc.is_null()) return entries;
  if (!doc.is_array()) return Fail("json: cannot unmarshal into a list of entries");
  for (const auto& item : doc) {
    Entry e;
    // A null item still yields an entry with default fields, so the list keeps one entry per array
    // element.
    if (!item.is_null()) {
      if (!item.is_object()) return Fail("json: cannot unmarshal a list item into an entry");
      NIMBREL_RETURN_IF_ERROR(readString(item, "Path", e.Path));
      NIMBREL_RETURN_IF_ERROR(readString(item, "Name", e.Name));
      if (const auto* size = member(item, "Size"); size && !size->is_null()) {
        if (!size->is_number_integer()) return Fail("json: Size is not a whole number");
        e.Size = size->get<int64_t>();
      }
      if (const auto* dir = member(item, "IsDir"); dir && !dir->is_null()) {
        if (!dir->is_boolean()) return Fail("json: IsDir is not a flag");
        e.IsDir = dir->get<bool>();
      }
    }
    entries.push_back(std::move(e));
  }
  return entries;
}

}  // namespace

Result<std::vector<Entry>> ListDirs(const Context& ctx, const std::string& remote_path) {
  auto [run_ctx, cancel] = WithTimeout(ctx, 60s);
  auto out = runRclone(run_ctx, {"lsjson", "--dirs-only", "--no-mimetype", "--no-modtime", "--", remote_path});
  // The context's error is read before cancel, because after cancel it would report cancellation
  // whatever ended the run.
  const std::optional<Error> ended = run_ctx.Err();
  cancel();
  if (!out) return Fail(startError(std::move(out).error(), "rclone"));
  if (!out->status.Success()) {
    if (ended) return Fail(Wrap(*ended, "rclone"));
    // A normal nonzero exit is explained from rclone's stderr; any other unsuccessful status is
    // reported alone.
    if (out->status.exited) {
      return Fail(Error::Wrapped("rclone: " + Explain(out->err), ExitError(out->status)));
    }
    return Fail(Wrap(ExitError(out->status), "rclone"));
  }
  auto entries = parseEntries(out->out);
  if (!entries) return Fail(Wrap(std::move(entries).error(), "rclone lsjson"));
  std::vector<std::pair<std::string, Entry>> keyed;
  keyed.reserve(entries->size());
  for (auto& e : *entries) keyed.emplace_back(ToLower(e.Name), std::move(e));
  // Stable sorting keeps rclone's order among names that are equal once lower-cased, such as
  // "Docs" and "docs".
  std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<Entry> sorted;
  sorted.reserve(keyed.size());
  for (auto& [key, e] : keyed) sorted.push_back(std::move(e));
  return sorted;
}

}  // namespace nimbrel::rclone
