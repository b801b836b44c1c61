// The ICO and ICNS layouts, scaling, PNG round trips and the ICNS reader.
#include <gtest/gtest.h>

#include "fixtures.h"
#include "icons/icons.h"

namespace nimbrel::icons {
namespace {

using test::BE32;
using test::ICNSData;
using test::LE16;
using test::LE32;
using test::Noise;
using test::PNGHeader;
using test::Solid;

// Records a non-fatal failure carrying the decoder's message when decoding fails. It then returns
// a default Picture, so the test keeps running and its own size and pixel checks report the
// mismatch.
Picture decoded(std::string_view png) {
  Result<Picture> p = DecodePicture(png);
  EXPECT_TRUE(p.has_value()) << (p ? "" : p.error().Message());
  return p ? *p : Picture{};
}

TEST(ICOTest, LayoutOfHeaderDirectoryAndStreams) {
  // Not square and with colour in every channel: the aspect ratio is not kept.
  const Picture source = Solid(30, 10, Colour{10, 200, 30, 255});
  const std::string ico = ICO(source);
  // 86 is the 6-byte header plus five 16-byte directory entries (6 + 5 * 16). The directory is
  // read below, so the file must be at least this long first.
  ASSERT_GE(ico.size(), 86u);
  EXPECT_EQ(LE16(ico, 0), 0u);
  EXPECT_EQ(LE16(ico, 2), 1u);
  // ASSERT rather than EXPECT, because the loop reads exactly five entries and would run past a
  // shorter directory.
  ASSERT_EQ(LE16(ico, 4), 5u);

  // The directory is expected largest first, so entry i belongs to sizes[i].
  const int sizes[] = {256, 64, 48, 32, 16};
  std::uint32_t expected_offset = 86;
  for (int i = 0; i < 5; ++i) {
    SCOPED_TRACE(sizes[i]);
    // Entry i starts at 6 + 16 * i; the 48 entry (i = 2), for example, starts at 38. Its fields
    // are width and height bytes (0 standing for 256), a zero palette count and reserved byte, 1
    // plane, 32 bits, then the stream's byte length and offset.
    const std::size_t e = 6 + 16 * i;
    EXPECT_EQ(static_cast<std::uint8_t>(ico[e]), sizes[i] == 256 ? 0 : sizes[i]);
    EXPECT_EQ(static_cast<std::uint8_t>(ico[e + 1]), sizes[i] == 256 ? 0 : sizes[i]);
    EXPECT_EQ(ico[e + 2], 0);
    EXPECT_EQ(ico[e + 3], 0);
    EXPECT_EQ(LE16(ico, e + 4), 1u);
    EXPECT_EQ(LE16(ico, e + 6), 32u);
    const std::uint32_t length = LE32(ico, e + 8);
    // Streams must lie back to back in directory order. The first starts at 86, and each later one
    // starts where the previous one ended.
    EXPECT_EQ(LE32(ico, e + 12), expected_offset);
    ASSERT_LE(expected_offset + length, ico.size());
    const std::string_view png = std::string_view(ico).substr(expected_offset, length);
    EXPECT_EQ(png.substr(0, 8), std::string_view("\x89PNG\r\n\x1a\n", 8));
    const Picture p = decoded(png);
    EXPECT_EQ(p.width, sizes[i]);
    EXPECT_EQ(p.height, sizes[i]);
    // A flat colour stays that colour at every size, edges included.
    EXPECT_EQ(p.At(0, 0), (Colour{10, 200, 30, 255}));
    EXPECT_EQ(p.At(sizes[i] - 1, sizes[i] / 2), (Colour{10, 200, 30, 255}));
    expected_offset += length;
  }
  // The last stream must end exactly at the end of the file, with no trailing bytes.
  EXPECT_EQ(expected_offset, ico.size());
}

TEST(ICOTest, TranslucentColourSurvivesInStraightAlpha) {
  // Straight and premultiplied sources of the same colour give that colour,
  // not one darkened by its alpha.
  const Picture straight = Solid(8, 8, Colour{200, 100, 50, 128});
  // Both the straight and the premultiplied form are run through ICO; SCOPED_TRACE prints which
  // one failed.
  for (const Picture& source : {straight, straight.Premultiplied()}) {
    SCOPED_TRACE(source.premultiplied);
    const std::string ico = ICO(source);
    // The first entry's length (offset 6 + 8) and stream offset (6 + 12) pick out the 256 stream,
    // and (100, 100) lies inside it. The tolerance of 2 allows for rounding: PictureTest below
    // shows 200 at alpha 128 coming back as 199.
    const Picture p = decoded(std::string_view(ico).substr(LE32(ico, 6 + 12), LE32(ico, 6 + 8)));
    const Colour c = p.At(100, 100);
    EXPECT_EQ(c.a, 128);
    EXPECT_NEAR(c.r, 200, 2);
    EXPECT_NEAR(c.g, 100, 2);
    EXPECT_NEAR(c.b, 50, 2);
  }
}

TEST(ICNSTest, LayoutOfTheLogo) {
  const std::string icns = ICNS(Logo());
  ASSERT_GE(icns.size(), 8u);
  EXPECT_EQ(icns.substr(0, 4), "icns");
  // The length field at offset 4 counts the whole file, including its own 8-byte header.
  EXPECT_EQ(BE32(icns, 4), icns.size());
  const std::pair<std::string, int> elements[] = {{"ic07", 128}, {"ic08", 256}, {"ic09", 512}};
  std::size_t n = 8;
  for (const auto& [type, size] : elements) {
    SCOPED_TRACE(type);
    ASSERT_LE(n + 8, icns.size());
    EXPECT_EQ(icns.substr(n, 4), type);
    // An element's length includes its own 8-byte type and length header. Its payload is therefore
    // length - 8 bytes starting at n + 8, and the next element starts at n + length.
    const std::uint32_t length = BE32(icns, n + 4);
    ASSERT_LE(n + length, icns.size());
    const Picture p = decoded(std::string_view(icns).substr(n + 8, length - 8));
    EXPECT_EQ(p.width, size);
    EXPECT_EQ(p.height, size);
    n += length;
  }
  EXPECT_EQ(n, icns.size());
}

TEST(ICNSTest, A512SourceIsStoredWithoutResampling) {
  const Picture source = Noise(512, 512);  // translucent noise: any resampling or premultiplying shows
  const std::string icns = ICNS(source);
  // There is no directory to consult: each element is found by adding the previous element's
  // length, beginning right after the 8-byte file header.
  const std::size_t ic07 = 8;
  const std::size_t ic08 = ic07 + BE32(icns, ic07 + 4);
  const std::size_t ic09 = ic08 + BE32(icns, ic08 + 4);
  ASSERT_EQ(icns.substr(ic09, 4), "ic09");
  const Picture stored = decoded(std::string_view(icns).substr(ic09 + 8, BE32(icns, ic09 + 4) - 8));
  EXPECT_EQ(stored.width, 512);
  // Exact byte equality with translucent straight noise leaves no room for resampling or for a
  // premultiply-and-back round trip, since either would change some colours.
  EXPECT_EQ(stored.pixels, source.pixels);
  // The smaller elements are resampled.
  EXPECT_EQ(decoded(std::string_view(icns).substr(ic08 + 8, BE32(icns, ic08 + 4) - 8)).width, 256);
}

TEST(ScaleTest, SameSizeIsTheImageItselfOtherSizesAreNewPremultipliedCopies) {
  const Picture source = Noise(20, 20);
  // At the requested size the result keeps the source's straight flag and its bytes unchanged.
  const Picture same = scale(source, 20);
  EXPECT_FALSE(same.premultiplied);
  EXPECT_EQ(same.pixels, source.pixels);
  const Picture smaller = scale(source, 10);
  EXPECT_EQ(smaller.width, 10);
  EXPECT_TRUE(smaller.premultiplied);
  // In premultiplied pixels no colour channel exceeds alpha, while straight noise often breaks
  // this rule. Each pixel is therefore checked, and the first bad byte index is printed.
  for (std::size_t i = 0; i < smaller.pixels.size(); i += 4) {
    for (int c = 0; c < 3; ++c) ASSERT_LE(smaller.pixels[i + c], smaller.pixels[i + 3]) << i;
  }
  // Not square becomes square.
  EXPECT_EQ(scale(Noise(7, 3), 5).height, 5);
}

TEST(ScaleTest, ShrinkingAveragesEverySourcePixel) {
  // Alternating black and white columns shrink to an even grey: the kernel is
  // widened so that no column is skipped.
  Picture stripes = Picture::Transparent(64, 4, false);
  for (int y = 0; y < 4; ++y) {
    for (int x = 0; x < 64; ++x) {
      const std::uint8_t v = x % 2 ? 255 : 0;
      std::uint8_t* p = &stripes.pixels[(y * 64 + x) * 4];
      p[0] = p[1] = p[2] = v;
      p[3] = 255;
    }
  }
  // Going from 64 to 4 gives each output pixel 16 source columns, 8 black and 8 white. Their mean
  // is 127.5, within 3 of 128.
  const Picture small = scale(stripes, 4);
  // Only columns 1 and 2 are checked, leaving out the two columns at the picture's edges.
  for (int x = 1; x < 3; ++x) {
    SCOPED_TRACE(x);
    EXPECT_NEAR(small.At(x, 2).r, 128, 3);
    EXPECT_EQ(small.At(x, 2).a, 255);
  }
}

TEST(ScaleTest, TallAndWideSourcesResampleAlike) {
  // A tall source is resampled rows first, a wide one columns first; the
  // transposed picture must give the transposed result.
  const Picture wide = Noise(300, 3);
  Picture tall = Picture::Transparent(3, 300, false);
  for (int y = 0; y < 300; ++y) {
    for (int x = 0; x < 3; ++x) {
      // Tall pixel (x, y) takes wide pixel (y, x). The wide picture is 300 pixels across, so that
      // pixel's byte index is (x * 300 + y) * 4.
      std::copy_n(&wide.pixels[(x * 300 + y) * 4], 4, &tall.pixels[(y * 3 + x) * 4]);
    }
  }
  const Picture a = scale(wide, 8);
  const Picture b = scale(tall, 8);
  for (int y = 0; y < 8; ++y) {
    for (int x = 0; x < 8; ++x) {
      SCOPED_TRACE(testing::Message() << x << "," << y);
      // Output (x, y) of the wide source is compared with output (y, x) of the tall one. The
      // tolerance of 1 allows for rounding differences between the two pass orders.
      const Colour p = a.At(x, y), q = b.At(y, x);
      EXPECT_NEAR(p.r, q.r, 1);
      EXPECT_NEAR(p.g, q.g, 1);
      EXPECT_NEAR(p.b, q.b, 1);
      EXPECT_NEAR(p.a, q.a, 1);
    }
  }
}

TEST(PictureTest, StraightAndPremultipliedConversions) {
  Picture p = Picture::Transparent(3, 1, false);
  // One colour at three alphas: 255, 0 and 128.
  const std::uint8_t px[] = {200, 100, 50, 255, 200, 100, 50, 0, 200, 100, 50, 128};
  std::copy(std::begin(px), std::end(px), p.pixels.begin());
  const Picture pre = p.Premultiplied();
  EXPECT_TRUE(pre.premultiplied);
  EXPECT_EQ(pre.At(0, 0), (Colour{200, 100, 50, 255}));
  EXPECT_EQ(pre.At(1, 0), (Colour{0, 0, 0, 0}));
  // At alpha 128: 200 * 128 / 255 = 100.4, 100 * 128 / 255 = 50.2 and 50 * 128 / 255 = 25.1,
  // giving 100, 50 and 25.
  EXPECT_EQ(pre.At(2, 0), (Colour{100, 50, 25, 128}));
  const Picture back = pre.Straight();
  EXPECT_FALSE(back.premultiplied);
  EXPECT_EQ(back.At(0, 0), p.At(0, 0));
  // Going back, 100 * 255 / 128 = 199.2, 50 * 255 / 128 = 99.6 and 25 * 255 / 128 = 49.8 become
  // 199, 99 and 49, so the values are taken down. The pixel at alpha 0 is not compared, because
  // its colour cannot be recovered from zeros.
  EXPECT_EQ(back.At(2, 0), (Colour{199, 99, 49, 128}));
  // Converting to what a picture already is changes nothing.
  EXPECT_EQ(p.Straight().pixels, p.pixels);
  EXPECT_EQ(pre.Premultiplied().pixels, pre.pixels);
}

TEST(PNGTest, EncodeDecodeRoundTrip) {
  const Picture source = Noise(33, 17);
  const std::string png = EncodePNG(source);
  const Picture back = decoded(png);
  EXPECT_FALSE(back.premultiplied);
  EXPECT_EQ(back.width, 33);
  EXPECT_EQ(back.height, 17);
  // Exact equality shows the PNG round trip loses nothing and returns straight alpha.
  EXPECT_EQ(back.pixels, source.pixels);
}

TEST(LargestPNGTest, CraftedData) {
  // png1024 is 1024 x 2, so a result's height tells which element won. wide_a and wide_b share the
  // width 32 but differ in height, which shows that a tie goes to the earlier element.
  const std::string png16 = EncodePNG(Solid(16, 16, Colour{1, 2, 3, 255}));
  const std::string png1024 = EncodePNG(Solid(1024, 2, Colour{4, 5, 6, 255}));
  const std::string wide_a = EncodePNG(Solid(32, 1, Colour{7, 7, 7, 255}));
  const std::string wide_b = EncodePNG(Solid(32, 2, Colour{9, 9, 9, 255}));
  const std::string not_png = std::string(40, 'x');
  // A valid signature and IHDR followed by bytes that are not chunks, so the element looks like a
  // PNG but fails to decode.
  const std::string broken_png = PNGHeader(8, 8, "garbage");
  std::string long_second = ICNSData({{"ic07", png16}, {"ic09", png1024}});
  {
    // The second element claims one byte more than there is.
    const std::size_t second = 8 + 8 + png16.size();
    std::string length;
    test::PutBE32(length, BE32(long_second, second + 4) + 1);
    long_second.replace(second + 4, 4, length);
  }
  std::string short_length = ICNSData({{"ic07", png16}, {"ic08", png1024}});
  // Bytes 12 to 15 hold the first element's big-endian length, which becomes 7 here.
  short_length[8 + 4] = short_length[8 + 5] = short_length[8 + 6] = 0;
  short_length[8 + 7] = 7;  // below the element header's own 8 bytes

  struct Case {
    std::string name;
    std::string data;
    int width;  // 0: fails with "invalid argument"
    int height;
  };
  // Each case is ICNS data with the width and height expected of the chosen element. Elements win
  // by width alone, as the equal-widths case shows: the taller one loses.
  const Case cases[] = {
      {"16 and 1024", ICNSData({{"ic04", png16}, {"ic10", png1024}}), 1024, 2},
      {"1024 first", ICNSData({{"ic10", png1024}, {"ic04", png16}}), 1024, 2},
      {"equal widths keep the earlier", ICNSData({{"ic05", wide_a}, {"ic06", wide_b}}), 32, 1},
      {"non-PNG elements skipped", ICNSData({{"TOC ", not_png}, {"ic04", png16}, {"is32", not_png}}), 16, 16},
      {"PNG that does not decode skipped", ICNSData({{"ic10", broken_png}, {"ic04", png16}}), 16, 16},
      {"second length past the end", long_second, 16, 16},
      {"only non-PNG", ICNSData({{"is32", not_png}, {"s8mk", not_png}}), 0, 0},
      {"no elements", ICNSData({}), 0, 0},
      {"length below 8 stops the walk", short_length, 0, 0},
      {"payload of exactly the magic", ICNSData({{"ic04", "\x89PNG"}}), 0, 0},
      {"trailing bytes", ICNSData({{"ic04", png16}}) + "abc", 16, 16},
      {"seven bytes", std::string("icns\0\0\0", 7), 0, 0},
      {"other magic", "icnx" + ICNSData({{"ic04", png16}}).substr(4), 0, 0},
      {"empty", "", 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Every failure, whatever its cause, must give kInvalidArgument with exactly the message
    // "invalid argument".
    Result<Picture> r = largestPNG(c.data);
    if (c.width == 0) {
      ASSERT_FALSE(r.has_value());
      EXPECT_TRUE(Is(r.error(), kInvalidArgument));
      EXPECT_EQ(r.error().Message(), "invalid argument");
    } else {
      ASSERT_TRUE(r.has_value()) << r.error().Message();
      EXPECT_EQ(r->width, c.width);
      EXPECT_EQ(r->height, c.height);
    }
  }
}

TEST(ExtensionTest, LastElementLastDotAnyCase) {
  const std::tuple<std::string, std::string, bool> cases[] = {
      {"icon.ICO", ".ico", true},        {"a/b/c.Ico", ".ico", true},        {"C:\\x\\y.ico", ".ico", true},
      {"x.ico.png", ".ico", false},      {"dir.ico/file", ".ico", false},    {"dir.ico\\file", ".ico", false},
      {"ico", ".ico", false},            {".ico", ".ico", true},             {"Nimbrel.icns", ".icns", true},
      {"Nimbrel.icns", ".ico", false},   {"", ".ico", false},
  };
  for (const auto& [path, ext, want] : cases) {
    SCOPED_TRACE(path);
    EXPECT_EQ(HasExtension(path, ext), want);
  }
}

}  // namespace
}  // namespace nimbrel::icons
