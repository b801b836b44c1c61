/*
 * UTF-8 helpers built on utf8proc. DecodeRune and AppendRune read and write one code point,
 * ToLower chains them with utf8proc_tolower, and RegistryText turns raw registry bytes into UTF-8.
 */
#include "base/unicode.h"

#include <utf8proc.h>

namespace nimbrel {

char32_t DecodeRune(std::string_view text, size_t& pos) {
  utf8proc_int32_t r = -1;
  const utf8proc_ssize_t width = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(text.data() + pos),
                                                  static_cast<utf8proc_ssize_t>(text.size() - pos), &r);
  // An undecodable byte advances pos by one and yields U+FFFD, so ToLower always makes progress
  // and may lengthen its input, since each such byte becomes three.
  if (width <= 0 || r < 0) {
    ++pos;
    return U'\uFFFD';
  }
  pos += static_cast<size_t>(width);
  return static_cast<char32_t>(r);
}

void AppendRune(std::string& out, char32_t r) {
  utf8proc_uint8_t buf[4];
  const utf8proc_ssize_t n = utf8proc_encode_char(static_cast<utf8proc_int32_t>(r), buf);
  out.append(reinterpret_cast<const char*>(buf), static_cast<size_t>(n));
}

char32_t ToLowerRune(char32_t r) { return static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(r))); }

std::string ToLower(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t pos = 0; pos < text.size();) AppendRune(out, ToLowerRune(DecodeRune(text, pos)));
  return out;
}

std::string RegistryText(std::string_view raw) {
  std::string out;
  out.reserve(raw.size() / 2);
  // The bytes are read as little-endian UTF-16; an odd last byte is dropped, and the first NUL
  // unit ends the text.
  const size_t units = raw.size() / 2;
  auto unit = [&](size_t i) {
    return static_cast<char16_t>(static_cast<unsigned char>(raw[2 * i]) |
                                 (static_cast<unsigned char>(raw[2 * i + 1]) << 8));
  };
  for (size_t i = 0; i < units; ++i) {
    const char16_t u = unit(i);
    if (u == 0) break;
    char32_t r = u;
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < units && unit(i + 1) >= 0xDC00 && unit(i + 1) <= 0xDFFF) {
      // For example, D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600; a surrogate without its
      // partner becomes U+FFFD instead.
      r = 0x10000 + ((static_cast<char32_t>(u) - 0xD800) << 10) + (unit(i + 1) - 0xDC00);
      ++i;
    } else if (u >= 0xD800 && u <= 0xDFFF) {
      r = U'\uFFFD';
    }
    AppendRune(out, r);
  }
  return out;
}

}  // namespace nimbrel
