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

// The text of a registry string value (REG_SZ, REG_EXPAND_SZ) from the raw
// bytes the registry hands back, as UTF-8: UTF-16 in little-endian order,
// ended by the first NUL, or by the end of the data when the program that
// wrote the value left the NUL out; an odd last byte is dropped and an
// unpaired surrogate becomes U+FFFD. Any other program of the user, or an
// administrator's tool, may have written the value.
std::string RegistryText(std::string_view raw);

}  // namespace nimbrel
