// Pieces shared by the files of the icons library.
#pragma once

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
// kMaxPixelBytes, or with kUnknownFormat for a size that is not positive.
[[nodiscard]] Status checkDimensions(std::uint64_t width, std::uint64_t height);

// Decoders of this platform for what stb does not read: TIFF (libtiff on
// Linux, WIC on Windows).
[[nodiscard]] Result<Picture> decodeTIFF(std::string_view data);

// PNG, JPEG or BMP through stb.
[[nodiscard]] Result<Picture> decodeStb(std::string_view data);

}  // namespace nimbrel::icons
