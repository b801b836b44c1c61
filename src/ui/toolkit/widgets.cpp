/*
 * Draws the toolkit's widgets with Dear ImGui, from plain and rich text through buttons, entries,
 * selects, lists, split panes, switches and progress bars to cached GL pictures and composite
 * pieces such as cards and pages. Every widget takes its colours from the palette of the current
 * variant and turns design units into pixels with U, which scales by the application's factor and
 * rounds. Containers push an edge onto g_right_edges around their content, so that "fill" widths
 * and text wrapping stop inside the innermost container rather than at the window's edge. Cards
 * and page footers keep the height they measured last frame in ImGui's state storage and ask for
 * more frames when it changes. Widgets report themselves through RecordWidget and RecordText so
 * that tests can find them by kind and text.
 */
#include "ui/toolkit/widgets.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <set>
#include <optional>

#include "imgui.h"
#include "ui/toolkit/gl.h"
#include "imgui_internal.h"
#include "imgui_stdlib.h"
#include "ui/model/widgets.h"
#include "ui/toolkit/internal.h"
#include "ui/toolkit/toolkit.h"

namespace nimbrel::ui::tk {

namespace {

// Indexed by the Size value, one font per size; SetFonts fills them, and a null entry makes
// FontFor fall back to ImGui's current font.
ImFont* g_regular[4] = {};
ImFont* g_bold[4] = {};

// Packs the four channels into ImGui's 32-bit colour with IM_COL32.
ImU32 col(Colour c) { return IM_COL32(c.r, c.g, c.b, c.a); }

// The layer's alpha becomes the blend weight, so a layer with alpha 51 counts for 0.2 of the
// result and the base for the rest; the result is always opaque.
Colour over(Colour base, Colour layer) {
  // `layer` (with its alpha) drawn over an opaque `base`.
  return model::Blend(base, {layer.r, layer.g, layer.b, 255}, layer.a / 255.0);
}

// With no current Application the light variant is used, so widgets can still be drawn without
// one.
Variant variant() {
  Application* app = Application::Current();
  return app ? app->CurrentVariant() : Variant::kLight;
}

// Scale 1 without an Application, so U then only rounds.
float scale() {
  Application* app = Application::Current();
  return app ? app->Scale() : 1.f;
}

// An explicit colour wins over the muted flag; otherwise muted picks the palette's muted colour
// and anything else the foreground.
Colour textColour(const TextStyle& s) {
  if (s.colour) return *s.colour;
  return s.muted ? Pal().muted : Pal().foreground;
}

// The right edge (screen x) that "fill" widths stop at: the innermost card's
// inner edge, else the window's content edge.
std::vector<float> g_right_edges;

// Takes the smaller of the two, so a pushed edge that lies past the window's content edge still
// stops at the window.
float rightEdge() {
  const float window_edge = ImGui::GetWindowPos().x + ImGui::GetWindowContentRegionMax().x;
  if (g_right_edges.empty()) return window_edge;
  return std::min(window_edge, g_right_edges.back());
}

// Never below 1 pixel, so a cursor already at or past the edge still gives a usable positive
// width.
float availWidth() { return std::max(1.f, rightEdge() - ImGui::GetCursorScreenPos().x); }

// Negative means fill to the right edge, zero means the fitted width `fit` (already in pixels),
// and a positive width is in design units; for example 120 at scale 1.5 gives 180 pixels.
float resolveWidth(float width, float fit) {
  if (width < 0) return availWidth();
  if (width == 0) return fit;
  return U(width);
}

// PushTextWrapPos takes an x relative to the window, hence the window's position is subtracted
// from the screen edge.
void pushWrapAtEdge() { ImGui::PushTextWrapPos(rightEdge() - ImGui::GetWindowPos().x); }

// Repeat is off, so holding Enter counts as one press.
bool enterOnFocused() {
  return ImGui::IsItemFocused() && ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_Enter), false);
}

// Drawn only while keyboard navigation is visible, two units outside the item, with the radius
// grown by the same gap so the corners stay parallel to the item's.
void focusRing(ImVec2 min, ImVec2 max, float radius) {
  if (ImGui::IsItemFocused() && ImGui::GetIO().NavVisible) {
    const float g = U(2);
    ImGui::GetWindowDrawList()->AddRect(ImVec2(min.x - g, min.y - g), ImVec2(max.x + g, max.y + g), col(Pal().primary),
                                        radius + g, 0, U(2));
  }
}

// An invisible button that Tab stops at, like the entries (Dear ImGui stops
// only at items marked inputable).
bool tabStopButton(const char* id, const ImVec2& size) {
  ImGui::PushItemFlag(ImGuiItemFlags_Inputable, true);
  const bool pressed = ImGui::InvisibleButton(id, size);
  ImGui::PopItemFlag();
  return pressed;
}

void handCursor() {
  if (ImGui::IsItemHovered()) ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
}

}  // namespace

// Copies the pointers; until this runs every lookup falls back to ImGui's default font.
void internal::SetFonts(ImFont* regular[4], ImFont* bold[4]) {
  for (int i = 0; i < 4; ++i) {
    g_regular[i] = regular[i];
    g_bold[i] = bold[i];
  }
}

// The Size enum value is used directly as the array index, so it must lie in 0 to 3.
ImFont* internal::FontFor(const TextStyle& style) {
  const int i = static_cast<int>(style.size);
  ImFont* f = style.bold ? g_bold[i] : g_regular[i];
  return f ? f : ImGui::GetFont();
}

// Looked up on every call, so a change of variant shows from the next widget drawn.
const model::Palette& Pal() { return model::PaletteFor(variant()); }

// Rounds to whole pixels; for example 9 units at scale 1.25 is 11.25, drawn as 11.
float U(float units) { return std::round(units * scale()); }

namespace {

// Material icon code points by name; the pages' own words for some of them
// come after the font's names.
const std::map<std::string_view, char32_t>& iconTable() {
  // Several names share a code point; being a std::map, iteration is in name order, which
  // IconNames and the glyph ranges rely on for a stable result.
  static const std::map<std::string_view, char32_t> icons = {
      {"account", 0xE853},
      {"account_circle", 0xE853},
      {"add", 0xE145},
      {"arrow_back", 0xE5C4},
      {"arrow_downward", 0xE5DB},
      {"arrow_forward", 0xE5C8},
      {"arrow_upward", 0xE5D8},
      {"business", 0xE0AF},
      {"cancel", 0xE5C9},
      {"check", 0xE5CA},
      {"chevron_right", 0xE5CC},
      {"close", 0xE5CD},
      {"cloud", 0xE2BD},
      {"cloud_done", 0xE2BF},
      {"cloud_off", 0xE2C1},
      {"computer", 0xE30A},
      {"content_copy", 0xE14D},
      {"create_new_folder", 0xE2CC},
      {"delete", 0xE872},
      {"description", 0xE873},
      {"dns", 0xE875},
      {"download", 0xE2C4},
      {"drive", 0xE1DB},
      {"edit", 0xE3C9},
      {"eject", 0xE8FB},
      {"error", 0xE000},
      {"expand_more", 0xE5CF},
      {"file", 0xE24D},
      {"folder", 0xE2C7},
      {"folder_open", 0xE2C8},
      {"group", 0xE7EF},
      {"help", 0xE887},
      {"home", 0xE88A},
      {"hourglass", 0xE88B},
      {"image", 0xE3F4},
      {"info", 0xE88E},
      {"key", 0xE73C},
      {"language", 0xE894},
      {"laptop", 0xE31E},
      {"link", 0xE157},
      {"lock", 0xE897},
      {"login", 0xEA77},
      {"logout", 0xE9BA},
      {"more_vert", 0xE5D4},
      {"open_in_new", 0xE89E},
      {"palette", 0xE40A},
      {"person", 0xE7FD},
      {"play_arrow", 0xE037},
      {"power", 0xE8AC},
      {"public", 0xE80B},
      {"refresh", 0xE5D5},
      {"schedule", 0xE8B5},
      {"sd_storage", 0xE1C2},
      {"search", 0xE8B6},
      {"settings", 0xE8B8},
      {"stop", 0xE047},
      {"storage", 0xE1DB},
      {"sync", 0xE627},
      {"upload", 0xE2C6},
      {"visibility", 0xE8F4},
      {"visibility_off", 0xE8F5},
      {"warning", 0xE002},
      {"wifi", 0xE63E},
      {"wifi_off", 0xE648},
      // The pages' words.
      {"sign-in", 0xEA77},
      {"sign-out", 0xE9BA},
      {"forward", 0xE5C8},
      {"back", 0xE5C4},
      {"open-folder", 0xE2C8},
      {"confirm", 0xE5CA},
      {"information", 0xE88E},
      {"back-arrow", 0xE5C4},
      {"forward-arrow", 0xE5C8},
  };
  return icons;
}

// The three-byte UTF-8 form, which holds code points from 0x800 to 0xFFFF; every code point in the
// table lies in that range.
std::string utf8(char32_t c) {
  std::string out;
  out += static_cast<char>(0xE0 | (c >> 12));
  out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
  out += static_cast<char>(0x80 | (c & 0x3F));
  return out;
}

}  // namespace

// The set removes code points that several names share, and each is emitted as a one-glyph range
// (start equal to end), in the zero-terminated pair format that ImGui's font loader reads.
const std::vector<unsigned short>& internal::IconGlyphRanges() {
  // One range per icon in use: the atlas holds these few dozen glyphs, not
  // the two thousand of the icon font.
  static const std::vector<unsigned short> ranges = [] {
    std::set<char32_t> cps;
    for (const auto& [name, cp] : iconTable()) cps.insert(cp);
    std::vector<unsigned short> out;
    for (char32_t cp : cps) {
      // Every code point in the table fits in 16 bits, so the cast keeps it whole.
      out.push_back(static_cast<unsigned short>(cp));
      out.push_back(static_cast<unsigned short>(cp));
    }
    // ImGui's glyph-range lists end at a zero; the static vector keeps the data alive as long as
    // the font atlas may read it.
    out.push_back(0);
    return out;
  }();
  return ranges;
}

const std::vector<std::string_view>& IconNames() {
  // Built once from the table, so the names come out sorted and include both the font's names and
  // the pages' words.
  static const std::vector<std::string_view> names = [] {
    std::vector<std::string_view> out;
    for (const auto& [name, cp] : iconTable()) out.push_back(name);
    return out;
  }();
  return names;
}

// An empty name gives an empty view, which draws nothing; a known name gives the UTF-8 text of its
// glyph.
std::string_view Icon(std::string_view name) {
  if (name.empty()) return {};
  // The glyphs' UTF-8 texts live as long as the program.
  static const std::map<std::string_view, std::string> glyphs = [] {
    std::map<std::string_view, std::string> out;
    for (const auto& [n, cp] : iconTable()) out.emplace(n, utf8(cp));
    return out;
  }();
  // The map is keyed by string_view pointing into the table's literals, so lookups need no
  // allocation.
  auto it = glyphs.find(name);
  if (it != glyphs.end()) return it->second;
#ifndef NDEBUG
  // Debug builds stop at an unknown name so that it shows up at once; release builds draw the
  // "help" glyph instead.
  std::fprintf(stderr, "unknown icon name \"%.*s\"\n", static_cast<int>(name.size()), name.data());
  std::abort();
#else
  return glyphs.at("help");
#endif
}

// ---- Text ----

void Label(std::string_view text, TextStyle style) {
  // Font and colour are pushed and popped in reverse order, leaving ImGui's stacks as they were.
  ImGui::PushFont(internal::FontFor(style));
  ImGui::PushStyleColor(ImGuiCol_Text, col(textColour(style)));
  ImGui::TextUnformatted(text.data(), text.data() + text.size());
  ImGui::PopStyleColor();
  ImGui::PopFont();
  // Recorded after drawing so tests can find the label by its text.
  RecordText(text);
}

void WrappedLabel(std::string_view text, TextStyle style) {
  ImGui::PushFont(internal::FontFor(style));
  ImGui::PushStyleColor(ImGuiCol_Text, col(textColour(style)));
  // Wraps at the innermost container's edge rather than the window's.
  pushWrapAtEdge();
  ImGui::TextUnformatted(text.data(), text.data() + text.size());
  ImGui::PopTextWrapPos();
  ImGui::PopStyleColor();
  ImGui::PopFont();
  RecordText(text);
}

// Lays out words by hand with the draw list instead of ImGui items, then reserves the space used
// with one Dummy; x and y carry across segments, so a segment continues on the line where the
// previous one ended.
void DrawRichText(const RichText& rt, float width) {
  // A positive width is in design units; zero or negative fills to the right edge.
  const float max_w = width > 0 ? U(width) : availWidth();
  const ImVec2 origin = ImGui::GetCursorScreenPos();
  ImDrawList* dl = ImGui::GetWindowDrawList();
  float x = 0, y = 0, line_h = 0, widest = 0;
  for (const Segment& seg : rt.segments) {
    RecordText(seg.text);
    ImFont* font = internal::FontFor(seg.style);
    const float size = font->FontSize;
    const ImU32 c = col(textColour(seg.style));
    // Line height is 1.35 times the font size and only grows, taking the tallest font seen so far
    // for every line that follows.
    line_h = std::max(line_h, size * 1.35f);
    // Words with the blanks that follow them; a word that does not fit on
    // the rest of the line starts a new one.
    size_t i = 0;
    const std::string& t = seg.text;
    while (i < t.size()) {
      // An explicit newline starts a new line even inside a segment.
      if (t[i] == '\n') {
        x = 0;
        y += line_h;
        ++i;
        continue;
      }
      // A word is a run of non-blanks plus the blanks after it; for example "ab  cd" gives "ab  "
      // and then "cd".
      size_t end = i;
      while (end < t.size() && t[end] != ' ' && t[end] != '\n') ++end;
      while (end < t.size() && t[end] == ' ') ++end;
      const char* b = t.data() + i;
      const char* e = t.data() + end;
      // Only the trimmed width decides wrapping, so trailing blanks may run past max_w without
      // moving the word to a new line.
      const char* e_trim = e;
      while (e_trim > b && e_trim[-1] == ' ') --e_trim;
      const float word_w = font->CalcTextSizeA(size, FLT_MAX, 0, b, e_trim).x;
      // x > 0 keeps a word wider than the whole line on the line where it starts, so it is drawn
      // and overflows instead of wrapping forever.
      if (x > 0 && x + word_w > max_w) {
        x = 0;
        y += line_h;
      }
      // A smaller font is centred vertically within a line sized for a taller one.
      dl->AddText(font, size, ImVec2(origin.x + x, origin.y + y + (line_h - size * 1.35f) / 2), c, b, e);
      // The advance includes the trailing blanks, so the next word starts after them.
      x += font->CalcTextSizeA(size, FLT_MAX, 0, b, e).x;
      widest = std::max(widest, x);
      i = end;
    }
  }
  // The width is capped at max_w even when one long word ran past it; the height adds the last
  // line's height to its top.
  ImGui::Dummy(ImVec2(std::min(widest, max_w), y + line_h));
}

// Only the first segment's text is replaced, keeping its style and any later segments; an empty
// RichText is left as it is.
void SetText(RichText& rt, std::string text) {
  if (!rt.segments.empty()) rt.segments.front().text = std::move(text);
}

// ---- Controls ----

bool Button(std::string_view text, std::string_view icon, Importance imp, float width, bool enabled) {
  const model::Palette& p = Pal();
  // Low importance uses the regular body font; every other importance uses bold.
  ImFont* font = internal::FontFor(imp == Importance::kLow ? kBody : TextStyle{Size::kBody, true});
  const std::string_view glyph = Icon(icon);
  const float pad_x = U(16), height = U(36), gap = U(6);
  const float text_w = font->CalcTextSizeA(font->FontSize, FLT_MAX, 0, text.data(), text.data() + text.size()).x;
  const float icon_w =
      glyph.empty() ? 0 : font->CalcTextSizeA(font->FontSize, FLT_MAX, 0, glyph.data(), glyph.data() + glyph.size()).x;
  // The gap counts only when both icon and text are present; for example text 50 px, icon 16 px
  // and gap 6 px give 72, and with 16-unit padding each side the fitted width is 104 at scale 1.
  const float content_w = text_w + (glyph.empty() ? 0 : icon_w + (text.empty() ? 0 : gap));
  const float w = resolveWidth(width, content_w + 2 * pad_x);

  // The ID comes from the text, so the invisible button's state follows the label within the
  // current ID scope.
  ImGui::PushID(text.data(), text.data() + text.size());
  const ImVec2 min = ImGui::GetCursorScreenPos();
  const ImVec2 max(min.x + w, min.y + height);
  // The disabled block covers only the hit test, which reports no press or hover while disabled;
  // drawing after it uses the palette's own disabled colours.
  if (!enabled) ImGui::BeginDisabled();
  bool pressed = tabStopButton("##b", ImVec2(w, height));
  // Enter on the focused button presses it, like a click.
  pressed = pressed || (enabled && enterOnFocused());
  const bool hovered = ImGui::IsItemHovered();
  const bool held = ImGui::IsItemActive();
  if (!enabled) ImGui::EndDisabled();
  RecordWidget("button", text, text, enabled);
  if (enabled) handCursor();

  // Transparent fill and stroke mean nothing is drawn for them.
  Colour fill{0, 0, 0, 0}, fg = p.foreground, stroke{0, 0, 0, 0};
  switch (imp) {
    case Importance::kHigh:
      fill = p.primary;
      fg = p.on_primary;
      break;
    case Importance::kDanger:
      fill = p.danger;
      fg = p.on_danger;
      break;
    case Importance::kMedium:
      fill = p.button;
      stroke = p.input_stroke;
      break;
    case Importance::kLow:
      fill = {0, 0, 0, 0};
      break;
  }
  // Disabled replaces the importance colours; a low-importance button keeps no fill.
  if (!enabled) {
    fill = imp == Importance::kLow ? Colour{0, 0, 0, 0} : p.disabled;
    fg = p.disabled_text;
    stroke = {0, 0, 0, 0};
  } else if (held || hovered) {
    const Colour layer = held ? p.pressed : p.hover;
    // A transparent fill simply takes the hover or pressed colour; primary and danger fills are
    // lightened in dark mode or darkened in light mode by 9% on hover and 18% while held; medium
    // buttons get the layer composed over their fill.
    if (fill.a == 0) {
      fill = layer;
    } else if (imp == Importance::kHigh || imp == Importance::kDanger) {
      fill = model::Blend(fill, variant() == Variant::kDark ? Colour{255, 255, 255, 255} : Colour{0, 0, 0, 255},
                          held ? 0.18 : 0.09);
    } else {
      fill = over(fill, layer);
    }
  }
  ImDrawList* dl = ImGui::GetWindowDrawList();
  const float r = U(model::kButtonRadius);
  if (fill.a) dl->AddRectFilled(min, max, col(fill), r);
  if (stroke.a) dl->AddRect(min, max, col(stroke), r, 0, 1);
  // Content is centred in the button; for example width 200 and content 72 start the content 64
  // pixels in.
  float x = min.x + (w - content_w) / 2;
  const float ty = min.y + (height - font->FontSize) / 2;
  if (!glyph.empty()) {
    dl->AddText(font, font->FontSize, ImVec2(x, ty), col(fg), glyph.data(), glyph.data() + glyph.size());
    x += icon_w + gap;
  }
  dl->AddText(font, font->FontSize, ImVec2(x, ty), col(fg), text.data(), text.data() + text.size());
  focusRing(min, max, r);
  ImGui::PopID();
  RecordText(text);
  // Disabled buttons never report a press.
  return pressed && enabled;
}

// Selection is signalled by Importance::kHigh; every other importance draws as unselected, with a
// hover or pressed tint.
bool NavButton(std::string_view text, std::string_view icon, Importance imp) {
  const model::Palette& p = Pal();
  const bool selected = imp == Importance::kHigh;
  ImFont* font = internal::FontFor(selected ? kBold : kBody);
  // Always fills the available width, 40 units tall.
  const float w = availWidth(), height = U(40);
  ImGui::PushID(text.data(), text.data() + text.size());
  const ImVec2 min = ImGui::GetCursorScreenPos();
  const ImVec2 max(min.x + w, min.y + height);
  bool pressed = tabStopButton("##nav", ImVec2(w, height));
  pressed = pressed || enterOnFocused();
  RecordWidget("nav", text, text);
  const bool hovered = ImGui::IsItemHovered(), held = ImGui::IsItemActive();
  handCursor();
  ImDrawList* dl = ImGui::GetWindowDrawList();
  const float r = U(model::kSelectionRadius);
  if (selected) {
    dl->AddRectFilled(min, max, col(p.selection), r);
    // The accent bar is 3 units wide at the left edge, inset 10 units top and bottom.
    dl->AddRectFilled(ImVec2(min.x, min.y + U(10)), ImVec2(min.x + U(3), max.y - U(10)), col(p.primary), U(2));
  } else if (held || hovered) {
    dl->AddRectFilled(min, max, col(held ? p.pressed : p.hover), r);
  }
  // Selected text uses the primary colour in light mode and the normal foreground in dark mode;
  // the icon is primary either way.
  const Colour fg = selected ? (variant() == Variant::kDark ? p.foreground : p.primary) : p.foreground;
  const Colour icon_fg = selected ? p.primary : p.muted;
  const std::string_view glyph = Icon(icon);
  const float ty = min.y + (height - font->FontSize) / 2;
  float x = min.x + U(14);
  // An empty icon name draws nothing here, but the icon's space is still kept so labels line up.
  dl->AddText(font, font->FontSize, ImVec2(x, ty), col(icon_fg), glyph.data(), glyph.data() + glyph.size());
  // The icon slot is 1.3 times the font size plus 10 units wide.
  x += font->FontSize * 1.3f + U(10);
  dl->AddText(font, font->FontSize, ImVec2(x, ty), col(fg), text.data(), text.data() + text.size());
  focusRing(min, max, r);
  ImGui::PopID();
  RecordText(text);
  return pressed;
}

namespace {

// Shared by Entry and PasswordEntry, which differ only in the flags passed.
bool entry(std::string_view id, std::string* value, std::string_view hint, float width, bool* submitted,
           ImGuiInputTextFlags flags, bool enabled) {
  const model::Palette& p = Pal();
  ImGui::PushID(id.data(), id.data() + id.size());
  // Without a given width the entry is 240 units wide.
  const float w = resolveWidth(width, U(240));
  ImGui::SetNextItemWidth(w);
  ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, ImVec2(U(12), U(9)));
  ImGui::PushStyleColor(ImGuiCol_TextDisabled, col(p.muted));
  const std::string hint_text(hint);
  // Enter counts when it reaches the entry while the entry has the keyboard
  // (the entry lets go of it in the same frame).
  const bool had_keyboard = ImGui::GetActiveID() == ImGui::GetID("##e");
  // Both Enter keys count, without repeat; this and the keyboard check are read before
  // InputTextWithHint runs.
  const bool enter = ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_Enter), false) ||
                     ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_KeyPadEnter), false);
  if (!enabled) ImGui::BeginDisabled();
  const bool changed = ImGui::InputTextWithHint("##e", hint_text.c_str(), value, flags);
  if (!enabled) ImGui::EndDisabled();
  // Password fields are recorded under their own kind, and their value is never passed to
  // RecordText.
  RecordWidget((flags & ImGuiInputTextFlags_Password) ? "password" : "entry", id, hint, enabled);
  ImGui::PopStyleColor();
  ImGui::PopStyleVar();
  // While the entry is being edited it gets a 2-unit primary-coloured border.
  if (ImGui::IsItemActive()) {
    const ImVec2 min = ImGui::GetItemRectMin(), max = ImGui::GetItemRectMax();
    ImGui::GetWindowDrawList()->AddRect(min, max, col(p.primary), U(model::kInputRadius), 0, U(2));
  }
  if (submitted) {
    *submitted = enabled && had_keyboard && enter;
  }
  ImGui::PopID();
  if (!(flags & ImGuiInputTextFlags_Password)) RecordText(*value);
  // The hint is recorded only while the value is empty, when it is what the entry shows.
  if (value->empty()) RecordText(hint);
  return changed;
}

}  // namespace

bool Entry(std::string_view id, std::string* value, std::string_view hint, float width, bool* submitted, bool enabled) {
  return entry(id, value, hint, width, submitted, 0, enabled);
}

bool PasswordEntry(std::string_view id, std::string* value, std::string_view hint, float width, bool* submitted,
                   bool enabled) {
  return entry(id, value, hint, width, submitted, ImGuiInputTextFlags_Password, enabled);
}

// An index outside the options (for example -1) shows an empty choice and, if given, the
// placeholder; the result is true only when a pick changed the index.
bool Select(std::string_view id, const std::vector<std::string>& options, int* index, float width,
            std::string_view placeholder, bool enabled) {
  ImGui::PushID(id.data(), id.data() + id.size());
  ImGui::SetNextItemWidth(resolveWidth(width, U(240)));
  ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, ImVec2(U(12), U(9)));
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(U(6), U(6)));
  const bool chosen = *index >= 0 && *index < static_cast<int>(options.size());
  const std::string shown = chosen ? options[*index] : "";
  bool changed = false;
  // Position and width are taken before BeginCombo so the frame's rectangle is known even while
  // the popup is open.
  const ImVec2 at = ImGui::GetCursorScreenPos();
  const float w = ImGui::CalcItemWidth();
  if (!enabled) ImGui::BeginDisabled();
  const bool open = ImGui::BeginCombo("##s", shown.c_str());
  if (!enabled) ImGui::EndDisabled();
  const ImVec2 frame_max(at.x + w, at.y + ImGui::GetFrameHeight());
  // The record shows the chosen option, or the placeholder when nothing is chosen.
  internal::RecordWidgetAt("select", id, chosen ? std::string_view(shown) : placeholder, at, frame_max, enabled);
  if (!chosen && !placeholder.empty()) {
    // The placeholder sits where the choice would, in the muted colour.
    const ImGuiStyle& style = ImGui::GetStyle();
    ImDrawList* dl = ImGui::GetWindowDrawList();
    const ImVec2 pos(at.x + style.FramePadding.x, at.y + style.FramePadding.y);
    // The clip stops before the arrow button, a square as wide as the frame is high, so a long
    // placeholder does not draw over it.
    dl->PushClipRect(at, ImVec2(frame_max.x - ImGui::GetFrameHeight(), frame_max.y), true);
    dl->AddText(pos, col(enabled ? Pal().muted : Pal().disabled_text), placeholder.data(),
                placeholder.data() + placeholder.size());
    dl->PopClipRect();
    RecordText(placeholder);
  }
  if (open) {
    for (int i = 0; i < static_cast<int>(options.size()); ++i) {
      const bool sel = i == *index;
      // Picking the option already chosen sets the index but reports no change.
      if (ImGui::Selectable(options[i].c_str(), sel, 0, ImVec2(0, U(28)))) {
        changed = *index != i;
        *index = i;
      }
      RecordWidget("option", id, options[i]);
      // When the popup opens, focus starts on the current choice.
      if (sel) ImGui::SetItemDefaultFocus();
      RecordText(options[i]);
    }
    ImGui::EndCombo();
  }
  // Pops both style variables pushed above.
  ImGui::PopStyleVar(2);
  ImGui::PopID();
  RecordText(shown);
  return changed;
}

void FormRow(std::string_view label, std::string_view hint, const std::function<void()>& control) {
  Label(label, kBold);
  // The control is pulled 4 units up towards its label, as is the hint towards the control.
  ImGui::SetCursorPosY(ImGui::GetCursorPosY() - U(4));
  control();
  if (!hint.empty()) {
    ImGui::SetCursorPosY(ImGui::GetCursorPosY() - U(4));
    WrappedLabel(hint, kCaption);
  }
  VSpace(4);
}

// Drawn as plain text in the link colour; hovering shows a hand and an underline, and a click
// opens the address, showing an error if that fails.
void Hyperlink(std::string_view text, const std::string& url) {
  const model::Palette& p = Pal();
  ImGui::PushStyleColor(ImGuiCol_Text, col(p.link));
  ImGui::TextUnformatted(text.data(), text.data() + text.size());
  ImGui::PopStyleColor();
  RecordText(text);
  RecordWidget("link", text, text);
  const ImVec2 min = ImGui::GetItemRectMin(), max = ImGui::GetItemRectMax();
  if (ImGui::IsItemHovered()) {
    ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
    ImGui::GetWindowDrawList()->AddLine(ImVec2(min.x, max.y), max, col(p.link), 1);
  }
  if (ImGui::IsItemClicked()) {
    if (auto st = OpenURL(url); !st) ShowError("The address could not be opened: " + st.error().Message());
  }
}

// A plain list over ListView; returns true when the selection changed this frame by key or click.
bool List(std::string_view id, const std::vector<std::string>& rows, int* selected, float height,
          const std::vector<std::string>& icons) {
  const int before = *selected;
  ListOptions opts;
  // Without a height, 34 units per row plus 8 for padding, with room for at least one row; for
  // example 3 rows give 110 units.
  opts.height = height > 0 ? height : 34.f * std::max<size_t>(rows.size(), 1) + 8;
  ListView(
      id, static_cast<int>(rows.size()),
      [&](int i) {
        return ListRow{
            i < static_cast<int>(icons.size()) ? std::string_view(icons[i]) : std::string_view{}, rows[i], {}, {}};
      },
      selected, opts);
  return *selected != before;
}

namespace {

// The key that moves a list's selection, pressed in this frame.
std::optional<model::ListKey> listKey() {
  using model::ListKey;
  // Repeat is on, so holding a key keeps moving; the first key found pressed in this order wins.
  const std::pair<ImGuiKey, ListKey> keys[] = {
      {ImGuiKey_UpArrow, ListKey::kUp},    {ImGuiKey_DownArrow, ListKey::kDown},
      {ImGuiKey_PageUp, ListKey::kPageUp}, {ImGuiKey_PageDown, ListKey::kPageDown},
      {ImGuiKey_Home, ListKey::kHome},     {ImGuiKey_End, ListKey::kEnd},
  };
  for (const auto& [k, lk] : keys) {
    if (ImGui::IsKeyPressed(ImGui::GetKeyIndex(k), true)) return lk;
  }
  return std::nullopt;
}

float textWidth(ImFont* font, std::string_view t) {
  return font->CalcTextSizeA(font->FontSize, FLT_MAX, 0, t.data(), t.data() + t.size()).x;
}

// Shortens the text with model::Ellipsize, measuring candidates in the given font at its own size.
std::string fitText(ImFont* font, std::string_view text, float max_w) {
  return model::Ellipsize(text, max_w, [font](std::string_view t) { return textWidth(font, t); });
}

}  // namespace

// The longest time between the two presses of a double-click.
constexpr double kDoubleClickSeconds = 0.5;

// Draws a framed child window whose selection moves by keys and clicks; only visible rows are
// asked for through the row callback, and the result tells whether a row was selected or opened
// this frame.
ListAction ListView(std::string_view id, int count, const std::function<ListRow(int)>& row, int* selected,
                    const ListOptions& options) {
  const model::Palette& p = Pal();
  // Rows are 48 units high with two lines, 34 with one.
  const float row_h = U(options.two_lines ? 48 : 34);
  const float h = U(options.height);
  const float w = availWidth();
  ListAction action = ListAction::kNone;
  ImGui::PushID(id.data(), id.data() + id.size());
  const ImVec2 min = ImGui::GetCursorScreenPos();
  ImGui::GetWindowDrawList()->AddRectFilled(min, ImVec2(min.x + w, min.y + h), col(p.input), U(model::kInputRadius));
  ImGui::GetWindowDrawList()->AddRect(min, ImVec2(min.x + w, min.y + h), col(p.input_stroke), U(model::kInputRadius));
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(U(4), U(4)));
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(0, 0));
  // The list moves its selection itself; ImGui's own keyboard navigation
  // would move a focus frame between the rows instead.
  if (ImGui::BeginChild("##list", ImVec2(w, h), false,
                        ImGuiWindowFlags_AlwaysUseWindowPadding | ImGuiWindowFlags_NoNav)) {
    // Keys move the selection while the list (or a row of it) has focus.
    bool scroll_to = false;
    if (ImGui::IsWindowFocused(ImGuiFocusedFlags_ChildWindows)) {
      if (auto key = listKey()) {
        // A page is the rows that fit minus one, at least one; for example 300 units at scale 1
        // give (300 - 8) / 34 = 8 rows, so a page moves 7.
        const int page = std::max(1, static_cast<int>((h - U(8)) / row_h) - 1);
        const int next = model::MoveSelection(*selected, count, *key, page);
        if (next != *selected) {
          *selected = next;
          action = ListAction::kSelected;
        }
        // Scrolling follows any movement key, even when the selection did not change.
        scroll_to = true;
      }
      // Enter opens only when a valid row is selected.
      if (*selected >= 0 && *selected < count &&
          (ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_Enter), false) ||
           ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_KeyPadEnter), false))) {
        action = ListAction::kOpened;
      }
    }
    // Brings the selected row into view: up to its top if above, or down until its bottom meets
    // the view's; for example row 10 of height 34 with a 292-pixel view at scroll 0 scrolls to 82.
    if (scroll_to && *selected >= 0) {
      const float top = *selected * row_h;
      const float view = ImGui::GetWindowHeight() - U(8);
      if (top < ImGui::GetScrollY()) {
        ImGui::SetScrollY(top);
      } else if (top + row_h > ImGui::GetScrollY() + view) {
        ImGui::SetScrollY(top + row_h - view);
      }
    }
    ImDrawList* dl = ImGui::GetWindowDrawList();
    ImFont* font = internal::FontFor(kBody);
    ImFont* small = internal::FontFor(kCaption);
    // The empty message shows only when there are no rows and a message was given.
    if (count == 0 && !options.empty.empty()) {
      ImGui::SetCursorPosX(ImGui::GetCursorPosX() + U(10));
      ImGui::SetCursorPosY(ImGui::GetCursorPosY() + U(8));
      Label(options.empty, kCaption);
    }
    ImGuiListClipper clipper;
    // The clipper needs a fixed row height, so every row is exactly row_h high.
    clipper.Begin(count, row_h);
    while (clipper.Step()) {
      for (int i = clipper.DisplayStart; i < clipper.DisplayEnd; ++i) {
        const ListRow r = row(i);
        ImGui::PushID(i);
        const ImVec2 rmin = ImGui::GetCursorScreenPos();
        const float rw = ImGui::GetContentRegionAvail().x;
        const ImVec2 rmax(rmin.x + rw, rmin.y + row_h);
        ImGui::InvisibleButton("##row", ImVec2(rw, row_h));
        // A press selects; a second press on the same row soon after opens
        // it. Counted here from the presses themselves, so that a slow frame
        // between the two does not lose the double-click.
        if (ImGui::IsItemClicked(ImGuiMouseButton_Left)) {
          const double now = ImGui::GetTime();
          ImGuiStorage* store = ImGui::GetStateStorage();
          // The keys are taken under the row's pushed ID, so each row keeps its own last-press
          // record in the list's state storage.
          const ImGuiID row_key = ImGui::GetID("##last-row");
          const ImGuiID time_key = ImGui::GetID("##last-time");
          // The default time of -10 makes a first press never count as the second of a
          // double-click.
          const bool again = store->GetInt(row_key, -1) == i &&
                             now - static_cast<double>(store->GetFloat(time_key, -10.f)) < kDoubleClickSeconds;
          if (again) {
            action = ListAction::kOpened;
            // Clearing the row makes a third quick press start a new pair instead of opening
            // again.
            store->SetInt(row_key, -1);
          } else {
            // Only a change of row reports kSelected, but every press sets the selection.
            if (*selected != i) action = ListAction::kSelected;
            store->SetInt(row_key, i);
            store->SetFloat(time_key, static_cast<float>(now));
          }
          *selected = i;
        }
        RecordWidget("row", id, r.text);
        const bool sel = i == *selected;
        if (sel) {
          dl->AddRectFilled(rmin, rmax, col(p.selection), U(model::kSelectionRadius));
        } else if (ImGui::IsItemHovered()) {
          dl->AddRectFilled(rmin, rmax, col(p.hover), U(model::kSelectionRadius));
        }
        float x = rmin.x + U(10);
        float right = rmax.x - U(10);
        if (!r.icon.empty()) {
          const std::string_view g = Icon(r.icon);
          dl->AddText(font, font->FontSize, ImVec2(x, rmin.y + (row_h - font->FontSize) / 2),
                      col(sel ? p.primary : p.muted), g.data(), g.data() + g.size());
          x += font->FontSize * 1.3f + U(8);
        }
        if (!r.badge.empty()) {
          const ImVec2 keep = ImGui::GetCursorScreenPos();
          // The badge is placed at the row's right edge and the cursor restored, so the row's own
          // layout is not moved.
          ImGui::SetCursorScreenPos(ImVec2(right - U(22), rmin.y + (row_h - U(22)) / 2));
          SiteBadge(r.badge);
          ImGui::SetCursorScreenPos(keep);
          right -= U(22) + U(8);
        }
        // The text gets whatever lies between the icon and the badge, never negative.
        const float text_w = std::max(0.f, right - x);
        const std::string main = fitText(font, r.text, text_w);
        if (options.two_lines) {
          const float gap = U(2);
          const float block = font->FontSize + gap + small->FontSize;
          const float y = rmin.y + (row_h - block) / 2;
          dl->AddText(font, font->FontSize, ImVec2(x, y), col(p.foreground), main.c_str());
          if (!r.detail.empty()) {
            const std::string detail = fitText(small, r.detail, text_w);
            dl->AddText(small, small->FontSize, ImVec2(x, y + font->FontSize + gap), col(p.muted), detail.c_str());
            RecordText(r.detail);
          }
        } else {
          float y = rmin.y + (row_h - font->FontSize) / 2;
          dl->AddText(font, font->FontSize, ImVec2(x, y), col(p.foreground), main.c_str());
          if (!r.detail.empty()) {
            // On one line the detail follows the main text after a 10-unit gap, and is drawn only
            // if room is left.
            const float used = textWidth(font, main) + U(10);
            if (used < text_w) {
              const std::string detail = fitText(small, r.detail, text_w - used);
              dl->AddText(small, small->FontSize, ImVec2(x + used, rmin.y + (row_h - small->FontSize) / 2),
                          col(p.muted), detail.c_str());
            }
            // The detail is recorded even when there was no room to draw it.
            RecordText(r.detail);
          }
        }
        RecordText(r.text);
        ImGui::PopID();
      }
    }
    clipper.End();
  }
  ImGui::EndChild();
  ImGui::PopStyleVar(2);
  ImGui::PopID();
  // A selection or open asks for another frame so the change shows at once.
  if (action != ListAction::kNone) {
    if (Application* app = Application::Current()) app->Redraw();
  }
  return action;
}

// Splits the available width into two child windows with a draggable divider; model::SplitWidths
// turns the ratio into widths with at least 120 units for a side.
void SplitPane(std::string_view id, float* ratio, float height, const std::function<void()>& leading,
               const std::function<void()>& trailing) {
  ImGui::PushID(id.data(), id.data() + id.size());
  const float total = availWidth();
  // Without a height the pane fills the remaining height, but not less than 40 units.
  const float h = height > 0 ? U(height) : std::max(U(40), ImGui::GetContentRegionAvail().y);
  const float divider = U(9);
  const model::SplitSides sides = model::SplitWidths(total, *ratio, divider, U(120));
  ImGui::BeginChild("##leading", ImVec2(sides.leading, h), false);
  // Each side's own right edge is pushed so fill widths inside stop at that side.
  g_right_edges.push_back(ImGui::GetWindowPos().x + sides.leading);
  leading();
  g_right_edges.pop_back();
  ImGui::EndChild();
  ImGui::SameLine(0, 0);
  const ImVec2 dmin = ImGui::GetCursorScreenPos();
  ImGui::InvisibleButton("##divider", ImVec2(divider, h));
  if (ImGui::IsItemHovered() || ImGui::IsItemActive()) ImGui::SetMouseCursor(ImGuiMouseCursor_ResizeEW);
  if (ImGui::IsItemActive() && ImGui::GetIO().MouseDelta.x != 0) {
    // Dragging sets the ratio from the leading width plus the mouse movement; for example total
    // 809, divider 9 gives room 800, and leading 400 moved by 40 gives 0.55.
    const float room = std::max(1.f, total - divider);
    *ratio = std::clamp((sides.leading + ImGui::GetIO().MouseDelta.x) / room, 0.f, 1.f);
  }
  // Centred at a half pixel so the 1-pixel line falls on one pixel column.
  const float cx = std::round(dmin.x + divider / 2) + 0.5f;
  ImGui::GetWindowDrawList()->AddLine(ImVec2(cx, dmin.y), ImVec2(cx, dmin.y + h),
                                      col(ImGui::IsItemActive() ? Pal().primary : Pal().separator), 1);
  ImGui::SameLine(0, 0);
  ImGui::BeginChild("##trailing", ImVec2(sides.trailing, h), false);
  g_right_edges.push_back(ImGui::GetWindowPos().x + sides.trailing);
  trailing();
  g_right_edges.pop_back();
  ImGui::EndChild();
  ImGui::PopID();
}

// Draws a model::Toggle as a switch; a click or Enter taps it, and while its slide runs the
// application is asked to animate until the slide's end.
void Switch(std::string_view id, model::Toggle& toggle) {
  const auto now = SteadyClock::now();
  ImGui::PushID(id.data(), id.data() + id.size());
  const float w = U(model::Toggle::kWidth), h = U(model::Toggle::kHeight);
  const ImVec2 min = ImGui::GetCursorScreenPos();
  const bool clicked = tabStopButton("##t", ImVec2(w, h)) || enterOnFocused();
  RecordWidget("switch", id, toggle.On() ? "on" : "off");
  toggle.SetHovered(ImGui::IsItemHovered());
  if (ImGui::IsItemHovered()) ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
  if (clicked) toggle.Tap(now);
  Application* app = Application::Current();
  if (toggle.Tick(now) && app) app->AnimateUntil(now + model::Toggle::kSlide);
  // The layout is in design units and is multiplied by the raw scale, not rounded through U, so
  // the knob moves smoothly.
  const model::Toggle::Layout l = toggle.LayoutFor(model::Toggle::kHeight);
  const float s = scale();
  ImDrawList* dl = ImGui::GetWindowDrawList();
  const ImVec2 tmin(min.x + l.track_x * s, min.y + l.track_y * s);
  dl->AddRectFilled(tmin, ImVec2(tmin.x + l.track_w * s, tmin.y + l.track_h * s), col(toggle.TrackColour(variant())),
                    U(12));
  const float r = l.knob_d * s / 2;
  const ImVec2 c(min.x + l.knob_x * s + r, min.y + l.knob_y * s + r);
  dl->AddCircleFilled(c, r, IM_COL32_WHITE, 32);
  dl->AddCircle(c, r, IM_COL32(0, 0, 0, 48), 32, 1);
  focusRing(min, ImVec2(min.x + w, min.y + h), U(12));
  ImGui::PopID();
}

// An indeterminate bar; it requests frames 50 ms ahead each time it is drawn, so it keeps
// animating only while on screen.
void EndlessProgress(float width) {
  const model::Palette& p = Pal();
  const float w = resolveWidth(width, U(240)), h = U(4);
  const ImVec2 min = ImGui::GetCursorScreenPos();
  ImGui::Dummy(ImVec2(w, h));
  ImDrawList* dl = ImGui::GetWindowDrawList();
  dl->AddRectFilled(min, ImVec2(min.x + w, min.y + h), col(model::Blend(p.background, p.primary, 0.2)), h / 2);
  // A third of the bar sweeps across and back every 1.6 s.
  const double t = std::fmod(ImGui::GetTime() / 1.6, 1.0);
  const float phase = model::EaseInOut(static_cast<float>(t < 0.5 ? t * 2 : 2 - t * 2));
  const float seg = w / 3;
  const float x = min.x + (w - seg) * phase;
  dl->AddRectFilled(ImVec2(x, min.y), ImVec2(x + seg, min.y + h), col(p.primary), h / 2);
  if (Application* app = Application::Current()) app->AnimateUntil(SteadyClock::now() + std::chrono::milliseconds(50));
}

void ProgressBar(double fraction, float width) {
  const model::Palette& p = Pal();
  const std::string pct = model::PercentText(fraction);
  ImFont* f = internal::FontFor(kCaption);
  // Room for "100%" is kept whatever the value, so the bar's width stays the same as the
  // percentage changes.
  const float label_w = textWidth(f, "100%") + U(10);
  const float w = resolveWidth(width, U(240));
  // The bar keeps at least 20 units; for example width 240 with a 40-pixel label gives a 200-pixel
  // bar.
  const float bar_w = std::max(U(20), w - label_w), h = U(6);
  const ImVec2 min = ImGui::GetCursorScreenPos();
  const float line = std::max(h, f->FontSize);
  ImGui::Dummy(ImVec2(w, line));
  ImDrawList* dl = ImGui::GetWindowDrawList();
  const float y = min.y + (line - h) / 2;
  dl->AddRectFilled(ImVec2(min.x, y), ImVec2(min.x + bar_w, y + h), col(model::Blend(p.background, p.primary, 0.2)),
                    h / 2);
  // NaN counts as nothing done; other values are clamped to 0 through 1.
  const double done = std::isnan(fraction) ? 0 : std::clamp(fraction, 0.0, 1.0);
  if (done > 0) {
    // A filled part is at least as wide as the bar is high, so its rounded ends still show; for
    // example 1% of 200 pixels is drawn 6 wide.
    dl->AddRectFilled(ImVec2(min.x, y), ImVec2(min.x + std::max(h, static_cast<float>(bar_w * done)), y + h),
                      col(p.primary), h / 2);
  }
  dl->AddText(f, f->FontSize, ImVec2(min.x + bar_w + U(10), min.y + (line - f->FontSize) / 2), col(p.muted),
              pct.c_str());
  RecordText(pct);
}

// Shortens the text with an ellipsis to fit; a negative width fills to the right edge, otherwise
// it is in design units.
void FitLabel(std::string_view text, TextStyle style, float width) {
  ImFont* f = internal::FontFor(style);
  const float w = width < 0 ? availWidth() : U(width);
  const std::string shown = fitText(f, text, w);
  ImGui::PushFont(f);
  ImGui::PushStyleColor(ImGuiCol_Text, col(textColour(style)));
  ImGui::TextUnformatted(shown.data(), shown.data() + shown.size());
  ImGui::PopStyleColor();
  ImGui::PopFont();
  // The record keeps the whole text, so that tests find it by its name.
  RecordText(text);
}

void Separator() {
  const ImVec2 min = ImGui::GetCursorScreenPos();
  const float w = availWidth();
  // Drawn half a pixel down so the 1-pixel line covers one pixel row.
  ImGui::GetWindowDrawList()->AddLine(ImVec2(min.x, min.y + 0.5f), ImVec2(min.x + w, min.y + 0.5f),
                                      col(Pal().separator), 1);
  ImGui::Dummy(ImVec2(w, 1));
}

void VSpace(float units) { ImGui::Dummy(ImVec2(1, U(units))); }

// ---- Pictures ----

namespace {
struct Texture {
  GLuint id = 0;
  // Compared with g_picture_frame by SweepPictures to decide when the texture goes.
  uint64_t last_frame = 0;  // the frame that last drew it
};
std::map<std::string, Texture, std::less<>>& textures() {
  static std::map<std::string, Texture, std::less<>> t;
  return t;
}
// Advanced once per SweepPictures call.
uint64_t g_picture_frame = 0;
// A texture not drawn for this many frames goes (a drive's old picture after
// a change, a closed dialog's preview); drawing it again uploads it again.
constexpr uint64_t kIdleFrames = 600;
}  // namespace

// Uploads the pixels as a GL texture the first time a key is seen, then reuses it; later pixel
// data for the same key is not uploaded until the key is forgotten or swept, and the picture is
// always drawn square.
void Picture(const std::string& key, int width, int height, const unsigned char* straight_rgba, float size) {
  NIMBREL_ASSERT_UI_THREAD();
  auto& cache = textures();
  auto it = cache.find(key);
  if (it == cache.end()) {
    Texture t;
    glGenTextures(1, &t.id);
    glBindTexture(GL_TEXTURE_2D, t.id);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
    // Zero row length means the rows are packed with no gap, width pixels each.
    glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, width, height, 0, GL_RGBA, GL_UNSIGNED_BYTE, straight_rgba);
    it = cache.emplace(key, t).first;
  }
  // Marks the texture as drawn in this frame, which keeps it from the sweep.
  it->second.last_frame = g_picture_frame;
  const float px = U(size);
  ImGui::Image(reinterpret_cast<ImTextureID>(static_cast<intptr_t>(it->second.id)), ImVec2(px, px));
}

// Off the UI thread the call reposts itself there, since GL calls belong to that thread; keys
// starting with the prefix are erased.
void ForgetPictures(std::string_view prefix) {
  if (!OnUiThread()) {
    RunOnUi([p = std::string(prefix)] { ForgetPictures(p); });
    return;
  }
  auto& cache = textures();
  // The map is sorted, so every key with the prefix follows lower_bound in one run; std::less<>
  // lets the string_view be used for the search.
  for (auto it = cache.lower_bound(prefix); it != cache.end() && it->first.starts_with(prefix);) {
    // The GL texture is deleted only while an Application is current; the entry is erased either
    // way.
    if (Application::Current() && it->second.id) glDeleteTextures(1, &it->second.id);
    it = cache.erase(it);
  }
}

size_t PicturesHeld() { return textures().size(); }

void internal::SweepPictures() {
  ++g_picture_frame;
  auto& cache = textures();
  for (auto it = cache.begin(); it != cache.end();) {
    // A texture last drawn in frame 100 goes when the counter reaches 701, more than 600 frames
    // later.
    if (g_picture_frame - it->second.last_frame > kIdleFrames) {
      glDeleteTextures(1, &it->second.id);
      it = cache.erase(it);
    } else {
      ++it;
    }
  }
}

// Deletes every cached texture and empties the cache.
void internal::ReleasePictures() {
  for (auto& [key, t] : textures()) glDeleteTextures(1, &t.id);
  textures().clear();
}

// ---- Canvas ----

void FillRoundRect(const ImVec2& min, const ImVec2& max, float radius, Colour fill, Colour stroke, float stroke_width) {
  // A transparent fill or stroke, or a stroke width of zero, skips that part.
  ImDrawList* dl = ImGui::GetWindowDrawList();
  if (fill.a) dl->AddRectFilled(min, max, col(fill), radius);
  if (stroke.a && stroke_width > 0) dl->AddRect(min, max, col(stroke), radius, 0, stroke_width);
}

void FillCircle(const ImVec2& centre, float radius, Colour fill, Colour stroke, float stroke_width) {
  ImDrawList* dl = ImGui::GetWindowDrawList();
  // 48 segments keep large circles round.
  if (fill.a) dl->AddCircleFilled(centre, radius, col(fill), 48);
  if (stroke.a && stroke_width > 0) dl->AddCircle(centre, radius, col(stroke), 48, stroke_width);
}

// ---- Components ----

void Card(const std::function<void()>& content) {
  // Draws a rounded card behind content laid out with 20-unit padding and reserves the card's full
  // size in the layout.
  const model::Palette& p = Pal();
  ImGuiStorage* st = ImGui::GetStateStorage();
  // Cards have no names of their own: the n-th card drawn in a window this
  // frame keeps the n-th height.
  static int frame = -1, counter = 0;
  // The counter is reset when ImGui's frame count changes and increases by one on each Card call
  // in that frame; the key also takes in the current ID stack.
  if (frame != ImGui::GetFrameCount()) {
    frame = ImGui::GetFrameCount();
    counter = 0;
  }
  ImGui::PushID("##card");
  const ImGuiID key = ImGui::GetID(reinterpret_cast<const void*>(static_cast<intptr_t>(++counter)));
  ImGui::PopID();
  ImGui::PushID(static_cast<int>(key));
  const float pad = U(20);
  const ImVec2 min = ImGui::GetCursorScreenPos();
  const float w = availWidth();
  // The first time a card is drawn, its stored height is 0, so its background is empty until the
  // content has been measured.
  const float last_h = st->GetFloat(key, 0);
  // The card is drawn first at the height its content took last frame, so
  // that the content lies on top of it; a change of height draws again.
  FillRoundRect(min, ImVec2(min.x + w, min.y + last_h), U(model::kCardRadius), p.card, p.card_stroke, 1);
  ImGui::SetCursorScreenPos(ImVec2(min.x + pad, min.y + pad));
  // Fill widths inside stop at the card's inner right edge.
  g_right_edges.push_back(min.x + w - pad);
  ImGui::BeginGroup();
  content();
  ImGui::EndGroup();
  g_right_edges.pop_back();
  // The height runs to the bottom of the content plus the bottom padding.
  const float h = ImGui::GetItemRectMax().y - min.y + pad;
  if (std::abs(h - last_h) > 0.5f) {
    st->SetFloat(key, h);
    // Two more frames let the new height reach the background and the layout below it.
    if (Application* app = Application::Current()) app->Redraw(2);
  }
  // The cursor goes back to the card's top so that one Dummy reserves the whole card for the
  // layout.
  ImGui::SetCursorScreenPos(min);
  ImGui::Dummy(ImVec2(w, h));
  ImGui::PopID();
}

void PageHeader(std::string_view title, std::string_view subtitle) {
  WrappedLabel(title, kHeading);
  // The subtitle is pulled 6 units up towards the title.
  ImGui::SetCursorPosY(ImGui::GetCursorPosY() - U(6));
  WrappedLabel(subtitle, kCaption);
}

// Lays out a header, a scrolling body and an optional footer; the body takes the height left after
// the footer's height as measured last frame.
void Page(const std::function<void()>& header, const std::function<void()>& body, const std::function<void()>& footer) {
  const float pad_x = U(32);
  const ImVec2 start = ImGui::GetCursorPos();
  // The header sits 32 units in from each side and 28 units from the top.
  ImGui::SetCursorPos(ImVec2(start.x + pad_x, start.y + U(28)));
  g_right_edges.push_back(ImGui::GetWindowPos().x + ImGui::GetWindowContentRegionMax().x - pad_x);
  ImGui::BeginGroup();
  header();
  ImGui::EndGroup();
  g_right_edges.pop_back();
  VSpace(10);
  ImGuiStorage* st = ImGui::GetStateStorage();
  const ImGuiID footer_key = ImGui::GetID("##footer-height");
  // Until the footer has been measured, 64 units are kept for it.
  const float footer_h = footer ? st->GetFloat(footer_key, U(64)) : 0;
  // The body keeps at least 40 units even when the footer would take all the room.
  const float body_h = std::max(U(40), ImGui::GetContentRegionAvail().y - footer_h);
  ImGui::SetCursorPosX(start.x);
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(pad_x, U(6)));
  ImGui::BeginChild("##body", ImVec2(0, body_h), false, ImGuiWindowFlags_AlwaysUseWindowPadding);
  body();
  VSpace(18);
  ImGui::EndChild();
  ImGui::PopStyleVar();
  if (footer) {
    const float y0 = ImGui::GetCursorPosY();
    ImGui::SetCursorPosX(start.x + pad_x);
    g_right_edges.push_back(ImGui::GetWindowPos().x + ImGui::GetWindowContentRegionMax().x - pad_x);
    ImGui::BeginGroup();
    Separator();
    VSpace(4);
    footer();
    VSpace(8);
    ImGui::EndGroup();
    g_right_edges.pop_back();
    // The footer's measured height includes the separator and spacing, and a change asks for two
    // more frames, as with cards.
    const float h = ImGui::GetCursorPosY() - y0;
    if (std::abs(h - footer_h) > 0.5f) {
      st->SetFloat(footer_key, h);
      if (Application* app = Application::Current()) app->Redraw(2);
    }
  }
}

namespace {

// The position is rounded to whole pixels so the centred text is not blurred.
void centredText(ImDrawList* dl, ImFont* font, float size, ImVec2 centre, Colour c, std::string_view text) {
  const ImVec2 ts = font->CalcTextSizeA(size, FLT_MAX, 0, text.data(), text.data() + text.size());
  dl->AddText(font, size, ImVec2(std::round(centre.x - ts.x / 2), std::round(centre.y - ts.y / 2)), col(c), text.data(),
              text.data() + text.size());
  RecordText(text);
}

// The bold font closest to `size` units, for text on shapes.
ImFont* boldNear(float size) {
  // The index found is cast to Size, so the sizes must be in the same order as that enum; a tie
  // keeps the smaller index.
  const float sizes[4] = {model::kCaptionSize, model::kTextSize, model::kSubHeadingSize, model::kHeadingSize};
  int best = 0;
  for (int i = 1; i < 4; ++i) {
    if (std::abs(sizes[i] - size) < std::abs(sizes[best] - size)) best = i;
  }
  return internal::FontFor(TextStyle{static_cast<Size>(best), true});
}

}  // namespace

// Initials are drawn at 0.38 of the avatar's size, in the bold font nearest that size, white on
// the avatar colour.
void Avatar(std::string_view name, float size) {
  const float px = U(size);
  const ImVec2 min = ImGui::GetCursorScreenPos();
  ImGui::Dummy(ImVec2(px, px));
  const ImVec2 c(min.x + px / 2, min.y + px / 2);
  ImDrawList* dl = ImGui::GetWindowDrawList();
  dl->AddCircleFilled(c, px / 2, col(model::kAvatarColour), 48);
  ImFont* f = boldNear(0.38f * size);
  centredText(dl, f, U(0.38f * size), c, {255, 255, 255, 255}, model::Initials(name));
}

// The text is kept left of the switch with a 16-unit gap, and the switch is centred vertically on
// the text block at the right edge.
void ToggleRow(std::string_view title, std::string_view description, std::string_view id, model::Toggle& toggle) {
  const ImVec2 start = ImGui::GetCursorScreenPos();
  const float right = rightEdge();
  g_right_edges.push_back(right - U(model::Toggle::kWidth + 16));
  ImGui::BeginGroup();
  Label(title, kBody);
  if (!description.empty()) {
    ImGui::SetCursorPosY(ImGui::GetCursorPosY() - U(6));
    WrappedLabel(description, kCaption);
  }
  ImGui::EndGroup();
  g_right_edges.pop_back();
  const ImVec2 end = ImGui::GetItemRectMax();
  const float h = end.y - start.y;
  const ImVec2 after = ImGui::GetCursorScreenPos();
  ImGui::SetCursorScreenPos(ImVec2(right - U(model::Toggle::kWidth), start.y + (h - U(model::Toggle::kHeight)) / 2));
  Switch(id, toggle);
  // The cursor goes back to below the text, and the empty Dummy makes ImGui treat that as the next
  // line's start.
  ImGui::SetCursorScreenPos(after);
  ImGui::Dummy(ImVec2(0, 0));
}

// A numbered circle with the step's name beside it, the name centred on the circle's height; bold
// marks the current step, muted the others.
void StepPill(int number, std::string_view name, Colour circle, bool current) {
  ImGui::BeginGroup();
  const float d = U(24);
  const ImVec2 min = ImGui::GetCursorScreenPos();
  ImGui::Dummy(ImVec2(d, d));
  ImDrawList* dl = ImGui::GetWindowDrawList();
  const ImVec2 c(min.x + d / 2, min.y + d / 2);
  dl->AddCircleFilled(c, d / 2, col(circle), 32);
  centredText(dl, boldNear(12), U(12), c, {255, 255, 255, 255}, std::to_string(number));
  ImGui::SameLine(0, U(8));
  ImFont* f = internal::FontFor(current ? kBold : kBody);
  ImGui::SetCursorScreenPos(ImVec2(ImGui::GetCursorScreenPos().x, min.y + (d - f->FontSize) / 2));
  Label(name, current ? kBold : TextStyle{Size::kBody, false, true});
  ImGui::EndGroup();
}

// A short horizontal line between step pills, centred in a 24-unit-high slot.
void StepGap(Colour colour) {
  const ImVec2 min = ImGui::GetCursorScreenPos();
  const float w = U(28), h = U(24);
  ImGui::Dummy(ImVec2(w + U(8), h));
  ImGui::GetWindowDrawList()->AddRectFilled(ImVec2(min.x + U(4), min.y + h / 2 - U(1)),
                                            ImVec2(min.x + U(4) + w, min.y + h / 2 + U(1)), col(colour), U(1));
}

// A transparent badge colour draws no circle, and an empty letter draws no text.
void SiteBadge(std::string_view kind) {
  const model::BadgeLook look = model::BadgeFor(kind);
  const float d = U(22);
  const ImVec2 min = ImGui::GetCursorScreenPos();
  ImGui::Dummy(ImVec2(d, d));
  const ImVec2 c(min.x + d / 2, min.y + d / 2);
  ImDrawList* dl = ImGui::GetWindowDrawList();
  if (look.colour.a) dl->AddCircleFilled(c, d / 2, col(look.colour), 32);
  if (!look.letter.empty()) centredText(dl, boldNear(12), U(12), c, {255, 255, 255, 255}, look.letter);
}

void LegendItem(std::string_view kind, std::string_view label) {
  ImGui::BeginGroup();
  const float y = ImGui::GetCursorScreenPos().y;
  SiteBadge(kind);
  ImGui::SameLine(0, U(6));
  ImFont* f = internal::FontFor(kCaption);
  // The label is centred on the 22-unit badge's height.
  ImGui::SetCursorScreenPos(ImVec2(ImGui::GetCursorScreenPos().x, y + (U(22) - f->FontSize) / 2));
  Label(label, kCaption);
  ImGui::EndGroup();
}

// White digits in the nearest bold font to 13 units, on a primary-coloured circle of the given
// size.
void NumberCircle(int number, float size) {
  const float d = U(size);
  const ImVec2 min = ImGui::GetCursorScreenPos();
  ImGui::Dummy(ImVec2(d, d));
  const ImVec2 c(min.x + d / 2, min.y + d / 2);
  ImDrawList* dl = ImGui::GetWindowDrawList();
  dl->AddCircleFilled(c, d / 2, col(Pal().primary), 32);
  centredText(dl, boldNear(13), U(13), c, {255, 255, 255, 255}, std::to_string(number));
}

}  // namespace nimbrel::ui::tk
