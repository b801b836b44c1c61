// Colours of the application's look: the two variants of the palette, the
// site-kind badges, initials for avatars and colour blending. Plain data, so
// that tests check them without a window.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace nimbrel::ui::model {

// 8-bit channels, not premultiplied.
struct Colour {
  uint8_t r = 0, g = 0, b = 0, a = 255;
  bool operator==(const Colour&) const = default;
};

enum class Variant { kLight, kDark };

// Every colour the window uses, for one variant.
struct Palette {
  Colour primary;        // accent: high-importance buttons, selection, switch track when on
  Colour on_primary;     // text and icons on the accent
  Colour background;     // window background
  Colour sidebar;        // behind the sidebar
  Colour foreground;     // normal text
  Colour muted;          // captions, hints, placeholders
  Colour card;           // card fill
  Colour card_stroke;    // card outline
  Colour input;          // entry and select fill
  Colour input_stroke;   // their outline
  Colour hover;          // drawn over a control under the pointer
  Colour pressed;        // drawn over a control held down
  Colour button;         // medium-importance button fill
  Colour disabled;       // fill of disabled controls (and the disabled switch track)
  Colour disabled_text;  // text of disabled controls
  Colour separator;
  Colour danger;         // destructive buttons and error icons
  Colour on_danger;
  Colour selection;      // selected list rows
  Colour link;
  Colour shadow;         // dialog shadow
  Colour scrim;          // dims the window behind a dialog
  Colour switch_off;     // the switch's track when off
};

const Palette& PaletteFor(Variant v);

// Corner radii and text sizes of the theme, in units (pixels at scale 1).
inline constexpr float kInputRadius = 8;
inline constexpr float kSelectionRadius = 8;
inline constexpr float kCardRadius = 12;
inline constexpr float kButtonRadius = 8;
inline constexpr float kCaptionSize = 12;
inline constexpr float kTextSize = 14;
inline constexpr float kSubHeadingSize = 18;
inline constexpr float kHeadingSize = 24;

// The colour a fraction t of the way from a to b, channel by channel, rounded
// to the nearest 8-bit value.
Colour Blend(Colour a, Colour b, double t);

// At most two capital letters for a name: the first character of each word
// that is an ASCII letter or any character beyond ASCII, upper-cased; "?"
// when none.
std::string Initials(std::string_view name);

// The letter and colour of a Microsoft site's badge by kind ("teams",
// "sharepoint", "onedrive", "noaccess", "" for not known yet). A kind not in
// the table gives no letter on a transparent circle.
struct BadgeLook {
  std::string letter;
  Colour colour;
  bool operator==(const BadgeLook&) const = default;
};
BadgeLook BadgeFor(std::string_view kind);

// The avatar's circle and the step pills' and gaps' grey.
inline constexpr Colour kAvatarColour{91, 95, 199, 255};
inline constexpr Colour kStepGrey{201, 201, 206, 255};

}  // namespace nimbrel::ui::model
