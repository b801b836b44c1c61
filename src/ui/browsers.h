// The folder browsers' drawing helpers: a list that draws only the rows in
// view (a library with thousands of folders stays smooth), each row an icon
// or a site badge and a text.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace nimbrel::ui {

struct BrowserRow {
  std::string_view text;
  std::string_view icon;   // a Material icon name, or empty
  std::string_view badge;  // a site kind for the badge, or empty for none
  bool has_badge = false;  // draw the badge slot (an empty kind draws an empty circle)
};

// A list of `count` rows of `height` units; `row(i)` gives row i. Only the
// rows in view are asked for and drawn. True on the frame a row is clicked,
// with *selected set to it.
bool BrowserList(std::string_view id, int count, const std::function<BrowserRow(int)>& row, int* selected,
                 float height);

// A text cut with "…" to fit `width` pixels, drawn as a label.
void CutLabel(const std::string& text, float width);

}  // namespace nimbrel::ui
