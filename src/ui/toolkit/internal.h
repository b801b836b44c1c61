// Shared between the toolkit's files.
#pragma once

#include <atomic>
#include <string>
#include <string_view>
#include <vector>

#include "ui/toolkit/toolkit.h"
#include "ui/toolkit/widgets.h"

struct ImFont;
struct ImVec2;

namespace nimbrel::ui::tk::internal {

// The embedded font files.
struct FontData {
  const unsigned char* data;
  size_t size;
};
FontData InterRegular();
FontData InterSemiBold();
FontData MaterialIcons();
// Font files of the system that hold the CJK glyphs Inter lacks, in order of
// preference; read only when such a glyph is first drawn.
std::vector<std::string> FallbackFontFiles();

// The icon font's glyph ranges: the icons that have a name (pairs of first
// and last code point, ending in 0).
const std::vector<unsigned short>& IconGlyphRanges();

// Notes the characters of a text drawn: one the font atlas lacks is added
// to it before the next frame (the atlas holds only the glyphs in use).
void NoteGlyphs(std::string_view text);

// The font of a text style (built at the monitor's scale).
ImFont* FontFor(const TextStyle& style);
// The icon font merged at a size: the same font as the text.
void SetFonts(ImFont* regular[4], ImFont* bold[4]);

// The texts recorded in the frame being drawn; taken at its end.
std::vector<std::string> TakeTexts();
// The widgets recorded in the frame being drawn, and whether they are
// recorded at all (only with the widget record switched on).
std::vector<WidgetRecord> TakeWidgets();
void RecordWidgets(bool on);
// Records a widget at a rectangle of its own (screen coordinates).
void RecordWidgetAt(std::string_view kind, std::string_view id, std::string_view text, ImVec2 min, ImVec2 max,
                    bool enabled = true);

// Hears the loss of the connection to the display (the X server ends while
// the window shows): sets `lost` instead of letting the window system's
// library end the process. Called after each start of the window system.
void WatchDisplayLoss(std::atomic<bool>* lost);

// Notes what the program has mapped before the window system first starts.
void NoteProgramFiles();
// Keeps loaded for good the libraries the window system loads and frees
// with each start and end of its own whose threads outlive the freeing
// (called before each start of the window system).
void PinWindowSystemLibraries();
// Hands memory freed by the window's release back to the system: the heap's
// free pages and the code of the libraries the window system loaded and
// could not unload (Linux); the working set (Windows).
void ReturnFreeMemory();
// Sets the allocator up so that freed large blocks go back to the system
// (called once, at the start of the application).
void KeepHeapSmall();

// Drops the uploaded pictures (before the GL context goes).
void ReleasePictures();
// After each frame: releases the pictures not drawn for a while.
void SweepPictures();

}  // namespace nimbrel::ui::tk::internal
