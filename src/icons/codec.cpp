// Decoding pictures by their content (PNG, JPEG, BMP through stb; TIFF through
// the platform; ICO read here) and encoding PNG.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>

#include <stb/stb_image.h>
#include <stb/stb_image_write.h>

#include "icons/icons.h"
#include "icons/internal.h"

namespace nimbrel::icons {
namespace {

std::uint32_t le16(const unsigned char* p) { return p[0] | (p[1] << 8); }
std::uint32_t le32(const unsigned char* p) {
  return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}
void putLE16(std::string& out, std::uint32_t v) {
  out.push_back(static_cast<char>(v & 0xff));
  out.push_back(static_cast<char>((v >> 8) & 0xff));
}
void putLE32(std::string& out, std::uint32_t v) {
  putLE16(out, v & 0xffff);
  putLE16(out, v >> 16);
}

bool startsWith(std::string_view data, std::string_view magic) { return data.substr(0, magic.size()) == magic; }

constexpr std::string_view kPNGMagic{"\x89PNG\r\n\x1a\n", 8};
constexpr std::string_view kICOMagic{"\x00\x00\x01\x00", 4};

// A BMP file around the bitmap of an ICO entry, whose header gives twice the
// height (the colour rows, then a 1-bit transparency mask). Returns the file
// and the picture's size and depth, or nothing for a header we do not read.
struct IconBitmap {
  std::string file;
  int width = 0;
  int height = 0;
  int bits = 0;
  std::size_t mask_offset = 0;  // in the entry
};

std::optional<IconBitmap> iconBitmap(std::string_view entry) {
  const auto* p = reinterpret_cast<const unsigned char*>(entry.data());
  if (entry.size() < 40) return std::nullopt;
  const std::uint32_t header = le32(p);
  if (header < 40 || header > entry.size()) return std::nullopt;
  const auto width = static_cast<std::int32_t>(le32(p + 4));
  const auto height2 = static_cast<std::int32_t>(le32(p + 8));
  const std::uint32_t bits = le16(p + 14);
  const std::uint32_t compression = le32(p + 16);
  std::uint32_t colours = le32(p + 32);
  if (width <= 0 || height2 <= 0 || height2 % 2 != 0 || width > (1 << 16) || height2 > (1 << 17)) return std::nullopt;
  if (compression != 0) return std::nullopt;  // BI_RGB only, as icons are written
  if (bits != 1 && bits != 4 && bits != 8 && bits != 24 && bits != 32) return std::nullopt;
  if (bits <= 8 && colours == 0) colours = 1u << bits;
  if (colours > 256) return std::nullopt;
  const std::uint64_t palette = bits <= 8 ? colours * 4ull : 0;

  IconBitmap bmp;
  bmp.width = width;
  bmp.height = height2 / 2;
  bmp.bits = static_cast<int>(bits);
  const std::uint64_t row = ((static_cast<std::uint64_t>(width) * bits + 31) / 32) * 4;
  bmp.mask_offset = header + palette + row * bmp.height;
  if (header + palette + row * bmp.height > entry.size()) return std::nullopt;

  // File header (14 bytes), then the entry with the height halved.
  std::string file = "BM";
  putLE32(file, static_cast<std::uint32_t>(14 + entry.size()));
  putLE32(file, 0);
  putLE32(file, static_cast<std::uint32_t>(14 + header + palette));
  file.append(entry);
  const auto half = static_cast<std::uint32_t>(bmp.height);
  for (int i = 0; i < 4; ++i) file[14 + 8 + i] = static_cast<char>((half >> (8 * i)) & 0xff);
  bmp.file = std::move(file);
  return bmp;
}

// Applies the 1-bit mask of an icon bitmap (set bits are transparent) to a
// picture with fewer than 32 bits per pixel, whose colour rows carry no alpha.
void applyMask(Picture& picture, std::string_view entry, const IconBitmap& bmp) {
  const std::size_t row = ((static_cast<std::size_t>(bmp.width) + 31) / 32) * 4;
  if (bmp.mask_offset + row * bmp.height > entry.size()) return;  // no mask: opaque
  const auto* mask = reinterpret_cast<const unsigned char*>(entry.data()) + bmp.mask_offset;
  for (int y = 0; y < bmp.height; ++y) {
    const unsigned char* bits = mask + (bmp.height - 1 - y) * row;  // rows bottom up
    for (int x = 0; x < bmp.width; ++x) {
      if (bits[x / 8] & (0x80 >> (x % 8))) {
        std::memset(&picture.pixels[(static_cast<std::size_t>(y) * picture.width + x) * 4], 0, 4);
      }
    }
  }
}

Result<Picture> decodeICO(std::string_view data) {
  const auto* p = reinterpret_cast<const unsigned char*>(data.data());
  if (data.size() < 6) return Fail(Error(kUnknownFormat, "ico: truncated header"));
  const std::uint32_t count = le16(p + 4);
  if (count == 0) return Fail(Error(kUnknownFormat, "ico: no images"));
  if (6 + 16ull * count > data.size()) return Fail(Error(kUnknownFormat, "ico: truncated directory"));

  // The largest image by its directory entry (0 meaning 256); on a tie the
  // deeper one, then the first.
  int best = -1;
  std::uint32_t best_area = 0, best_bits = 0;
  for (std::uint32_t i = 0; i < count; ++i) {
    const unsigned char* e = p + 6 + 16 * i;
    const std::uint32_t w = e[0] == 0 ? 256 : e[0];
    const std::uint32_t h = e[1] == 0 ? 256 : e[1];
    const std::uint32_t bits = le16(e + 6);
    const std::uint32_t length = le32(e + 8);
    const std::uint32_t offset = le32(e + 12);
    if (static_cast<std::uint64_t>(offset) + length > data.size() || length == 0) continue;
    if (best < 0 || w * h > best_area || (w * h == best_area && bits > best_bits)) {
      best = static_cast<int>(i);
      best_area = w * h;
      best_bits = bits;
    }
  }
  if (best < 0) return Fail(Error(kUnknownFormat, "ico: no image inside the file"));
  const unsigned char* e = p + 6 + 16 * best;
  const std::string_view entry = data.substr(le32(e + 12), le32(e + 8));
  if (startsWith(entry, kPNGMagic)) return decodeStb(entry);

  std::optional<IconBitmap> bmp = iconBitmap(entry);
  if (!bmp) return Fail(Error(kUnknownFormat, "ico: unsupported bitmap"));
  NIMBREL_ASSIGN_OR_RETURN(Picture picture, decodeStb(bmp->file));
  if (picture.width != bmp->width || picture.height != bmp->height) {
    return Fail(Error(kUnknownFormat, "ico: bitmap size does not match its header"));
  }
  if (bmp->bits < 32) applyMask(picture, entry, *bmp);
  return picture;
}

// Every PNG chunk up to IEND must hold the data its length claims: the
// decoder would otherwise reserve that length (up to 2 GiB) before it finds
// that the file ends. The CRC of the last chunk may be missing.
Status checkPNGChunks(std::string_view data) {
  std::size_t n = 8;
  while (n < data.size()) {
    if (data.size() - n < 8) return Fail(Error(kUnknownFormat, "png: truncated chunk"));
    const auto* p = reinterpret_cast<const unsigned char*>(data.data() + n);
    const std::uint64_t length = (static_cast<std::uint64_t>(p[0]) << 24) | (p[1] << 16) | (p[2] << 8) | p[3];
    if (length > data.size() - n - 8) return Fail(Error(kUnknownFormat, "png: chunk longer than the file"));
    if (data.substr(n + 4, 4) == "IEND") break;
    n += 8 + length + 4;
  }
  return Ok();
}

}  // namespace

Status checkDimensions(std::uint64_t width, std::uint64_t height) {
  if (width == 0 || height == 0) return Fail(Error(kUnknownFormat, "image: empty picture"));
  const auto w = static_cast<unsigned long long>(width);
  const auto h = static_cast<unsigned long long>(height);
  if (width > kMaxSide || height > kMaxSide) {
    return Fail(Error(kTooLarge, Sprintf("image: too large (%llu x %llu pixels; at most %llu on a side)", w, h,
                                         static_cast<unsigned long long>(kMaxSide))));
  }
  if (width > height * kMaxAspect || height > width * kMaxAspect) {
    return Fail(Error(kTooLarge, Sprintf("image: too long and narrow (%llu x %llu pixels)", w, h)));
  }
  if (width * height > kMaxPixelBytes / 4) {
    return Fail(Error(kTooLarge, Sprintf("image: too large (%llu x %llu pixels)", w, h)));
  }
  return Ok();
}

namespace {
// The bound of the decode running on this thread (0: none), and whether stb
// asked for more.
thread_local std::uint64_t growth_bound = 0;
thread_local bool growth_exceeded = false;
}  // namespace

void* stbRealloc(void* p, std::size_t size) {
  if (growth_bound != 0 && size > growth_bound) {
    growth_exceeded = true;
    return nullptr;
  }
  return std::realloc(p, size);
}

GrowthBound::GrowthBound(std::uint64_t bytes) {
  growth_bound = bytes;
  growth_exceeded = false;
}
GrowthBound::~GrowthBound() { growth_bound = 0; }
bool GrowthBound::exceeded() const { return growth_exceeded; }

Result<Picture> decodeStb(std::string_view data) {
  if (data.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) {
    return Fail(Error(kTooLarge, "image: file too large"));
  }
  if (startsWith(data, kPNGMagic)) {
    NIMBREL_RETURN_IF_ERROR(checkPNGChunks(data));
    // The size in the header, checked here: stb refuses some sizes itself
    // and then says no more than "unknown image type".
    if (data.size() >= 24 && data.substr(12, 4) == "IHDR") {
      const auto* p = reinterpret_cast<const unsigned char*>(data.data() + 16);
      auto be32 = [](const unsigned char* b) {
        return (static_cast<std::uint32_t>(b[0]) << 24) | (b[1] << 16) | (b[2] << 8) | b[3];
      };
      NIMBREL_RETURN_IF_ERROR(checkDimensions(be32(p), be32(p + 4)));
    }
  }
  const auto* bytes = reinterpret_cast<const stbi_uc*>(data.data());
  const int length = static_cast<int>(data.size());
  int w = 0, h = 0, channels = 0;
  if (!stbi_info_from_memory(bytes, length, &w, &h, &channels)) {
    return Fail(Error(kUnknownFormat, Sprintf("image: %s", stbi_failure_reason())));
  }
  NIMBREL_RETURN_IF_ERROR(checkDimensions(static_cast<std::uint64_t>(w), static_cast<std::uint64_t>(h)));
  // What the header's size needs: the image data of 16-bit RGBA rows with
  // their filter bytes. Only the file's compressed data may grow beyond
  // that, to twice the file (stb doubles its buffers).
  const std::uint64_t need = static_cast<std::uint64_t>(h) * (1 + static_cast<std::uint64_t>(w) * 8);
  GrowthBound bound(std::max<std::uint64_t>(need, 2 * static_cast<std::uint64_t>(data.size())) + (64 << 10));
  std::unique_ptr<stbi_uc, void (*)(void*)> pixels(stbi_load_from_memory(bytes, length, &w, &h, &channels, 4),
                                                   stbi_image_free);
  if (!pixels && bound.exceeded()) {
    return Fail(Error(kTooLarge, Sprintf("image: the data of a %d x %d picture is larger than its size", w, h)));
  }
  if (!pixels) return Fail(Error(kUnknownFormat, Sprintf("image: %s", stbi_failure_reason())));
  NIMBREL_RETURN_IF_ERROR(checkDimensions(static_cast<std::uint64_t>(w), static_cast<std::uint64_t>(h)));
  Picture picture;
  picture.width = w;
  picture.height = h;
  picture.premultiplied = false;
  picture.pixels.assign(pixels.get(), pixels.get() + static_cast<std::size_t>(w) * h * 4);
  return picture;
}

std::optional<int> headerWidth(std::string_view data) {
  if (data.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) return std::nullopt;
  int w = 0, h = 0, channels = 0;
  if (!stbi_info_from_memory(reinterpret_cast<const stbi_uc*>(data.data()), static_cast<int>(data.size()), &w, &h,
                             &channels)) {
    return std::nullopt;
  }
  return w;
}

Result<Picture> DecodePicture(std::string_view data) {
  if (startsWith(data, kPNGMagic) || startsWith(data, "\xff\xd8") || startsWith(data, "BM")) return decodeStb(data);
  if (startsWith(data, std::string_view("II*\0", 4)) || startsWith(data, std::string_view("MM\0*", 4))) {
    return decodeTIFF(data);
  }
  if (startsWith(data, kICOMagic)) return decodeICO(data);
  return Fail(kUnknownFormat);
}

std::string EncodePNG(const Picture& image) {
  const Picture straight = image.Straight();
  std::string out;
  if (straight.Empty()) return out;
  stbi_write_png_to_func(
      [](void* context, void* data, int size) {
        static_cast<std::string*>(context)->append(static_cast<const char*>(data), static_cast<std::size_t>(size));
      },
      &out, straight.width, straight.height, 4, straight.pixels.data(), straight.width * 4);
  return out;
}

}  // namespace nimbrel::icons
