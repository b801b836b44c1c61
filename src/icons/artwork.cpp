// The colour tables, the shapes and their drawing, the drive pictures and the
// logo.
#include <algorithm>
#include <cmath>
#include <mutex>

#include "icons/icons.h"
#include "icons/internal.h"

namespace nimbrel::icons {

const std::map<std::string, Colour, std::less<>>& Colours() {
  // std::less<> lets the map be searched with a string_view without building a string.
  static const std::map<std::string, Colour, std::less<>> colours = {
      {"Teams purple", {0x5B, 0x5F, 0xC7, 255}},
      {"SharePoint teal", {0x03, 0x83, 0x87, 255}},
      {"Blue", {0x00, 0x78, 0xD4, 255}},
      {"Green", {0x10, 0x7C, 0x10, 255}},
      {"Orange", {0xCA, 0x50, 0x10, 255}},
      {"Red", {0xD1, 0x34, 0x38, 255}},
      {"Grey", {0x60, 0x5E, 0x5C, 255}},
  };
  return colours;
}

Colour ColourNamed(std::string_view name) {
  const auto& colours = Colours();
  if (auto it = colours.find(name); it != colours.end()) return it->second;
  // Unknown names fall back to the kDefaultColour entry.
  return colours.find(kDefaultColour)->second;
}

const std::map<int, Colour>& StatusColours() {
  // Statuses not among these four give nullopt, and paintStatusDot then draws nothing.
  static const std::map<int, Colour> colours = {
      {kStatusOnline, {0x2E, 0xB8, 0x5C, 255}},
      {kStatusDegraded, {0xF7, 0xB5, 0x00, 255}},
      {kStatusOffline, {0xE0, 0x3E, 0x3E, 255}},
      {kStatusStarting, {0x9E, 0x9E, 0x9E, 255}},
  };
  return colours;
}

std::optional<Colour> StatusColour(int status) {
  const auto& colours = StatusColours();
  if (auto it = colours.find(status); it != colours.end()) return it->second;
  return std::nullopt;
}

bool Circle::Inside(double x, double y) const {
  const double dx = x - cx;
  const double dy = y - cy;
  // Squared distances avoid a square root; a point on the edge counts as inside.
  return r * r >= dx * dx + dy * dy;
}

bool RoundRect::Inside(double x, double y) const {
  if (x < x0 || x > x1 || y < y0 || y > y1) return false;
  const double qx = std::max(x0 + r, std::min(x, x1 - r));
  // The nearest point of the rectangle shrunk by r: for a 0..10 box with r 2, point (0.5,0.5) lies
  // 1.5 from (2,2) on each axis, 4.5 > 4, so the rounded corner leaves it out, while (5,0.5) is
  // 1.5 from (5,2) and is inside.
  const double qy = std::max(y0 + r, std::min(y, y1 - r));
  const double dx = x - qx;
  const double dy = y - qy;
  return r * r >= dx * dx + dy * dy;
}

bool Inside(const Shape& shape, double x, double y) {
  return std::visit([&](const auto& s) { return s.Inside(x, y); }, shape);
}

namespace {

struct Box {
  double x0, y0, x1, y1;
};

Box boundsOf(const Shape& shape) {
  if (const auto* c = std::get_if<Circle>(&shape)) {
    return {c->cx - c->r, c->cy - c->r, c->cx + c->r, c->cy + c->r};
  }
  const auto& q = std::get<RoundRect>(shape);
  return {q.x0, q.y0, q.x1, q.y1};
}

}  // namespace

// Pixels are RGBA, four bytes each, row by row; x and y must lie inside the image. Colour moves
// linearly toward the new one by coverage, rounded to the nearest value. Alpha adds 255 ×
// coverage, capped at 255.
void blend(Picture& image, int x, int y, Colour colour, double coverage) {
  std::uint8_t* p = &image.pixels[(static_cast<std::size_t>(y) * image.width + x) * 4];
  const double c = coverage;
  auto mix = [c](std::uint8_t stored, std::uint8_t value) {
    return static_cast<std::uint8_t>(stored * (1 - c) + value * c + 0.5);
  };
  p[0] = mix(p[0], colour.r);
  p[1] = mix(p[1], colour.g);
  p[2] = mix(p[2], colour.b);
  p[3] = static_cast<std::uint8_t>(std::min(255.0, 255 * c + p[3]));
}

void paint(Picture& image, std::span<const Shape> shapes, Colour colour) {
  if (shapes.empty() || image.Empty()) return;
  // Only the shapes whose bounds reach a pixel are tested there; and since
  // every shape is convex, a pixel whose four corners lie in one shape has all
  // 16 samples inside without testing them.
  std::vector<Box> boxes;
  boxes.reserve(shapes.size());
  // Starts inverted so that the first shape's bounds replace it.
  Box all{1e300, 1e300, -1e300, -1e300};
  for (const Shape& s : shapes) {
    Box b = boundsOf(s);
    boxes.push_back(b);
    all = {std::min(all.x0, b.x0), std::min(all.y0, b.y0), std::max(all.x1, b.x1), std::max(all.y1, b.y1)};
  }
  auto clampTo = [](double v, int hi) { return static_cast<int>(std::clamp(v, 0.0, static_cast<double>(hi))); };
  // The pixel span of all bounds, cut to the image: a left edge at −3.2 floors to −4 and becomes
  // 0.
  const int ya = clampTo(std::floor(all.y0), image.height);
  const int yb = clampTo(std::floor(all.y1) + 1, image.height);
  const int xa = clampTo(std::floor(all.x0), image.width);
  const int xb = clampTo(std::floor(all.x1) + 1, image.width);

  std::vector<const Shape*> near;
  near.reserve(shapes.size());
  for (int y = ya; y < yb; ++y) {
    for (int x = xa; x < xb; ++x) {
      near.clear();
      for (std::size_t i = 0; i < shapes.size(); ++i) {
        const Box& b = boxes[i];
        // Shapes whose bounds touch the pixel's unit square, edges included.
        if (b.x1 >= x && b.x0 <= x + 1 && b.y1 >= y && b.y0 <= y + 1) near.push_back(&shapes[i]);
      }
      if (near.empty()) continue;
      int k = 0;
      // 0.125 and 0.875 are the outermost positions of the 4×4 sample grid below.
      const double lo_x = x + 0.125, hi_x = x + 0.875, lo_y = y + 0.125, hi_y = y + 0.875;
      for (const Shape* s : near) {
        if (Inside(*s, lo_x, lo_y) && Inside(*s, hi_x, lo_y) && Inside(*s, lo_x, hi_y) &&
            Inside(*s, hi_x, hi_y)) {
          k = 16;
          break;
        }
      }
      if (k == 0) {
        for (int n = 0; n < 4; ++n) {
          const double sy = y + (n + 0.5) * 0.25;
          for (int m = 0; m < 4; ++m) {
            const double sx = x + (m + 0.5) * 0.25;
            for (const Shape* s : near) {
              // A sample counts once when any nearby shape covers it, so overlapping shapes are
              // not counted twice.
              if (Inside(*s, sx, sy)) {
                ++k;
                break;
              }
            }
          }
        }
      }
      // Coverage is k/16 scaled by the colour's alpha: 8 samples at alpha 221 give 0.5 × 221/255 ≈
      // 0.43.
      if (k > 0) blend(image, x, y, colour, k * 0.0625 * colour.a / 255.0);
    }
  }
}

namespace {

void paintStatusDot(Picture& image, int status, int size) {
  const std::optional<Colour> dot = StatusColour(status);
  if (!dot) return;
  const double S = size;
  // For size 32, the dot has radius D = 5.44 and centre C = 25.56, which keeps it 1 px in from the
  // bottom-right edge. The white rim is about 0.96 px wider and is painted first, so the coloured
  // body covers its middle.
  const double D = 0.17 * S;
  const double C = S - D - 1;
  const Shape rim[] = {Circle{C, C, 0.03 * S + D}};
  paint(image, rim, Colour{255, 255, 255, 255});
  const Shape body[] = {Circle{C, C, D}};
  paint(image, body, *dot);
}

}  // namespace

Picture Image(std::string_view kind, Colour colour, int status, int size) {
  // A negative size gives an empty picture, and paint returns at once on an empty picture.
  Picture image = Picture::Transparent(std::max(size, 0), std::max(size, 0));
  const double S = size;
  std::vector<Shape> body;
  if (kind == "cloud") {
    body = {Circle{0.36 * S, 0.52 * S, 0.22 * S}, Circle{0.58 * S, 0.42 * S, 0.26 * S},
            Circle{0.74 * S, 0.58 * S, 0.18 * S}, RoundRect{0.16 * S, 0.52 * S, 0.78 * S, 0.76 * S, 0.08 * S}};
  } else if (kind == "folder") {
    body = {RoundRect{0.1 * S, 0.22 * S, 0.46 * S, 0.4 * S, 0.05 * S},
            RoundRect{0.1 * S, 0.32 * S, 0.9 * S, 0.8 * S, 0.07 * S}};
  } else {
    // Any kind other than cloud or folder, drive included, gets this one rounded rectangle.
    body = {RoundRect{0.1 * S, 0.28 * S, 0.9 * S, 0.72 * S, 0.1 * S}};
  }
  paint(image, body, colour);
  if (kind == "drive") {
    const Shape light[] = {Circle{0.76 * S, 0.5 * S, 0.06 * S}};
    // A white light at alpha 221 over the drive body.
    paint(image, light, Colour{255, 255, 255, 221});
  }
  paintStatusDot(image, status, size);
  return image;
}

Picture Badge(const Picture& source, int status, int size) {
  Picture image = Picture::Transparent(std::max(size, 0), std::max(size, 0));
  // The status dot is drawn after the source, so it lies on top.
  scaleOnto(source, image);
  paintStatusDot(image, status, size);
  return image;
}

namespace {

Picture makeLogo(int fallback_size) {
  // A decoded logo is used at its own size; fallback_size applies only to the drawn drive.
  if (Result<Picture> decoded = DecodePicture(LogoPNG()); decoded && !decoded->Empty()) {
    return std::move(*decoded);
  }
  const auto& colours = Colours();
  auto blue = colours.find("Blue");
  // Blue when the table has it, else Teams purple.
  const Colour colour = blue != colours.end() ? blue->second : colours.find("Teams purple")->second;
  return Image("drive", colour, kStatusNone, fallback_size);
}

}  // namespace

const Picture& Logo() {
  // The function-local static is built once, on first call.
  static const Picture logo = makeLogo(512);
  return logo;
}

const Picture& AppLogo() {
  static const Picture logo = [] {
    const Picture full = makeLogo(kAppLogoSize);
    // Scaled only when the logo is not already a kAppLogoSize square.
    return full.width == kAppLogoSize && full.height == kAppLogoSize ? full : scale(full, kAppLogoSize);
  }();
  return logo;
}

}  // namespace nimbrel::icons
