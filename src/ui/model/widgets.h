// Decisions of the toolkit's widgets that need no window: moving a list's
// selection with the keyboard, cutting text to a width with an ellipsis,
// dividing a split pane, the text of a progress bar.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace nimbrel::ui::model {

// Keys that move a list's selection.
enum class ListKey { kUp, kDown, kPageUp, kPageDown, kHome, kEnd };

// The row selected after `key` in a list of `count` rows of which
// `page_rows` are visible. Nothing selected (-1) starts at the first row
// (Down, Home, PageDown) or the last (Up, End, PageUp). An empty list selects
// nothing.
int MoveSelection(int selected, int count, ListKey key, int page_rows);

// The text cut so that it, with "…" added, is at most `max_width` wide as
// `measure` measures it; the whole text when it fits. Cuts fall between
// characters, never inside a UTF-8 sequence; trailing blanks before the
// ellipsis go. When not even the ellipsis fits, it is returned alone.
std::string Ellipsize(std::string_view text, float max_width, const std::function<float(std::string_view)>& measure);

// The widths of a horizontal split pane's two sides: `total` less the
// divider, split at `ratio` (held between 0 and 1), each side at least
// `min_side` wide while there is room for both.
struct SplitSides {
  float leading = 0;
  float trailing = 0;
};
SplitSides SplitWidths(float total, float ratio, float divider, float min_side);

// "42%" for 0.42: whole percent, rounded down so that 100% means done, held
// between 0% and 100%.
std::string PercentText(double fraction);

}  // namespace nimbrel::ui::model
