// libFuzzer target: Google's answer about the signed-in user, a whole HTTP
// message from a loopback server.
#include <cstddef>
#include <cstdint>

#include "fuzz/fuzz_support.h"
#include "gdrive/gdrive.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace nimbrel;
  static fuzz::RawHttp server;
  server.Answer(fuzz::Pieces(data, size, 1));
  if (auto user = gdrive::Whoami(Context::Background(), "token", server.Root())) {
    if (user->PermissionID.empty()) __builtin_trap();
  }
  return 0;
}
