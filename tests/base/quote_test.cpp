#include "base/quote.h"

#include <gtest/gtest.h>

namespace nimbrel {
namespace {

TEST(GoQuoteTest, EscapesLikeGo) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"", R"("")"},
      {"abc", R"("abc")"},
      {"two words", R"("two words")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\x00\x1b\x7f", 3), R"("\x00\x1b\x7f")"},
      // Printable text of any script stays as it is, combining marks included.
      {"Zürich 東京 😀 e\u0301", "\"Zürich 東京 😀 e\u0301\""},
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},  // U+FFFD itself is printable
      // Spaces other than the ASCII blank, C1 controls, format characters,
      // private use and unassigned code points are escaped.
      {"\u00a0", R"("\u00a0")"},
      {"\u3000", R"("\u3000")"},
      {"\u2028", R"("\u2028")"},
      {"\u0085", R"("\u0085")"},
      {"\u200b", R"("\u200b")"},
      {"\ue000", R"("\ue000")"},
      {"\u0378", R"("\u0378")"},
      {"\U000e0001", R"("\U000e0001")"},
      {"\U0010fffd", R"("\U0010fffd")"},
      // Bytes that are not UTF-8 are escaped one by one.
      {"\xff", R"("\xff")"},
      {"a\xc3", R"("a\xc3")"},
      {"\xc0\xaf", R"("\xc0\xaf")"},                  // overlong "/"
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},          // a surrogate
      {"\xf4\x90\x80\x80", R"("\xf4\x90\x80\x80")"},  // above U+10FFFF
      {"\xe2\x82 ok", R"("\xe2\x82 ok")"},            // a truncated sequence
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(GoQuote(c.in), c.want);
  }
}

}  // namespace
}  // namespace nimbrel
