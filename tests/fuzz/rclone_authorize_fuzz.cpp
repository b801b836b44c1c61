// libFuzzer target: what `rclone authorize` prints while a sign-in runs (the
// local sign-in address on one of its lines) and at its end (the token
// between its markers, as JSON or base64), and a token record on its own.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "rclone/internal.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace nimbrel::rclone;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  for (std::string_view rest = text; !rest.empty();) {
    const std::size_t end = rest.find('\n');
    if (auto address = findAuthAddress(rest.substr(0, end))) {
      if (address->empty()) __builtin_trap();
    }
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
  }
  if (auto found = findTokenText(text)) (void)decodeAuthorizeOutput(trimSpace(*found));
  (void)decodeAuthorizeOutput(text);
  (void)parseToken(text);
  (void)lastLine(text);
  return 0;
}
