/*
 * Holds the light and dark palettes, each built once on first use, and the colour helpers: channel
 * blending, avatar initials from a UTF-8 name, and a site kind's badge. Initials decodes the name
 * one character at a time and uses the Unicode database to recognise blanks and to upper-case.
 */
#include "ui/model/theme.h"

#include <cmath>

#include <utf8proc.h>

#include "base/unicode.h"

namespace nimbrel::ui::model {

namespace {

bool isSpace(char32_t c) {
  // Tab through carriage return, space, U+0085 and U+00A0 are tested directly. Any other character
  // counts as a blank when its Unicode category is a space, line or paragraph separator.
  if (c == ' ' || (c >= '\t' && c <= '\r') || c == 0x85 || c == 0xA0) return true;
  const auto cat = utf8proc_category(static_cast<utf8proc_int32_t>(c));
  return cat == UTF8PROC_CATEGORY_ZS || cat == UTF8PROC_CATEGORY_ZL || cat == UTF8PROC_CATEGORY_ZP;
}

Palette lightPalette() {
  Palette p;
  p.primary = {91, 95, 199, 255};
  p.on_primary = {255, 255, 255, 255};
  p.background = {243, 243, 246, 255};
  p.sidebar = {234, 234, 239, 255};
  p.foreground = {29, 29, 34, 255};
  p.muted = {107, 107, 118, 255};
  p.card = {255, 255, 255, 255};
  p.card_stroke = {0, 0, 0, 22};
  p.input = {255, 255, 255, 255};
  p.input_stroke = {0, 0, 0, 46};
  p.hover = {0, 0, 0, 12};
  p.pressed = {0, 0, 0, 26};
  p.button = {255, 255, 255, 255};
  p.disabled = {0, 0, 0, 38};
  p.disabled_text = {0, 0, 0, 97};
  p.separator = {0, 0, 0, 24};
  p.danger = {196, 43, 28, 255};
  p.on_danger = {255, 255, 255, 255};
  p.selection = {91, 95, 199, 38};
  p.link = {71, 75, 186, 255};
  p.shadow = {0, 0, 0, 40};
  p.scrim = {20, 20, 30, 90};
  p.switch_off = {201, 201, 206, 255};
  return p;
}

Palette darkPalette() {
  Palette p;
  p.primary = {140, 143, 234, 255};
  p.on_primary = {20, 20, 36, 255};
  p.background = {27, 27, 30, 255};
  p.sidebar = {33, 33, 37, 255};
  p.foreground = {236, 236, 241, 255};
  p.muted = {152, 152, 163, 255};
  p.card = {42, 42, 46, 255};
  p.card_stroke = {255, 255, 255, 22};
  p.input = {33, 33, 37, 255};
  p.input_stroke = {255, 255, 255, 40};
  p.hover = {255, 255, 255, 14};
  p.pressed = {255, 255, 255, 28};
  p.button = {54, 54, 59, 255};
  p.disabled = {255, 255, 255, 38};
  p.disabled_text = {255, 255, 255, 90};
  p.separator = {255, 255, 255, 22};
  p.danger = {255, 107, 97, 255};
  p.on_danger = {36, 14, 12, 255};
  p.selection = {140, 143, 234, 50};
  p.link = {160, 163, 245, 255};
  p.shadow = {0, 0, 0, 110};
  p.scrim = {0, 0, 0, 120};
  p.switch_off = {94, 94, 99, 255};
  return p;
}

}  // namespace

const Palette& PaletteFor(Variant v) {
  // Function-local statics are built once, on the first call, and the returned reference stays
  // valid for the whole run.
  static const Palette light = lightPalette();
  static const Palette dark = darkPalette();
  return v == Variant::kDark ? dark : light;
}

Colour Blend(Colour a, Colour b, double t) {
  // Channels are widened to 16 bits (v * 257) and shifted back, which gives
  // the 8-bit value again; the mix is rounded half up.
  auto mix = [t](uint8_t x, uint8_t y) {
    // For x = 200, 200 * 257 = 51400 and 51400 >> 8 = 200. Mixing 0 and 255 at t = 0.5 gives 127.5
    // + 0.5 = 128 after truncation.
    const double xa = static_cast<double>((x * 257) >> 8);
    const double yb = static_cast<double>((y * 257) >> 8);
    return static_cast<uint8_t>(static_cast<int>(xa * (1 - t) + yb * t + 0.5));
  };
  return {mix(a.r, b.r), mix(a.g, b.g), mix(a.b, b.b), mix(a.a, b.a)};
}

std::string Initials(std::string_view name) {
  std::string out;
  int taken = 0;
  bool in_word = false;
  size_t pos = 0;
  // Decoding stops as soon as two letters are taken, so the rest of a long name is never read.
  while (pos < name.size() && taken < 2) {
    const char32_t c = DecodeRune(name, pos);
    if (isSpace(c)) {
      in_word = false;
      continue;
    }
    // Worked case: "ada  lovelace" gives "AL", and "42 Street" gives "S", because the first word
    // starts with a digit.
    if (in_word) continue;
    in_word = true;
    // Only the first character of a word is looked at: a word that starts
    // with a digit or punctuation gives nothing.
    const bool counts = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c > 127;
    if (counts) {
      AppendRune(out, static_cast<char32_t>(utf8proc_toupper(static_cast<utf8proc_int32_t>(c))));
      ++taken;
    }
  }
  return out.empty() ? "?" : out;
}

BadgeLook BadgeFor(std::string_view kind) {
  if (kind == "teams") return {"T", {91, 95, 199, 255}};
  if (kind == "sharepoint") return {"S", {3, 131, 135, 255}};
  if (kind == "onedrive") return {"O", {0, 120, 212, 255}};
  if (kind == "noaccess") return {"\xE2\x80\x93", {176, 176, 176, 255}};
  if (kind.empty()) return {"\xC2\xB7", {224, 224, 224, 255}};
  // Any other kind, including one that differs only in case, gets an empty letter and a fully
  // transparent colour.
  return {"", {0, 0, 0, 0}};
}

}  // namespace nimbrel::ui::model
