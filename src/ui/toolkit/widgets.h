// Widgets as small functions, drawn in the theme of the current application.
// Each call draws one widget at the layout cursor for this frame; functions
// that the user can act on return true on the frame of the action.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "ui/model/nav.h"
#include "ui/model/theme.h"
#include "ui/model/toggle.h"

struct ImVec2;

namespace nimbrel::ui::tk {

using model::Colour;
using model::Importance;

// ---- Theme access ----

const model::Palette& Pal();
// A size in units turned into pixels at the monitor's scale.
float U(float units);

// Text styles: size, weight, colour.
enum class Size { kCaption, kBody, kSubHeading, kHeading };
struct TextStyle {
  Size size = Size::kBody;
  bool bold = false;
  bool muted = false;
  const Colour* colour = nullptr;  // overrides muted/foreground
};
inline constexpr TextStyle kBody{};
inline constexpr TextStyle kBold{Size::kBody, true};
inline constexpr TextStyle kCaption{Size::kCaption, false, true};
inline constexpr TextStyle kSubHeading{Size::kSubHeading, true};
inline constexpr TextStyle kHeading{Size::kHeading, true};

// The Material icon glyph (UTF-8) of a name (IconNames lists them; the
// pages' words "sign-in", "sign-out", "forward", "back", "open-folder",
// "confirm", "cancel" are names too). An empty name gives empty text; an
// unknown one stops debug builds (a typing error in a page) and gives the
// help glyph otherwise.
std::string_view Icon(std::string_view name);
const std::vector<std::string_view>& IconNames();

// ---- Text ----

void Label(std::string_view text, TextStyle style = kBody);
// A label that wraps at word boundaries within the available width.
void WrappedLabel(std::string_view text, TextStyle style = kBody);

// Rich text: segments of their own style that wrap together at word
// boundaries.
struct Segment {
  std::string text;
  TextStyle style;
};
struct RichText {
  std::vector<Segment> segments;
};
void DrawRichText(const RichText& rt, float width = 0);
// Replaces the text of a one-segment rich text (its first segment).
void SetText(RichText& rt, std::string text);

// ---- Controls ----

// A button with an optional icon; `width` 0 fits the content, -1 fills.
bool Button(std::string_view text, std::string_view icon = {}, Importance imp = Importance::kMedium, float width = 0,
            bool enabled = true);
// A full-width sidebar button: icon and text at the leading edge.
bool NavButton(std::string_view text, std::string_view icon, Importance imp);
// Single-line entries; true when the text changed. Enter in an entry sets
// *submitted when given.
// A disabled entry shows its text greyed and takes no input.
bool Entry(std::string_view id, std::string* value, std::string_view hint = {}, float width = -1,
           bool* submitted = nullptr, bool enabled = true);
bool PasswordEntry(std::string_view id, std::string* value, std::string_view hint = {}, float width = -1,
                   bool* submitted = nullptr, bool enabled = true);
// A drop-down select; true when the choice changed. With nothing chosen
// (*index -1) it shows `placeholder` in the muted colour ("Document
// library"). A disabled select does not open.
bool Select(std::string_view id, const std::vector<std::string>& options, int* index, float width = -1,
            std::string_view placeholder = {}, bool enabled = true);
// A form row: a label above the control that `control` draws, and a muted
// hint under it.
void FormRow(std::string_view label, std::string_view hint, const std::function<void()>& control);
// A link that opens `url` in the browser.
void Hyperlink(std::string_view text, const std::string& url);
// A list of rows with one selection; true when the selection changed.
// `height` 0 fits every row.
bool List(std::string_view id, const std::vector<std::string>& rows, int* selected, float height = 0,
          const std::vector<std::string>& icons = {});

// A row of a long list: an icon, the main text, a muted second text and a
// site badge ("teams", "sharepoint", "onedrive", "noaccess"); all but the
// text may be empty. Texts that do not fit end in "…".
struct ListRow {
  std::string_view icon;
  std::string_view text;
  std::string_view detail;
  std::string_view badge;
};
enum class ListAction {
  kNone,
  kSelected,  // the selection moved (click, arrow keys, Home/End, Page Up/Down)
  kOpened,    // double-click or Enter on the selected row
};
struct ListOptions {
  float height = 300;      // units
  bool two_lines = false;  // rows tall enough for the second text under the main one
  std::string_view empty;  // drawn when there are no rows
};
// A list of `count` rows for thousands of rows: only the rows in sight are
// asked for (`row(i)`) and drawn. The selection is *selected (-1 for none).
ListAction ListView(std::string_view id, int count, const std::function<ListRow(int)>& row, int* selected,
                    const ListOptions& options = {});

// Two panes side by side, `height` units tall (0: the rest of the space),
// divided at *ratio of the width; dragging the divider changes *ratio.
void SplitPane(std::string_view id, float* ratio, float height, const std::function<void()>& leading,
               const std::function<void()>& trailing);
// The on/off switch.
void Switch(std::string_view id, model::Toggle& toggle);
// A bar that runs back and forth while the length of a task is unknown.
void EndlessProgress(float width = -1);
// A bar filled to `fraction` (0 to 1) with the percentage beside it.
void ProgressBar(double fraction, float width = -1);
// A one-line label cut with "…" to the width available (or `width` units).
void FitLabel(std::string_view text, TextStyle style = kBody, float width = -1);
void Separator();
void VSpace(float units);

// ---- Pictures ----

// An RGBA picture (straight alpha) uploaded once per key and drawn at
// `size` units. The key names the picture's content: a new key uploads again.
// A texture not drawn for a while is released by itself; ForgetPictures
// releases at once every picture whose key starts with `prefix` (a changed
// drive picture). Any thread; the release happens on the UI thread.
void Picture(const std::string& key, int width, int height, const unsigned char* straight_rgba, float size);
void ForgetPictures(std::string_view prefix);
// The number of pictures uploaded now (tests).
size_t PicturesHeld();

// ---- Canvas ----

void FillRoundRect(const ImVec2& min, const ImVec2& max, float radius, Colour fill, Colour stroke = {0, 0, 0, 0},
                   float stroke_width = 0);
void FillCircle(const ImVec2& centre, float radius, Colour fill, Colour stroke = {0, 0, 0, 0}, float stroke_width = 0);

// ---- The application's components ----

// The content on a rounded card as wide as the space available.
void Card(const std::function<void()>& content);
// A page's title block: the title in bold at heading size, the subtitle
// muted at caption size.
void PageHeader(std::string_view title, std::string_view subtitle);
// A page: the fixed header, a vertically scrolling body, an optional fixed
// footer.
void Page(const std::function<void()>& header, const std::function<void()>& body,
          const std::function<void()>& footer = {});
// A round avatar of `size` units with the name's initials.
void Avatar(std::string_view name, float size);
// A settings row: title and muted description, the switch at the right.
void ToggleRow(std::string_view title, std::string_view description, std::string_view id, model::Toggle& toggle);
// A numbered wizard step marker in `circle` colour.
void StepPill(int number, std::string_view name, Colour circle, bool current);
void StepGap(Colour colour);
// The round badge of a Microsoft site's kind, and the badge with a caption.
void SiteBadge(std::string_view kind);
void LegendItem(std::string_view kind, std::string_view label);
// A numbered circle in the accent colour (the welcome page's steps).
void NumberCircle(int number, float size);

}  // namespace nimbrel::ui::tk
