// libFuzzer target: the HTTP client's reading of an answer: status line,
// header lines (Content-Length, Transfer-Encoding, Location), redirects
// followed from one answer to the next, and a body read up to a cap that a
// hostile Content-Length must not raise.
#include <cstddef>
#include <cstdint>

#include "fuzz/fuzz_support.h"
#include "net/http.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace nimbrel;
  static fuzz::RawHttp server;
  static http::Client client(http::Client::Options{.timeout = std::chrono::seconds(20), .follow_redirects = true});
  server.Answer(fuzz::Pieces(data, size, 4));
  const Context& ctx = Context::Background();
  constexpr std::size_t kCap = 64 * 1024;
  if (auto resp = client.Get(ctx, server.Root() + "/file")) {
    (void)(*resp)->StatusLine();
    (void)(*resp)->Header("Content-Range");
    (void)(*resp)->Header("Retry-After");
    if (auto body = (*resp)->ReadAll(ctx, kCap)) {
      if (body->size() > kCap || body->capacity() > 2 * kCap) __builtin_trap();
    }
  }
  return 0;
}
