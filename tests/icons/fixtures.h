// Small pictures in every format the icons library reads, built in memory,
// and the byte helpers to take containers apart.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "icons/icons.h"

namespace nimbrel::icons::test {

inline std::uint32_t LE16(std::string_view d, std::size_t at) {
  return static_cast<std::uint8_t>(d[at]) | (static_cast<std::uint8_t>(d[at + 1]) << 8);
}
inline std::uint32_t LE32(std::string_view d, std::size_t at) { return LE16(d, at) | (LE16(d, at + 2) << 16); }
inline std::uint32_t BE32(std::string_view d, std::size_t at) {
  std::uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v = (v << 8) | static_cast<std::uint8_t>(d[at + i]);
  return v;
}
inline void PutLE16(std::string& o, std::uint32_t v) {
  o.push_back(static_cast<char>(v & 0xff));
  o.push_back(static_cast<char>((v >> 8) & 0xff));
}
inline void PutLE32(std::string& o, std::uint32_t v) {
  PutLE16(o, v & 0xffff);
  PutLE16(o, v >> 16);
}
inline void PutBE32(std::string& o, std::uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) o.push_back(static_cast<char>((v >> s) & 0xff));
}

// A straight-alpha picture whose every pixel differs from its neighbours, so
// that any resampling shows.
inline Picture Noise(int w, int h, bool opaque = false) {
  Picture p = Picture::Transparent(w, h, /*premultiplied=*/false);
  std::uint32_t state = 12345;
  for (auto& byte : p.pixels) {
    state = state * 1103515245 + 12345;
    byte = static_cast<std::uint8_t>(state >> 16);
  }
  for (std::size_t i = 3; i < p.pixels.size(); i += 4) {
    if (opaque) p.pixels[i] = 255;
  }
  return p;
}

// One colour all over (straight alpha).
inline Picture Solid(int w, int h, Colour c) {
  Picture p = Picture::Transparent(w, h, /*premultiplied=*/false);
  for (std::size_t i = 0; i < p.pixels.size(); i += 4) {
    p.pixels[i] = c.r;
    p.pixels[i + 1] = c.g;
    p.pixels[i + 2] = c.b;
    p.pixels[i + 3] = c.a;
  }
  return p;
}

inline std::uint32_t Crc32(std::string_view data) {
  static const auto table = [] {
    std::array<std::uint32_t, 256> t{};
    for (std::uint32_t n = 0; n < 256; ++n) {
      std::uint32_t c = n;
      for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xedb88320u & (0u - (c & 1)));
      t[n] = c;
    }
    return t;
  }();
  std::uint32_t crc = 0xffffffffu;
  for (char ch : data) crc = table[(crc ^ static_cast<std::uint8_t>(ch)) & 0xff] ^ (crc >> 8);
  return ~crc;
}

// A PNG chunk: length, type, data and CRC.
inline std::string PNGChunk(std::string_view type, std::string_view data) {
  std::string out;
  PutBE32(out, static_cast<std::uint32_t>(data.size()));
  std::string body(type);
  body += data;
  out += body;
  PutBE32(out, Crc32(body));
  return out;
}

// A zlib stream of `n` zero bytes: one literal, then copies of the 258 bytes
// before, in deflate's fixed codes (13 bits for 258 bytes), so that a small
// file inflates to a great deal.
inline std::string ZlibZeros(std::uint64_t n) {
  std::string out("\x78\x01", 2);
  std::uint64_t acc = 0;
  int bits = 0;
  auto put = [&](std::uint32_t value, int count) {  // least significant bit first
    acc |= static_cast<std::uint64_t>(value) << bits;
    bits += count;
    while (bits >= 8) {
      out.push_back(static_cast<char>(acc & 0xff));
      acc >>= 8;
      bits -= 8;
    }
  };
  auto code = [&](std::uint32_t c, int count) {  // Huffman codes go most significant bit first
    std::uint32_t reversed = 0;
    for (int i = 0; i < count; ++i) reversed |= ((c >> i) & 1) << (count - 1 - i);
    put(reversed, count);
  };
  put(1, 1);  // the final block
  put(1, 2);  // fixed codes
  std::uint64_t left = n;
  if (left > 0) {
    code(0x30, 8);  // literal 0
    --left;
  }
  auto copy = [&] {
    code(0xc5, 8);  // length 258 (symbol 285)
    code(0, 5);     // distance 1
  };
  // Eight copies take 13 whole bytes: once the bits line up with a byte,
  // those bytes repeat.
  for (; left >= 258 && bits != 0; left -= 258) copy();
  if (left >= 8 * 258) {
    const std::size_t at = out.size();
    for (int i = 0; i < 8; ++i) copy();
    left -= 8 * 258;
    const std::string pattern = out.substr(at);
    for (; left >= 8 * 258; left -= 8 * 258) out += pattern;
  }
  for (; left >= 258; left -= 258) copy();
  for (; left > 0; --left) code(0x30, 8);
  code(0, 7);  // end of block
  if (bits > 0) put(0, 8 - bits);
  // Adler-32 of zeros: the first sum stays 1, the second counts the bytes.
  PutBE32(out, static_cast<std::uint32_t>(((n % 65521) << 16) | 1));
  return out;
}

// A PNG signature and IHDR chunk (with a good CRC) claiming w x h RGBA
// pixels, followed by `rest`.
inline std::string PNGHeader(std::uint32_t w, std::uint32_t h, std::string_view rest = {}) {
  std::string out("\x89PNG\r\n\x1a\n", 8);
  std::string chunk = "IHDR";
  PutBE32(chunk, w);
  PutBE32(chunk, h);
  chunk += std::string("\x08\x06\x00\x00\x00", 5);
  PutBE32(out, 13);
  out += chunk;
  PutBE32(out, Crc32(chunk));
  out += rest;
  return out;
}

// An uncompressed baseline TIFF (little-endian, RGBA with unassociated
// alpha) of a straight-alpha picture; `claimed` replaces the width and height
// written in the header when set.
inline std::string TIFF(const Picture& p, std::pair<std::uint32_t, std::uint32_t> claimed = {0, 0}) {
  const std::uint32_t w = claimed.first ? claimed.first : static_cast<std::uint32_t>(p.width);
  const std::uint32_t h = claimed.second ? claimed.second : static_cast<std::uint32_t>(p.height);
  const std::uint32_t strip = static_cast<std::uint32_t>(p.pixels.size());
  constexpr int kEntries = 12;
  const std::uint32_t ifd = 8;
  const std::uint32_t ifd_size = 2 + kEntries * 12 + 4;
  const std::uint32_t bits_at = ifd + ifd_size;  // four shorts: 8, 8, 8, 8
  const std::uint32_t data_at = bits_at + 8;
  std::string out("II*\0", 4);
  PutLE32(out, ifd);
  PutLE16(out, kEntries);
  auto entry = [&](std::uint32_t tag, std::uint32_t type, std::uint32_t count, std::uint32_t value) {
    PutLE16(out, tag);
    PutLE16(out, type);
    PutLE32(out, count);
    if (type == 3 && count == 1) {
      PutLE16(out, value);
      PutLE16(out, 0);
    } else {
      PutLE32(out, value);
    }
  };
  entry(256, 4, 1, w);         // ImageWidth
  entry(257, 4, 1, h);         // ImageLength
  entry(258, 3, 4, bits_at);   // BitsPerSample
  entry(259, 3, 1, 1);         // Compression: none
  entry(262, 3, 1, 2);         // Photometric: RGB
  entry(273, 4, 1, data_at);   // StripOffsets
  entry(277, 3, 1, 4);         // SamplesPerPixel
  entry(278, 4, 1, h);         // RowsPerStrip
  entry(279, 4, 1, strip);     // StripByteCounts
  entry(284, 3, 1, 1);         // PlanarConfiguration: chunky
  entry(296, 3, 1, 1);         // ResolutionUnit: none
  entry(338, 3, 1, 2);         // ExtraSamples: unassociated alpha
  PutLE32(out, 0);
  for (int i = 0; i < 4; ++i) PutLE16(out, 8);
  out.append(reinterpret_cast<const char*>(p.pixels.data()), p.pixels.size());
  return out;
}

// An ICO file around the given entries: {width byte, height byte, bits, data}.
struct ICOEntry {
  int size;
  int bits;
  std::string data;
};
inline std::string ICOFile(const std::vector<ICOEntry>& entries) {
  std::string out;
  PutLE16(out, 0);
  PutLE16(out, 1);
  PutLE16(out, static_cast<std::uint32_t>(entries.size()));
  std::uint32_t offset = 6 + 16 * static_cast<std::uint32_t>(entries.size());
  for (const ICOEntry& e : entries) {
    out.push_back(static_cast<char>(e.size >= 256 ? 0 : e.size));
    out.push_back(static_cast<char>(e.size >= 256 ? 0 : e.size));
    out.push_back(0);
    out.push_back(0);
    PutLE16(out, 1);
    PutLE16(out, static_cast<std::uint32_t>(e.bits));
    PutLE32(out, static_cast<std::uint32_t>(e.data.size()));
    PutLE32(out, offset);
    offset += static_cast<std::uint32_t>(e.data.size());
  }
  for (const ICOEntry& e : entries) out += e.data;
  return out;
}

// The bitmap of an ICO entry: a 40-byte header with the doubled height, the
// colour rows bottom up, then the 1-bit mask rows bottom up. 32 bits per pixel
// carry their own alpha; 24 bits take transparency from `mask` (true: see
// through), indexed by y * size + x.
inline std::string ICOBitmap(const Picture& p, int bits, const std::vector<bool>& mask) {
  const int w = p.width, h = p.height;
  std::string out;
  PutLE32(out, 40);
  PutLE32(out, static_cast<std::uint32_t>(w));
  PutLE32(out, static_cast<std::uint32_t>(2 * h));
  PutLE16(out, 1);
  PutLE16(out, static_cast<std::uint32_t>(bits));
  for (int i = 0; i < 6; ++i) PutLE32(out, 0);
  const int row = ((w * bits + 31) / 32) * 4;
  for (int y = h - 1; y >= 0; --y) {
    std::string line;
    for (int x = 0; x < w; ++x) {
      const Colour c = p.At(x, y);
      line.push_back(static_cast<char>(c.b));
      line.push_back(static_cast<char>(c.g));
      line.push_back(static_cast<char>(c.r));
      if (bits == 32) line.push_back(static_cast<char>(c.a));
    }
    line.resize(static_cast<std::size_t>(row), '\0');
    out += line;
  }
  const int mask_row = ((w + 31) / 32) * 4;
  for (int y = h - 1; y >= 0; --y) {
    std::string line(static_cast<std::size_t>(mask_row), '\0');
    for (int x = 0; x < w; ++x) {
      if (!mask.empty() && mask[static_cast<std::size_t>(y * w + x)]) line[x / 8] |= static_cast<char>(0x80 >> (x % 8));
    }
    out += line;
  }
  return out;
}

// ICNS data of the given elements: {type, payload}.
inline std::string ICNSData(const std::vector<std::pair<std::string, std::string>>& elements) {
  std::string body;
  for (const auto& [type, payload] : elements) {
    body += type;
    PutBE32(body, static_cast<std::uint32_t>(8 + payload.size()));
    body += payload;
  }
  std::string out = "icns";
  PutBE32(out, static_cast<std::uint32_t>(8 + body.size()));
  return out + body;
}

}  // namespace nimbrel::icons::test
