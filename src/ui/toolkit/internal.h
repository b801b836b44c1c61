// Shared between the toolkit's files.
#pragma once

#include <string>
#include <vector>

#include "ui/toolkit/widgets.h"

struct ImFont;

namespace nimbrel::ui::tk::internal {

// The embedded font files.
struct FontData {
  const unsigned char* data;
  size_t size;
};
FontData InterRegular();
FontData InterSemiBold();
FontData MaterialIcons();

// The font of a text style (built at the monitor's scale).
ImFont* FontFor(const TextStyle& style);
// The icon font merged at a size: the same font as the text.
void SetFonts(ImFont* regular[4], ImFont* bold[4]);

// The texts recorded in the frame being drawn; taken at its end.
std::vector<std::string> TakeTexts();

// Drops the uploaded pictures (before the GL context goes).
void ReleasePictures();

}  // namespace nimbrel::ui::tk::internal
