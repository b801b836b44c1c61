// libFuzzer target: the update feed and its asset, whole HTTP messages from a
// loopback server: latest.json first (read as the update check reads it),
// then the download of the installer it names, checked against its size and
// checksum. The asset is fetched from the loopback server under the file
// name the feed gives.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "fuzz/fuzz_support.h"
#include "update/internal.h"
#include "update/update.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace nimbrel;
  static fuzz::RawHttp server;
  static const std::filesystem::path folder = [] {
    ::setenv("NIMBREL_UPDATE_FEED", (server.Root() + "/latest.json").c_str(), 1);
    return fuzz::Scratch("update") / "download";
  }();
  auto pieces = fuzz::Pieces(data, size, 2);
  server.Answer(pieces);
  const Context& ctx = Context::Background();
  auto release = update::Check(ctx, "0.1.0");
  if (!release || !*release) return 0;
  if (!update::Newer((*release)->Version, "0.1.0")) __builtin_trap();
  auto name = update::downloadFileName((*release)->asset.url);
  if (!name) return 0;
  if (name->empty() || name->find('/') != std::string::npos) __builtin_trap();
  update::Release local = **release;
  local.asset.url = server.Root() + "/" + *name;
  if (auto file = update::Download(ctx, local, folder, nullptr)) std::filesystem::remove(*file);
  return 0;
}
