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

// The Material icon glyph (UTF-8) of a name: "help", "storage", "add",
// "account", "settings", "login", "cloud", "folder", "error", "close",
// "check", "open_in_new", "chevron_right", "arrow_back", "info", "warning",
// "description", "lock", "visibility", "visibility_off", "expand_more",
// "refresh", "wifi", "folder_open", "arrow_upward", "key", "dns". Unknown
// names give empty text.
std::string_view Icon(std::string_view name);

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
bool Button(std::string_view text, std::string_view icon = {}, Importance imp = Importance::kMedium,
            float width = 0, bool enabled = true);
// A full-width sidebar button: icon and text at the leading edge.
bool NavButton(std::string_view text, std::string_view icon, Importance imp);
// Single-line entries; true when the text changed. Enter in an entry sets
// *submitted when given.
bool Entry(std::string_view id, std::string* value, std::string_view hint = {}, float width = -1,
           bool* submitted = nullptr);
bool PasswordEntry(std::string_view id, std::string* value, std::string_view hint = {}, float width = -1,
                   bool* submitted = nullptr);
// A drop-down select; true when the choice changed.
bool Select(std::string_view id, const std::vector<std::string>& options, int* index, float width = -1);
// A form row: a label above the control that `control` draws, and a muted
// hint under it.
void FormRow(std::string_view label, std::string_view hint, const std::function<void()>& control);
// A link that opens `url` in the browser.
void Hyperlink(std::string_view text, const std::string& url);
// A list of rows with one selection; true when the selection changed.
// `height` 0 fits every row.
bool List(std::string_view id, const std::vector<std::string>& rows, int* selected, float height = 0,
          const std::vector<std::string>& icons = {});
// The on/off switch.
void Switch(std::string_view id, model::Toggle& toggle);
// A bar that runs back and forth while the length of a task is unknown.
void EndlessProgress(float width = -1);
void Separator();
void VSpace(float units);

// ---- Pictures ----

// An RGBA picture (straight alpha) uploaded once per key and drawn at
// `size` units. The key names the picture's content: a new key uploads again.
void Picture(const std::string& key, int width, int height, const unsigned char* straight_rgba, float size);

// ---- Canvas ----

void FillRoundRect(const ImVec2& min, const ImVec2& max, float radius, Colour fill, Colour stroke = {0, 0, 0, 0},
                   float stroke_width = 0);
void FillCircle(const ImVec2& centre, float radius, Colour fill, Colour stroke = {0, 0, 0, 0},
                float stroke_width = 0);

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
