// The fonts, embedded at build time from Debian's font packages.
#include "ui/toolkit/internal.h"

// Emits assembly that copies a file's bytes into read-only data at 16-byte alignment, with global
// symbols `name` and `name_end` around them, and declares both as C arrays. A zero byte follows
// `name_end`, so the data ends in a terminator that lies outside the counted range.
#define NIMBREL_INCBIN(name, file)                                   \
  __asm__(".section .rodata\n.global " #name "\n.balign 16\n" #name  \
          ":\n.incbin \"" file "\"\n.global " #name "_end\n" #name   \
          "_end:\n.byte 0\n.previous\n");                            \
  extern "C" const unsigned char name[];                             \
  extern "C" const unsigned char name##_end[];

// Each use embeds one file, whose path its NIMBREL_FONT_* macro must give as a string literal.
NIMBREL_INCBIN(nimbrel_inter_regular, NIMBREL_FONT_REGULAR)
NIMBREL_INCBIN(nimbrel_inter_semibold, NIMBREL_FONT_SEMIBOLD)
NIMBREL_INCBIN(nimbrel_material_icons, NIMBREL_FONT_ICONS)

namespace nimbrel::ui::tk::internal {

// The size is end minus start, so the trailing zero byte is never counted.
FontData InterRegular() {
  return {nimbrel_inter_regular, static_cast<size_t>(nimbrel_inter_regular_end - nimbrel_inter_regular)};
}
FontData InterSemiBold() {
  return {nimbrel_inter_semibold, static_cast<size_t>(nimbrel_inter_semibold_end - nimbrel_inter_semibold)};
}
FontData MaterialIcons() {
  return {nimbrel_material_icons, static_cast<size_t>(nimbrel_material_icons_end - nimbrel_material_icons)};
}

}  // namespace nimbrel::ui::tk::internal

namespace nimbrel::ui::tk::internal {

// These are fixed paths; nothing here checks whether they exist.
std::vector<std::string> FallbackFontFiles() {
  // Debian's CJK fonts (fonts-wqy-microhei is what scripts/setup installs).
  return {
      "/usr/share/fonts/truetype/wqy/wqy-microhei.ttc",
      "/usr/share/fonts/opentype/noto/NotoSansCJK-Regular.ttc",
      "/usr/share/fonts/truetype/wqy/wqy-zenhei.ttc",
      "/usr/share/fonts/truetype/droid/DroidSansFallbackFull.ttf",
  };
}

}  // namespace nimbrel::ui::tk::internal
