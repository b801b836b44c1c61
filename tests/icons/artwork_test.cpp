// The colour tables, shapes, the pixel rules of drawing, the drive pictures,
// badges and the logo.
#include <gtest/gtest.h>

#include <thread>

#include "icons/icons.h"

namespace nimbrel::icons {

void PrintTo(const Colour& c, std::ostream* os) {
  *os << "(" << int(c.r) << ", " << int(c.g) << ", " << int(c.b) << ", " << int(c.a) << ")";
}

namespace {

const Colour kBlue{0, 120, 212, 255};
const Colour kTransparent{0, 0, 0, 0};
const Colour kWhite{255, 255, 255, 255};

TEST(ColoursTest, TablesHoldTheNamedColoursSortedByName) {
  const std::vector<std::pair<std::string, Colour>> want = {
      {"Blue", {0x00, 0x78, 0xD4, 255}},        {"Green", {0x10, 0x7C, 0x10, 255}},
      {"Grey", {0x60, 0x5E, 0x5C, 255}},        {"Orange", {0xCA, 0x50, 0x10, 255}},
      {"Red", {0xD1, 0x34, 0x38, 255}},         {"SharePoint teal", {0x03, 0x83, 0x87, 255}},
      {"Teams purple", {0x5B, 0x5F, 0xC7, 255}},
  };
  using Table = std::vector<std::pair<std::string, Colour>>;
  EXPECT_EQ(Table(Colours().begin(), Colours().end()), want);

  EXPECT_EQ(ColourNamed("Green"), (Colour{0x10, 0x7C, 0x10, 255}));
  for (const char* unknown : {"", "green", "Purple", "Blue "}) {
    SCOPED_TRACE(unknown);
    EXPECT_EQ(ColourNamed(unknown), (Colour{0x5B, 0x5F, 0xC7, 255}));
  }
}

TEST(ColoursTest, StatusColoursOnlyForOneToFour) {
  const std::pair<int, std::optional<Colour>> cases[] = {
      {-1, std::nullopt},
      {0, std::nullopt},
      {1, Colour{0x2E, 0xB8, 0x5C, 255}},
      {2, Colour{0xF7, 0xB5, 0x00, 255}},
      {3, Colour{0xE0, 0x3E, 0x3E, 255}},
      {4, Colour{0x9E, 0x9E, 0x9E, 255}},
      {5, std::nullopt},
  };
  for (const auto& [status, colour] : cases) {
    SCOPED_TRACE(status);
    EXPECT_EQ(StatusColour(status), colour);
  }
  EXPECT_EQ(StatusColours().size(), 4u);
}

TEST(ShapesTest, InsideIncludesTheBoundary) {
  const Shape circle = Circle{10, 10, 5};
  const Shape rect = RoundRect{0, 0, 20, 10, 4};
  struct Case {
    const Shape* shape;
    double x, y;
    bool inside;
  };
  const Case cases[] = {
      {&circle, 10, 10, true},   {&circle, 15, 10, true},    // on the circle
      {&circle, 15.001, 10, false}, {&circle, 13.5, 13.5, true}, {&circle, 13.6, 13.6, false},
      {&rect, 10, 5, true},      {&rect, 0, 5, true},        // on a straight edge
      {&rect, -0.001, 5, false}, {&rect, 20.001, 5, false},  {&rect, 10, 10.001, false},
      {&rect, 0, 0, false},      {&rect, 4, 0, true},        // the corner is cut, the edge is not
      {&rect, 1.2, 1.2, true},   {&rect, 1.1, 1.1, false},   // corner arc around (4, 4): 4 - 2.83 = 1.17
      {&rect, 20, 10, false},    {&rect, 18.8, 8.8, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.x << "," << c.y);
    EXPECT_EQ(Inside(*c.shape, c.x, c.y), c.inside);
  }
}

TEST(PaintTest, HalfCoveredPixelTakesHalfTheColourRoundedAndAlpha127) {
  // Samples sit at 0.125, 0.375, 0.625 and 0.875: a rectangle up to x = 0.5
  // holds 8 of the 16.
  const Shape half[] = {RoundRect{0, 0, 0.5, 1, 0}};
  const Colour colours[] = {{200, 101, 7, 255}, {1, 2, 3, 255}, {255, 255, 255, 255}};
  const Colour want[] = {{100, 51, 4, 127}, {1, 1, 2, 127}, {128, 128, 128, 127}};
  for (std::size_t i = 0; i < std::size(colours); ++i) {
    SCOPED_TRACE(i);
    Picture p = Picture::Transparent(1, 1);
    paint(p, half, colours[i]);
    EXPECT_EQ(p.At(0, 0), want[i]);
  }
}

TEST(PaintTest, OverlappingShapesCountEachSampleOnce) {
  const Shape twice[] = {Circle{2, 2, 10}, RoundRect{0, 0, 4, 4, 0}};
  Picture p = Picture::Transparent(4, 4);
  paint(p, twice, Colour{255, 0, 0, 128});
  // Coverage 16/16 * 128/255, not twice that.
  EXPECT_EQ(p.At(1, 1), (Colour{128, 0, 0, 128}));
}

TEST(PaintTest, ColourAlphaScalesCoverageAndBlendAddsToStoredPixels) {
  struct Case {
    Colour stored;
    Colour colour;
    double coverage;
    Colour want;
  };
  const Case cases[] = {
      {{0, 0, 0, 0}, {255, 255, 255, 255}, 1.0, {255, 255, 255, 255}},
      {{100, 100, 100, 200}, {0, 0, 0, 255}, 0.5, {50, 50, 50, 255}},    // alpha caps at 255
      {{10, 20, 30, 40}, {250, 250, 250, 0}, 0.25, {70, 78, 85, 103}},   // colour alpha unused
      {{0, 120, 212, 255}, {255, 255, 255, 221}, 221 / 255.0, {221, 237, 249, 255}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.want));
    Picture p = Picture::Transparent(2, 1);
    std::copy(&c.stored.r, &c.stored.r + 4, p.pixels.begin() + 4);
    blend(p, 1, 0, c.colour, c.coverage);
    EXPECT_EQ(p.At(1, 0), c.want);
    EXPECT_EQ(p.At(0, 0), kTransparent);
  }
}

TEST(ImageTest, DrivePixels) {
  const Picture p = Image("drive", kBlue, 0, 64);
  ASSERT_EQ(p.width, 64);
  ASSERT_EQ(p.height, 64);
  EXPECT_TRUE(p.premultiplied);
  EXPECT_EQ(p.At(32, 32), kBlue);
  EXPECT_EQ(p.At(0, 0), kTransparent);
  EXPECT_EQ(p.At(63, 63), kTransparent);
  // The light around (48.6, 32): white at 221/255 over the blue body.
  EXPECT_EQ(p.At(48, 32), (Colour{221, 237, 249, 255}));
  // The body's edges: 0.1 * 64 = 6.4 from the left, 0.28 * 64 = 17.92 from the top.
  EXPECT_EQ(p.At(5, 32), kTransparent);
  EXPECT_EQ(p.At(7, 32), kBlue);
  const Colour edge = p.At(6, 32);  // samples 6.125 .. 6.875: 2 of 4 columns inside
  EXPECT_EQ(edge, (Colour{0, 60, 106, 127}));
}

TEST(ImageTest, KindsAndTheirShapes) {
  struct Case {
    std::string kind;
    int x, y;
    Colour want;
  };
  const Colour light{221, 237, 249, 255};
  const Case cases[] = {
      {"drive", 48, 32, light},
      {"disk", 48, 32, kBlue},  // not a kind: the body without the light
      {"", 48, 32, kBlue},
      {"cloud", 37, 26, kBlue},          // inside the middle circle (0.58, 0.42)
      {"cloud", 37, 8, kTransparent},    // above the cloud
      {"cloud", 12, 44, kBlue},          // the rounded base
      {"cloud", 48, 32, kBlue},          // no light
      {"folder", 12, 16, kBlue},         // the tab (0.1 .. 0.46, 0.22 .. 0.4)
      {"folder", 40, 16, kTransparent},  // right of the tab, above the body
      {"folder", 50, 40, kBlue},         // the body
      {"folder", 32, 54, kTransparent},  // below the body (ends at 0.8 * 64 = 51.2)
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind + " " + std::to_string(c.x) + "," + std::to_string(c.y));
    EXPECT_EQ(Image(c.kind, kBlue, 0, 64).At(c.x, c.y), c.want);
  }
}

TEST(ImageTest, StatusDotCentreRadiusAndRim) {
  // Size 64: D = 10.88, centre C = 52.12, white rim out to 12.8.
  const Colour offline{224, 62, 62, 255};
  const Picture dotted = Image("drive", kBlue, 3, 64);
  const Picture plain = Image("drive", kBlue, 0, 64);
  struct Case {
    int x, y;
    Colour with_dot, without;
  };
  const Case cases[] = {
      {52, 52, offline, kTransparent},  // the centre
      {62, 52, offline, kTransparent},  // samples 10.0 .. 10.78 from the centre: inside the dot
      {63, 52, kWhite, kTransparent},   // 11.0 .. 11.8: only the rim
      {52, 63, kWhite, kTransparent},
      {52, 38, kBlue, kBlue},           // 13.2 .. 14.0 above the centre, on the body: untouched
      {32, 32, kBlue, kBlue},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.x) + "," + std::to_string(c.y));
    EXPECT_EQ(dotted.At(c.x, c.y), c.with_dot);
    EXPECT_EQ(plain.At(c.x, c.y), c.without);
  }
  // Statuses without a colour draw the same picture as 0.
  EXPECT_EQ(Image("drive", kBlue, 7, 64).pixels, plain.pixels);
  // Each status its own colour.
  EXPECT_EQ(Image("cloud", kBlue, 1, 64).At(52, 52), (Colour{46, 184, 92, 255}));
}

TEST(ImageTest, SizesScaleTheDrawing) {
  for (int size : {1, 16, 32, 256}) {
    SCOPED_TRACE(size);
    const Picture p = Image("folder", ColourNamed("Green"), 2, size);
    EXPECT_EQ(p.width, size);
    EXPECT_EQ(p.height, size);
    EXPECT_EQ(p.pixels.size(), static_cast<std::size_t>(size) * size * 4);
  }
  EXPECT_EQ(Image("folder", kBlue, 0, 256).At(128, 160), kBlue);
  EXPECT_TRUE(Image("drive", kBlue, 1, 0).Empty());
}

TEST(LogoTest, IsTheEmbeddedPictureOnceForEveryThread) {
  const Picture& logo = Logo();
  EXPECT_EQ(logo.width, 1254);
  EXPECT_EQ(logo.height, 1254);
  EXPECT_EQ(logo.pixels.size(), 1254u * 1254u * 4u);
  ASSERT_FALSE(LogoPNG().empty());
  EXPECT_EQ(LogoPNG().substr(0, 8), std::string_view("\x89PNG\r\n\x1a\n", 8));
  // A rounded-square badge: transparent corners, an opaque dark-blue ground.
  EXPECT_EQ(logo.At(0, 0).a, 0);
  const Colour ground = logo.At(627, 1190);
  EXPECT_EQ(ground.a, 255);
  EXPECT_GT(ground.b, ground.r);
  EXPECT_LT(ground.r + ground.g, 120);

  std::vector<const Picture*> seen(8);
  std::vector<std::thread> threads;
  for (auto& s : seen) threads.emplace_back([&s] { s = &Logo(); });
  for (auto& t : threads) t.join();
  for (const Picture* s : seen) EXPECT_EQ(s, &logo);
}

TEST(BadgeTest, ScalesTheLogoAndAddsTheDot) {
  const Picture badge = Badge(Logo(), 1, 64);
  ASSERT_EQ(badge.width, 64);
  ASSERT_EQ(badge.height, 64);
  EXPECT_TRUE(badge.premultiplied);
  EXPECT_EQ(badge.At(52, 52), (Colour{46, 184, 92, 255}));
  EXPECT_EQ(badge.At(63, 52), kWhite);
  EXPECT_EQ(badge.At(0, 0).a, 0);
  // Away from the dot it is the logo scaled down.
  const Picture plain = Badge(Logo(), 0, 64);
  EXPECT_EQ(badge.At(10, 32), plain.At(10, 32));
  EXPECT_EQ(plain.At(52, 52), scale(Logo(), 64).At(52, 52));
}

TEST(BadgeTest, StretchesWithoutKeepingTheAspectRatio) {
  // A 2 x 1 picture, red left and blue right: each half of the badge keeps
  // its colour.
  Picture wide = Picture::Transparent(2, 1);
  const std::uint8_t px[] = {255, 0, 0, 255, 0, 0, 255, 255};
  std::copy(std::begin(px), std::end(px), wide.pixels.begin());
  const Picture badge = Badge(wide, 0, 16);
  EXPECT_EQ(badge.At(0, 0), (Colour{255, 0, 0, 255}));
  EXPECT_EQ(badge.At(0, 15), (Colour{255, 0, 0, 255}));
  EXPECT_EQ(badge.At(15, 8), (Colour{0, 0, 255, 255}));
}

}  // namespace
}  // namespace nimbrel::icons
