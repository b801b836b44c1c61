// Small Unicode helpers over UTF-8 text.
#pragma once

#include <string>
#include <string_view>

namespace nimbrel {

// The character of UTF-8 text at `pos`, advancing `pos` past it. A byte that
// does not start a valid sequence (overlong forms, surrogates and values above
// U+10FFFF included) is one character U+FFFD and advances by one byte.
char32_t DecodeRune(std::string_view text, size_t& pos);

// Appends a character as UTF-8.
void AppendRune(std::string& out, char32_t r);

// The simple (one-to-one) lower case of a character, as Unicode defines it.
char32_t ToLowerRune(char32_t r);

// The text with every character in its simple lower case; invalid bytes become
// U+FFFD.
std::string ToLower(std::string_view text);

}  // namespace nimbrel
