// libFuzzer target: string values read back from the registry (the WinFsp
// and program install folders), as raw bytes in whatever shape the writer
// left them: no terminating NUL, an odd length, unpaired surrogates.
#include <cstddef>
#include <cstdint>
#include <string>

#include "base/unicode.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace nimbrel;
  const std::string raw(reinterpret_cast<const char*>(data), size);
  const std::string text = RegistryText(raw);
  // At most three UTF-8 bytes per UTF-16 unit (four per surrogate pair).
  if (text.size() > (size / 2) * 3) __builtin_trap();
  // The text ends at the first NUL and is valid UTF-8 throughout.
  if (text.find('\0') != std::string::npos) __builtin_trap();
  std::string again;
  for (size_t pos = 0; pos < text.size();) {
    const size_t before = pos;
    const char32_t r = DecodeRune(text, pos);
    if (r == U'\uFFFD' && pos - before != 3) __builtin_trap();  // an invalid byte would decode as one
    AppendRune(again, r);
  }
  if (again != text) __builtin_trap();
  // Encoded back, the text is the value's units up to the first NUL, each
  // unpaired surrogate replaced.
  std::u16string units;
  for (size_t pos = 0; pos < text.size();) {
    const char32_t r = DecodeRune(text, pos);
    if (r >= 0x10000) {
      units += static_cast<char16_t>(0xD800 + ((r - 0x10000) >> 10));
      units += static_cast<char16_t>(0xDC00 + ((r - 0x10000) & 0x3FF));
    } else {
      units += static_cast<char16_t>(r);
    }
  }
  std::u16string expected;
  for (size_t i = 0; i + 1 < size; i += 2) {
    const char16_t u = static_cast<char16_t>(data[i] | (data[i + 1] << 8));
    if (u == 0) break;
    expected += u;
  }
  for (size_t i = 0; i < expected.size(); ++i) {
    const char16_t u = expected[i];
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < expected.size() && expected[i + 1] >= 0xDC00 &&
        expected[i + 1] <= 0xDFFF) {
      ++i;
    } else if (u >= 0xD800 && u <= 0xDFFF) {
      expected[i] = 0xFFFD;
    }
  }
  if (units != expected) __builtin_trap();
  return 0;
}
