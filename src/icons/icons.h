// Icons: drive pictures drawn from a few shapes in one of the named colours,
// the status dot, the application logo, the ICO and ICNS writers, and loading
// a user's picture (PNG, JPEG, BMP, TIFF, ICO or ICNS) as an icon.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.h"

namespace nimbrel::icons {

// An 8-bit colour with alpha.
struct Colour {
  std::uint8_t r = 0;
  std::uint8_t g = 0;
  std::uint8_t b = 0;
  std::uint8_t a = 0;
  bool operator==(const Colour&) const = default;
};

// An 8-bit RGBA picture: rows top to bottom, 4 bytes per pixel (R, G, B, A),
// no padding. Drawn and scaled pictures store colour premultiplied by alpha
// and start transparent (all bytes 0); decoded pictures store it straight.
struct Picture {
  int width = 0;
  int height = 0;
  bool premultiplied = true;
  std::vector<std::uint8_t> pixels;  // width * height * 4 bytes

  // A transparent width x height picture.
  static Picture Transparent(int width, int height, bool premultiplied = true);

  bool Empty() const { return width <= 0 || height <= 0; }
  // The stored bytes of pixel (x, y); the caller keeps x and y in bounds.
  Colour At(int x, int y) const;
  // The same pixels with straight (non-premultiplied) colour, or
  // premultiplied colour; a copy when the picture already is that way.
  Picture Straight() const;
  Picture Premultiplied() const;
};

// The named colours of drives (a drive's "colour" setting), sorted by name.
const std::map<std::string, Colour, std::less<>>& Colours();
// The colour used for a name that is not in the table.
inline constexpr std::string_view kDefaultColour = "Teams purple";
// The colour of `name`, or that of kDefaultColour when the name is unknown.
Colour ColourNamed(std::string_view name);

// Status values: which dot an icon carries.
inline constexpr int kStatusNone = 0;
inline constexpr int kStatusOnline = 1;
inline constexpr int kStatusDegraded = 2;
inline constexpr int kStatusOffline = 3;
inline constexpr int kStatusStarting = 4;  // also signed out
// The dot colour of each status that has one (1 to 4).
const std::map<int, Colour>& StatusColours();
// The dot colour of `status`, or nothing for a status without a dot.
std::optional<Colour> StatusColour(int status);

// The icon kinds, in the order the wizard offers them. Any other kind draws
// the drive body without its light.
inline constexpr std::array<std::string_view, 3> kKinds = {"drive", "cloud", "folder"};

// Shapes over real-valued pixel coordinates.
struct Circle {
  double cx = 0, cy = 0, r = 0;
  bool Inside(double x, double y) const;
};
struct RoundRect {
  double x0 = 0, y0 = 0, x1 = 0, y1 = 0, r = 0;
  bool Inside(double x, double y) const;
};
using Shape = std::variant<Circle, RoundRect>;
bool Inside(const Shape& shape, double x, double y);

// A new size x size picture of the icon of `kind` in `colour`, with the dot
// of `status`.
Picture Image(std::string_view kind, Colour colour, int status, int size);

// A new size x size picture: `source` scaled to fill it (Catmull-Rom, the
// aspect ratio not kept), with the dot of `status`.
Picture Badge(const Picture& source, int status, int size);

// The application logo (the embedded picture, or a drawn drive when it cannot
// be decoded). Computed once; safe to call from several threads.
const Picture& Logo();

// The logo at kAppLogoSize pixels, for the window's and the tray's icons and
// the pages: the full-size picture (1254 pixels, 6 MB) is decoded for it
// once and not kept. Computed once; safe to call from several threads.
inline constexpr int kAppLogoSize = 256;
const Picture& AppLogo();

// The embedded logo picture as PNG bytes.
std::string_view LogoPNG();

// Draws the union of `shapes` in `colour`: 16 samples per pixel, each pixel
// blended with the share of samples inside times the colour's alpha.
void paint(Picture& image, std::span<const Shape> shapes, Colour colour);

// Mixes pixel (x, y) of a premultiplied picture towards (r, g, b) by
// `coverage` (0 to 1) and adds the coverage to its alpha. The colour's own
// alpha is not used.
void blend(Picture& image, int x, int y, Colour colour, double coverage);

// `image` when it is already size x size, else a new premultiplied size x size
// copy scaled with Catmull-Rom.
Picture scale(const Picture& image, int size);

// The bytes of an ICO file: PNG images of 256, 64, 48, 32 and 16 pixels.
std::string ICO(const Picture& image);

// The bytes of ICNS data: "ic07", "ic08" and "ic09" PNG elements of 128, 256
// and 512 pixels.
std::string ICNS(const Picture& image);

// The PNG encoding of a picture (straight alpha in the file).
std::string EncodePNG(const Picture& image);

// True when the extension of the last element of `path` (from its last ".";
// "/" and "\" both end elements) is `extension` in any letter case.
bool HasExtension(std::string_view path, std::string_view extension);

// The error of largestPNG for data without a PNG picture.
inline constexpr ErrorKind kInvalidArgument{"invalid argument"};
// The error for bytes that no registered format recognises.
inline constexpr ErrorKind kUnknownFormat{"image: unknown format"};
// The error for a picture whose pixels would need more than kMaxPixelBytes,
// with a side longer than kMaxSide or one side more than kMaxAspect times the
// other, for a file longer than kMaxFileBytes, and for image data that
// inflates to more than the picture's size needs.
inline constexpr ErrorKind kTooLarge{"image: too large"};
inline constexpr std::uint64_t kMaxPixelBytes = 256ull << 20;
inline constexpr std::uint64_t kMaxSide = 16384;
inline constexpr std::uint64_t kMaxAspect = 1024;
inline constexpr std::uint64_t kMaxFileBytes = 64ull << 20;

// Decodes a PNG, JPEG, BMP, TIFF or ICO picture, recognised by its content.
[[nodiscard]] Result<Picture> DecodePicture(std::string_view data);

// The widest PNG picture inside ICNS data (the earlier one on equal widths).
[[nodiscard]] Result<Picture> largestPNG(std::string_view data);

// A user's picture as an icon: the ICNS bytes (an ".icns" file's own bytes,
// else ICNS of the picture) and the picture.
struct IconFile {
  std::string icns;
  Picture picture;
};
[[nodiscard]] Result<IconFile> LoadIconFile(const std::filesystem::path& path);

// Creates or truncates the file (permission bits 0644 where the system has
// them) and writes `data` to it.
[[nodiscard]] Status WriteIconFile(const std::filesystem::path& path, std::string_view data);

}  // namespace nimbrel::icons
