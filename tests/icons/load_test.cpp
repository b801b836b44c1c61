// Loading a user's picture: every registered format recognised by content,
// ICNS files by their extension, and bad files refused with an error.
#include <gtest/gtest.h>

#include <stb/stb_image_write.h>

#include "base/paths.h"
#include "fixtures.h"
#include "icons/icons.h"
#include "support/files.h"

namespace nimbrel::icons {
namespace {

using support::TempFolder;
using support::WriteFile;
using test::ICNSData;
using test::ICOBitmap;
using test::ICOEntry;
using test::ICOFile;
using test::Noise;
using test::PNGHeader;
using test::Solid;

// Runs one of stb's *_to_func writers with 4 channels from the picture's bytes. The capture-free
// lambda converts to stb's function pointer and appends each piece it is handed to the string
// passed as the context.
std::string stbWrite(int (*write)(stbi_write_func*, void*, int, int, int, const void*), const Picture& p) {
  std::string out;
  write([](void* ctx, void* data, int size) { static_cast<std::string*>(ctx)->append(static_cast<char*>(data), size); },
        &out, p.width, p.height, 4, p.pixels.data());
  return out;
}

// JPEG gets its own helper because its writer takes an extra quality argument, 95 here. The result
// is lossy, so its colours are compared only within a tolerance.
std::string jpeg(const Picture& p) {
  std::string out;
  stbi_write_jpg_to_func(
      [](void* ctx, void* data, int size) { static_cast<std::string*>(ctx)->append(static_cast<char*>(data), size); },
      &out, p.width, p.height, 4, p.pixels.data(), 95);
  return out;
}

std::string bmp(const Picture& p) { return stbWrite(stbi_write_bmp_to_func, p); }

// Each channel is checked separately, so a failure shows which channel is off.
void expectNear(const Colour& got, const Colour& want, int tolerance) {
  EXPECT_NEAR(got.r, want.r, tolerance);
  EXPECT_NEAR(got.g, want.g, tolerance);
  EXPECT_NEAR(got.b, want.b, tolerance);
  EXPECT_NEAR(got.a, want.a, tolerance);
}

// Each test gets a fresh TempFolder. write places the data under the given name there, passing the
// name through PathFromText, and returns the path for LoadIconFile.
class LoadIconFileTest : public ::testing::Test {
 protected:
  std::filesystem::path write(const std::string& name, const std::string& data) {
    const std::filesystem::path p = dir_.path() / PathFromText(name);
    WriteFile(p, data);
    return p;
  }
  TempFolder dir_;
};

TEST_F(LoadIconFileTest, EveryFormatByContent) {
  // Opaque noise serves the formats whose pixels are compared exactly without their own alpha.
  // Translucent noise goes to the PNG and the 32-bit ICO bitmap.
  const Picture noise = Noise(20, 10, /*opaque=*/true);
  const Picture translucent = Noise(8, 8);
  const Picture icon24 = Noise(4, 4, /*opaque=*/true);
  std::vector<bool> mask(16, false);
  // With the index y * 4 + x, mask bits 0, 5 and 15 are pixels (0, 0), (1, 1) and (3, 3) of the 4
  // x 4 icon.
  mask[0] = mask[5] = mask[15] = true;
  const Colour jpeg_colour{40, 160, 220, 255};

  struct Case {
    std::string name;
    std::string data;
    int width, height;
    const Picture* exact;  // the straight pixels expected, when exact
  };
  // exact is null where the result is rescaled or lossy. ICO(noise) loads back at 256 x 256, and
  // largest.ico loads at 48, the larger of its two entries.
  const Case cases[] = {
      {"pic.png", EncodePNG(noise), 20, 10, &noise},
      {"translucent.png", EncodePNG(translucent), 8, 8, &translucent},
      {"pic.jpg", jpeg(Solid(16, 16, jpeg_colour)), 16, 16, nullptr},
      {"pic.bmp", bmp(noise), 20, 10, &noise},
      {"pic.tif", test::TIFF(noise), 20, 10, &noise},
      {"logo.ico", ICO(noise), 256, 256, nullptr},
      {"bitmap32.ico", ICOFile({{8, 32, ICOBitmap(translucent, 32, {})}}), 8, 8, &translucent},
      {"bitmap24.ico", ICOFile({{4, 24, ICOBitmap(icon24, 24, mask)}}), 4, 4, nullptr},
      {"largest.ico", ICOFile({{16, 32, EncodePNG(Noise(16, 16))}, {48, 32, EncodePNG(Noise(48, 48))}}), 48, 48,
       nullptr},
      // Content decides, not the name.
      {"really-a-png.jpg", EncodePNG(noise), 20, 10, &noise},
      {"no-extension", test::TIFF(noise), 20, 10, &noise},
      {"Bild \xc3\xbc" "ber \xe6\x97\xa5.png", EncodePNG(noise), 20, 10, &noise},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<IconFile> r = LoadIconFile(write(c.name, c.data));
    ASSERT_TRUE(r.has_value()) << r.error().Message();
    EXPECT_EQ(r->picture.width, c.width);
    EXPECT_EQ(r->picture.height, c.height);
    // The loaded picture may be premultiplied, so it is made straight before being compared with
    // the straight source.
    if (c.exact != nullptr) {
      EXPECT_EQ(r->picture.Straight().pixels, c.exact->pixels);
    }
    // Any picture but an ICNS file is converted.
    EXPECT_EQ(r->icns, ICNS(r->picture));
  }

  Result<IconFile> j = LoadIconFile(dir_.path() / "pic.jpg");
  ASSERT_TRUE(j.has_value());
  // The centre of the solid JPEG must be within 3 of its colour, since quality 95 still changes
  // values a little.
  expectNear(j->picture.At(8, 8), jpeg_colour, 3);

  // The mask of a bitmap without alpha makes its pixels transparent.
  Result<IconFile> masked = LoadIconFile(dir_.path() / "bitmap24.ico");
  ASSERT_TRUE(masked.has_value());
  const Picture m = masked->picture.Straight();
  for (int i = 0; i < 16; ++i) {
    SCOPED_TRACE(i);
    // Masked pixels must come back fully transparent black, and all the others as their 24-bit
    // colour.
    const Colour want = mask[i] ? Colour{0, 0, 0, 0} : icon24.At(i % 4, i / 4);
    EXPECT_EQ(m.At(i % 4, i / 4), want);
  }
}

TEST_F(LoadIconFileTest, TranslucentTIFF) {
  const Colour colour{200, 100, 50, 128};
  // A 3 x 2 picture, so (2, 1) is its last pixel; the tolerance of 2 allows for alpha rounding.
  Result<IconFile> r = LoadIconFile(write("t.tiff", test::TIFF(Solid(3, 2, colour))));
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  expectNear(r->picture.Straight().At(2, 1), colour, 2);
}

TEST_F(LoadIconFileTest, ICNSFilesAreKeptAsTheyAre) {
  // The "info" element is no picture. The picture comes from the widest PNG element (256), while
  // icns keeps the file's bytes unchanged.
  const std::string data = ICNSData({{"ic07", EncodePNG(Noise(128, 128))},
                                     {"ic08", EncodePNG(Noise(256, 256))},
                                     {"info", "not a picture"}});
  for (const char* name : {"a.icns", "B.ICNS", "c.IcNs"}) {
    SCOPED_TRACE(name);
    Result<IconFile> r = LoadIconFile(write(name, data));
    ASSERT_TRUE(r.has_value()) << r.error().Message();
    EXPECT_EQ(r->icns, data);
    EXPECT_EQ(r->picture.width, 256);
  }
  // Without the extension ICNS is no picture format.
  Result<IconFile> r = LoadIconFile(write("icns.png", data));
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(Is(r.error(), kUnknownFormat));
}

TEST_F(LoadIconFileTest, BadFilesGiveAnError) {
  const std::string png = EncodePNG(Noise(16, 16));
  const std::string jpg = jpeg(Solid(16, 16, Colour{1, 2, 3, 255}));
  const std::string tif = test::TIFF(Noise(4, 4));
  std::string huge_bmp = bmp(Noise(2, 2, true));
  // 9000 x 9000 in the header: 324 MB of pixels.
  for (int field : {18, 22}) {
    std::string v;
    test::PutLE32(v, 9000);
    huge_bmp.replace(field, 4, v);
  }
  std::string ico_past_end = ICOFile({{16, 32, png}});
  // Cutting 10 bytes from the end leaves the entry's stated length running past the end of the
  // file.
  ico_past_end.resize(ico_past_end.size() - 10);

  struct Case {
    std::string name;
    std::string data;
    // Null where only the failure itself and its message are checked.
    const ErrorKind* kind;  // the identity expected, if any
  };
  const Case cases[] = {
      {"empty.png", "", &kUnknownFormat},
      {"text.png", "hello, world", &kUnknownFormat},
      {"truncated.png", png.substr(0, 40), nullptr},
      {"header-only.png", PNGHeader(16, 16), nullptr},
      {"garbage-data.png", PNGHeader(16, 16, std::string(200, '\x55')), nullptr},
      {"huge.png", PNGHeader(9000, 9000), &kTooLarge},
      // A chunk that claims 2 GiB in a file of a few bytes.
      {"long-chunk.png", PNGHeader(16, 16, std::string("\x7f\xff\xff\xf0IDATxyz", 11)), &kUnknownFormat},
      {"enormous.png", PNGHeader(0x7fffffff, 0x7fffffff), nullptr},
      {"zero.png", PNGHeader(0, 0), nullptr},
      {"truncated.jpg", jpg.substr(0, jpg.size() / 3), nullptr},
      {"magic-only.jpg", "\xff\xd8", nullptr},
      {"huge.bmp", huge_bmp, &kTooLarge},
      {"truncated.bmp", bmp(Noise(8, 8)).substr(0, 60), nullptr},
      {"truncated.tif", tif.substr(0, 30), nullptr},
      {"no-pixels.tif", tif.substr(0, tif.size() - 64), nullptr},
      {"huge.tif", test::TIFF(Noise(2, 2), {9000, 9000}), &kTooLarge},
      {"header-only.ico", std::string("\0\0\1\0", 4), nullptr},
      {"no-images.ico", ICOFile({}), nullptr},
      {"past-the-end.ico", ico_past_end, nullptr},
      {"bad-bitmap.ico", ICOFile({{16, 32, std::string(40, '\0')}}), nullptr},
      {"short-bitmap.ico", ICOFile({{8, 32, ICOBitmap(Noise(8, 8), 32, {}).substr(0, 100)}}), nullptr},
      {"huge-png.ico", ICOFile({{0, 32, PNGHeader(9000, 9000)}}), &kTooLarge},
      {"no-png.icns", ICNSData({{"is32", "abcdefgh"}}), &kInvalidArgument},
      {"garbage.icns", "not icns at all", &kInvalidArgument},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<IconFile> r = LoadIconFile(write(c.name, c.data));
    ASSERT_FALSE(r.has_value());
    EXPECT_FALSE(r.error().Message().empty());
    if (c.kind != nullptr) {
      EXPECT_TRUE(Is(r.error(), *c.kind)) << r.error().Message();
    }
  }
}

// A PNG of w x h RGBA pixels whose image data inflates to `inflated` zero
// bytes (the right amount is h * (1 + 4 * w)).
std::string zeroPNG(std::uint32_t w, std::uint32_t h, std::uint64_t inflated) {
  // For example, 16 x 16 needs 16 * (1 + 64) = 1040 bytes: one filter byte per row plus 4 bytes
  // per pixel.
  return PNGHeader(w, h, test::PNGChunk("IDAT", test::ZlibZeros(inflated)) + test::PNGChunk("IEND", ""));
}

// Pictures made to exhaust memory are refused from their headers, before
// the memory is taken; pictures of the same make but honest sizes load.
TEST_F(LoadIconFileTest, HostilePicturesAreRefusedBeforeTheyTakeMemory) {
  // 16777216 x 1 (the widest stb reads): 64 MiB of pixels, and about 1 GiB
  // per icon size for the scaler.
  const std::string wide = zeroPNG(16777216, 1, 16777216ull * 4 + 1);
  // 1 x 1 whose data inflates to 2 GiB.
  const std::string bomb = zeroPNG(1, 1, 1ull << 31);
  // The wide case inflates to exactly 16777216 * 4 + 1 bytes, the right amount for its single row,
  // so only the side limit of 16384 refuses it. "wider" is refused from its header alone, despite
  // its 4096 bytes of data. big.png exceeds kMaxFileBytes by the size of its PNG.
  struct Case {
    std::string name;
    std::string data;
    std::string text;  // part of the message
  } cases[] = {
      {"wide.png", wide, "image: too large (16777216 x 1 pixels; at most 16384 on a side)"},
      {"wider.png", zeroPNG(67108864, 1, 4096), "image: too large (67108864 x 1 pixels; at most 16384 on a side)"},
      {"bomb.png", bomb, "image: the data of a 1 x 1 picture is larger than its size"},
      {"bomb.ico", ICOFile({{16, 32, bomb}}), "image: the data of a 1 x 1 picture is larger than its size"},
      {"narrow.png", EncodePNG(Noise(2, 2050)), "image: too long and narrow (2 x 2050 pixels)"},
      {"long.bmp", bmp(Noise(2050, 2)), "image: too long and narrow (2050 x 2 pixels)"},
      {"big.png", EncodePNG(Noise(4, 4)) + std::string(kMaxFileBytes, '\0'), "too large for a picture"},
  };
  // Each case must fail as kTooLarge, and its message must contain the expected text.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<IconFile> r = LoadIconFile(write(c.name, c.data));
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(Is(r.error(), kTooLarge)) << r.error().Message();
    EXPECT_NE(r.error().Message().find(c.text), std::string::npos) << r.error().Message();
  }

  // side.png sits exactly at the 16384 side limit, and ratio.png (2048 x 2, 1024 to 1) loads where
  // 2 x 2050 (1025 to 1) was refused. In bomb-inside, 1024 x 1024 needs 1024 * 4097 = 4195328
  // bytes but inflates to 64 MiB.
  struct Good {
    std::string name;
    std::string data;
    int width, height;
  } goods[] = {
      {"zeros.png", zeroPNG(16, 16, 16 * (1 + 4 * 16)), 16, 16},
      {"side.png", zeroPNG(16384, 16, 16ull * (1 + 4 * 16384)), 16384, 16},
      {"ratio.png", EncodePNG(Noise(2048, 2)), 2048, 2},
      // The widest element does not decode: the next widest serves.
      {"bomb-inside.icns", ICNSData({{"ic07", EncodePNG(Noise(16, 16))}, {"ic10", zeroPNG(1024, 1024, 64ull << 20)}}),
       16, 16},
  };
  for (const Good& g : goods) {
    SCOPED_TRACE(g.name);
    Result<IconFile> r = LoadIconFile(write(g.name, g.data));
    ASSERT_TRUE(r.has_value()) << r.error().Message();
    EXPECT_EQ(r->picture.width, g.width);
    EXPECT_EQ(r->picture.height, g.height);
  }
}

TEST_F(LoadIconFileTest, MissingFileNamesThePath) {
  Result<IconFile> r = LoadIconFile(dir_.path() / "absent.png");
  ASSERT_FALSE(r.has_value());
  // rfind from position 0 tests for a prefix, so the message must begin with "open " and also name
  // the missing file.
  EXPECT_EQ(r.error().Message().rfind("open ", 0), 0u) << r.error().Message();
  EXPECT_NE(r.error().Message().find("absent.png"), std::string::npos);
}

}  // namespace
}  // namespace nimbrel::icons
