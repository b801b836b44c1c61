/*
 * Tests RegistryText, which turns raw registry bytes holding little-endian UTF-16 into UTF-8. The
 * cases cover the shapes writers leave: with or without a closing NUL, an odd trailing byte, text
 * after the first NUL, surrogate pairs, and unpaired surrogates, which become U+FFFD.
 */
#include "base/unicode.h"

#include <gtest/gtest.h>

#include <string>

namespace nimbrel {
namespace {

// This puts the low byte first: u'C' (0x0043) gives 0x43, then 0x00.
std::string Utf16(std::u16string_view units) {
  std::string raw;
  for (char16_t u : units) {
    raw += static_cast<char>(u & 0xFF);
    raw += static_cast<char>(u >> 8);
  }
  return raw;
}

// Registry values as other programs leave them.
TEST(RegistryTextTest, ReadsWhatWritersLeave) {
  struct Case {
    const char* name;
    std::string raw;
    std::string want;
  };
  // The "first NUL ends it" case builds its string with an explicit length of 9, so the NUL inside
  // survives.
  const Case cases[] = {
      {"ended by a NUL", Utf16(u"C:\\Program Files\\WinFsp\\\0"), "C:\\Program Files\\WinFsp\\"},
      {"no NUL at the end", Utf16(u"C:\\Nimbrel"), "C:\\Nimbrel"},
      {"odd last byte dropped", Utf16(u"C:\\Nimbrel") + "\x41", "C:\\Nimbrel"},
      {"first NUL ends it", Utf16(std::u16string(u"C:\\A\0C:\\B", 9)), "C:\\A"},
      {"non-ASCII and a pair", Utf16(u"D:\\Jos\u00e9\\\u6587\\\U0001F600"),
       "D:\\Jos\xc3\xa9\\\xe6\x96\x87\\\xf0\x9f\x98\x80"},
      {"unpaired high surrogate", Utf16(std::u16string(u"a") + char16_t(0xD800) + u"b"),
       "a\xef\xbf\xbd"
       "b"},
      {"unpaired low surrogate at the end", Utf16(std::u16string(u"a") + char16_t(0xDC00)), "a\xef\xbf\xbd"},
      {"empty", "", ""},
      {"one byte", "\x43", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(RegistryText(c.raw), c.want) << c.name;
}

}  // namespace
}  // namespace nimbrel
