// libFuzzer target: the ICNS reader on any bytes.
#include <cstddef>
#include <cstdint>

#include "icons/icons.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto result = nimbrel::icons::largestPNG({reinterpret_cast<const char*>(data), size});
  if (result && (result->Empty() || result->pixels.size() != static_cast<std::size_t>(result->width) *
                                                                 static_cast<std::size_t>(result->height) * 4)) {
    __builtin_trap();  // a picture whose pixels do not match its size
  }
  return 0;
}
