// libFuzzer target: rclone's printed answers as the program reads them:
// `listremotes`, `lsjson` (folder listings), `config dump` (a remote's token, refreshed by `about`),
// and its error output made into a sentence. rclone here is the stand-in that
// the build puts beside the target: it prints the input.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/context.h"
#include "fuzz/fuzz_support.h"
#include "rclone/auth.h"
#include "rclone/rclone.h"

namespace {
const std::filesystem::path& output() {
  static const std::filesystem::path file = [] {
    const auto& d = nimbrel::fuzz::Scratch("rclone-output");
    ::setenv("NIMBREL_FUZZ_RCLONE_OUT", (d / "out").c_str(), 1);
    ::setenv("RCLONE_CONFIG", (d / "rclone.conf").c_str(), 1);
    return d / "out";
  }();
  return file;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace nimbrel;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  fuzz::WriteFile(output(), text);
  const Context& ctx = Context::Background();
  if (auto names = rclone::ListRemotes(ctx)) {
    for (const auto& n : *names) {
      if (n.empty() || n.find('\n') != std::string::npos) __builtin_trap();
    }
  }
  // The token as read back, and refreshed through `rclone about` when it
  // has expired.
  (void)rclone::FreshToken(ctx, "tsr-acct-1");
  (void)rclone::ListDirs(ctx, "tsr-acct-1:");
  (void)rclone::Explain(text);
  return 0;
}
