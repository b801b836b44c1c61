/*
 * Picture's zeroed constructor, pixel lookup, and conversions between straight and premultiplied
 * colour. Each conversion copies the picture and rewrites only pixels whose alpha is below full.
 */
#include <algorithm>

#include "icons/icons.h"

namespace nimbrel::icons {

Picture Picture::Transparent(int width, int height, bool premultiplied) {
  Picture p;
  p.width = width;
  p.height = height;
  p.premultiplied = premultiplied;
  // The width is cast before multiplying so that the byte count is computed in size_t.
  p.pixels.assign(static_cast<std::size_t>(width) * height * 4, 0);
  return p;
}

Colour Picture::At(int x, int y) const {
  // Pixel (2, 1) of a 10-wide picture starts at byte (1 * 10 + 2) * 4 = 48.
  const std::uint8_t* p = &pixels[(static_cast<std::size_t>(y) * width + x) * 4];
  return {p[0], p[1], p[2], p[3]};
}

// Both conversions go through 16-bit channels the way common image libraries
// do, so a colour survives a round trip wherever the alpha allows it.
Picture Picture::Straight() const {
  Picture out = *this;
  if (!premultiplied) return out;
  out.premultiplied = false;
  for (std::size_t i = 0; i < out.pixels.size(); i += 4) {
    const std::uint32_t a = out.pixels[i + 3];
    // A fully opaque pixel is the same in both forms.
    if (a == 255) continue;
    for (int c = 0; c < 3; ++c) {
      const std::uint32_t v = out.pixels[i + c];
      // A channel above its alpha is clamped to 255. For example, v = 64 and a = 128 give 64 *
      // 65535 / 128 = 32767, and >> 8 gives 127.
      out.pixels[i + c] = a == 0 ? 0 : static_cast<std::uint8_t>(std::min<std::uint32_t>(255, (v * 0xffff / a) >> 8));
    }
  }
  return out;
}

Picture Picture::Premultiplied() const {
  Picture out = *this;
  if (premultiplied) return out;
  out.premultiplied = true;
  for (std::size_t i = 0; i < out.pixels.size(); i += 4) {
    // Multiplying by 0x101 widens 8 bits to 16, so 255 becomes 65535.
    const std::uint32_t a = out.pixels[i + 3] * 0x101u;
    if (a == 0xffff) continue;
    for (int c = 0; c < 3; ++c) {
      const std::uint32_t v = out.pixels[i + c] * 0x101u;
      // For example, 200 at alpha 128: 51400 * 32896 / 65535 = 25800, and >> 8 gives 100. The
      // product of two 16-bit values still fits in 32 bits.
      out.pixels[i + c] = static_cast<std::uint8_t>((v * a / 0xffff) >> 8);
    }
  }
  return out;
}

}  // namespace nimbrel::icons
