#include <algorithm>
#include <chrono>

#include "rclone/internal.h"
#include "rclone/json_util.h"
#include "rclone/rclone.h"

namespace nimbrel::rclone {

namespace {

using namespace std::chrono_literals;

// Lower case for ordering names: ASCII, Latin-1, Latin Extended-A, Greek and
// Cyrillic capitals; other characters stay as they are.
std::u32string lowerKey(std::string_view s) {
  std::u32string out;
  for (size_t i = 0; i < s.size();) {
    auto b = static_cast<unsigned char>(s[i]);
    uint32_t r = b;
    size_t n = 1;
    if (b >= 0xC0 && b < 0xE0 && i + 1 < s.size()) {
      r = ((b & 0x1F) << 6) | (static_cast<unsigned char>(s[i + 1]) & 0x3F);
      n = 2;
    } else if (b >= 0xE0 && b < 0xF0 && i + 2 < s.size()) {
      r = ((b & 0x0F) << 12) | ((static_cast<unsigned char>(s[i + 1]) & 0x3F) << 6) |
          (static_cast<unsigned char>(s[i + 2]) & 0x3F);
      n = 3;
    } else if (b >= 0xF0 && i + 3 < s.size()) {
      r = ((b & 0x07) << 18) | ((static_cast<unsigned char>(s[i + 1]) & 0x3F) << 12) |
          ((static_cast<unsigned char>(s[i + 2]) & 0x3F) << 6) | (static_cast<unsigned char>(s[i + 3]) & 0x3F);
      n = 4;
    }
    i += n;
    if (r >= 'A' && r <= 'Z') {
      r += 0x20;
    } else if (r >= 0xC0 && r <= 0xDE && r != 0xD7) {
      r += 0x20;
    } else if (r >= 0x100 && r <= 0x17F && r != 0x130 && r != 0x131 && r != 0x138 && r != 0x149 && r != 0x17F) {
      // Pairs of capital and small letter; the runs starting at U+0139 and
      // U+0179 have the capital at the odd code point.
      bool odd_capital = (r >= 0x139 && r <= 0x148) || (r >= 0x179 && r <= 0x17E);
      if ((r % 2 == 1) == odd_capital) r += 1;
    } else if (r >= 0x391 && r <= 0x3AB && r != 0x3A2) {
      r += 0x20;
    } else if (r >= 0x410 && r <= 0x42F) {
      r += 0x20;
    } else if (r >= 0x400 && r <= 0x40F) {
      r += 0x50;
    }
    out += static_cast<char32_t>(r);
  }
  return out;
}

Result<std::vector<Entry>> parseEntries(const std::string& text) {
  NIMBREL_ASSIGN_OR_RETURN(auto doc, parseJson(text));
  std::vector<Entry> entries;
  if (doc.is_null()) return entries;
  if (!doc.is_array()) return Fail("json: cannot unmarshal into a list of entries");
  for (const auto& item : doc) {
    Entry e;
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
  auto out = runRclone(run_ctx, {"lsjson", "--dirs-only", "--no-mimetype", "--no-modtime", remote_path});
  const std::optional<Error> ended = run_ctx.Err();
  cancel();
  if (!out) return Fail(std::move(out).error());
  if (!out->status.Success()) {
    if (ended) return Fail(Wrap(*ended, "rclone"));
    if (out->status.exited && !trimSpace(out->err).empty()) {
      return Fail(Error::Wrapped("rclone: " + Explain(out->err), ExitError(out->status)));
    }
    return Fail(Wrap(ExitError(out->status), "rclone"));
  }
  auto entries = parseEntries(out->out);
  if (!entries) return Fail(Wrap(std::move(entries).error(), "rclone lsjson"));
  std::vector<std::pair<std::u32string, Entry>> keyed;
  keyed.reserve(entries->size());
  for (auto& e : *entries) keyed.emplace_back(lowerKey(e.Name), std::move(e));
  std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<Entry> sorted;
  sorted.reserve(keyed.size());
  for (auto& [key, e] : keyed) sorted.push_back(std::move(e));
  return sorted;
}

}  // namespace nimbrel::rclone
