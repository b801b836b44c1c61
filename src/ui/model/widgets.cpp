/*
 * Computes widget decisions as pure functions of their arguments, with no window or shared state.
 * Ellipsize takes its text measurer from the caller, so the same search works for any font.
 */
#include "ui/model/widgets.h"

#include <algorithm>
#include <cmath>
#include <vector>

namespace nimbrel::ui::model {

int MoveSelection(int selected, int count, ListKey key, int page_rows) {
  if (count <= 0) return -1;
  const int last = count - 1;
  // A page_rows below 1 counts as 1, so PageUp and PageDown still move one row.
  const int page = std::max(1, page_rows);
  // An out-of-range selection jumps to an end instead of moving from it.
  if (selected < 0 || selected > last) {
    switch (key) {
      case ListKey::kDown:
      case ListKey::kHome:
      case ListKey::kPageDown:
        return 0;
      case ListKey::kUp:
      case ListKey::kEnd:
      case ListKey::kPageUp:
        return last;
    }
  }
  switch (key) {
    case ListKey::kUp:
      // Each move is held within 0..last: in 10 rows with a page of 4, PageDown from 8 gives
      // min(9, 12) = 9.
      return std::max(0, selected - 1);
    case ListKey::kDown:
      return std::min(last, selected + 1);
    case ListKey::kPageUp:
      return std::max(0, selected - page);
    case ListKey::kPageDown:
      return std::min(last, selected + page);
    case ListKey::kHome:
      return 0;
    case ListKey::kEnd:
      return last;
  }
  return selected;
}

namespace {

constexpr std::string_view kEllipsis = "\xE2\x80\xA6";

// The start of the UTF-8 character before byte `i`.
size_t previousStart(std::string_view text, size_t i) {
  // Steps back over continuation bytes (10xxxxxx) to the lead byte of the character.
  if (i == 0) return 0;
  --i;
  while (i > 0 && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) --i;
  return i;
}

}  // namespace

std::string Ellipsize(std::string_view text, float max_width, const std::function<float(std::string_view)>& measure) {
  if (measure(text) <= max_width) return std::string(text);
  // The longest prefix that fits with the ellipsis: measured widths grow
  // with the prefix, so a binary search over character starts finds it.
  std::vector<size_t> starts;
  for (size_t i = 0; i < text.size(); ++i) {
    // Keeps each byte that is not a continuation byte, so character k begins at starts[k].
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) starts.push_back(i);
  }
  size_t lo = 0, hi = starts.size();  // prefix of `lo` characters fits; `hi` may not
  while (lo < hi) {
    // Rounding mid up keeps the loop from stalling when hi is lo + 1. Example: 5 characters of
    // which 3 fit give mid 3, which fits (lo 3), then mid 4, which fails (hi 3), and the search
    // stops.
    const size_t mid = (lo + hi + 1) / 2;
    const size_t end = mid < starts.size() ? starts[mid] : text.size();
    std::string candidate(text.substr(0, end));
    candidate += kEllipsis;
    if (measure(candidate) <= max_width) {
      lo = mid;
    } else {
      hi = mid - 1;
    }
  }
  size_t end = lo < starts.size() ? starts[lo] : text.size();
  while (end > 0 && text[end - 1] == ' ') end = previousStart(text, end);
  std::string out(text.substr(0, end));
  out += kEllipsis;
  return out;
}

SplitSides SplitWidths(float total, float ratio, float divider, float min_side) {
  // A divider wider than total leaves a room of 0, so both sides are 0.
  const float room = std::max(0.f, total - divider);
  ratio = std::clamp(std::isnan(ratio) ? 0.5f : ratio, 0.f, 1.f);
  float leading = std::round(room * ratio);
  // The minimums apply only when both sides fit: room 300, min_side 100 and ratio 0.1 give 30,
  // raised to 100; with room 150 the rounded share is kept.
  if (room >= 2 * min_side) leading = std::clamp(leading, min_side, room - min_side);
  return {leading, room - leading};
}

std::string PercentText(double fraction) {
  if (std::isnan(fraction)) fraction = 0;
  // The 1e-9 keeps products such as 0.29 * 100 = 28.999999999999996 from flooring to 28.
  const int pct = static_cast<int>(std::floor(std::clamp(fraction, 0.0, 1.0) * 100 + 1e-9));
  return std::to_string(pct) + "%";
}

}  // namespace nimbrel::ui::model
