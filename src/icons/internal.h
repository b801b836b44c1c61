// Pieces shared by the files of the icons library.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "icons/icons.h"

namespace nimbrel::icons {

// Scales the whole of `source` onto the whole of `target` with Catmull-Rom
// resampling, composited over what `target` holds (transparent for every
// caller). The target keeps its own kind of colour (premultiplied or straight).
void scaleOnto(const Picture& source, Picture& target);

// Fails with kTooLarge when a width x height picture would need more than
// kMaxPixelBytes, has a side longer than kMaxSide or is more than kMaxAspect
// times longer than wide (or the other way round), or with kUnknownFormat for
// a size that is not positive.
[[nodiscard]] Status checkDimensions(std::uint64_t width, std::uint64_t height);

// stb's reallocation: refuses to grow a buffer past the bound of the decode
// running on this thread (see GrowthBound), so that image data inflating far
// beyond what the picture's size needs fails instead of taking the memory.
void* stbRealloc(void* p, std::size_t size);

// Bounds the buffers stb grows on this thread while it lives.
class GrowthBound {
 public:
  explicit GrowthBound(std::uint64_t bytes);
  ~GrowthBound();
  GrowthBound(const GrowthBound&) = delete;
  GrowthBound& operator=(const GrowthBound&) = delete;
  // True when stb asked for more than the bound.
  bool exceeded() const;
};

// Decoders of this platform for what stb does not read: TIFF (libtiff on
// Linux, WIC on Windows).
[[nodiscard]] Result<Picture> decodeTIFF(std::string_view data);

// PNG, JPEG or BMP through stb.
[[nodiscard]] Result<Picture> decodeStb(std::string_view data);

// The width a PNG, JPEG or BMP header gives, without decoding; nothing when
// stb does not read the header.
std::optional<int> headerWidth(std::string_view data);

}  // namespace nimbrel::icons
