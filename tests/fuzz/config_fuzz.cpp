// libFuzzer target: the settings file. The bytes are read as config.json
// directly, and as the file of an older settings folder ("Tessoral") that the
// first load moves over to "Nimbrel". A record that reads must write out and
// read back the same.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>

#include "config/config.h"
#include "config/internal.h"
#include "fuzz/fuzz_support.h"

namespace {
const std::filesystem::path& base() {
  static const std::filesystem::path dir = [] {
    const auto& d = nimbrel::fuzz::Scratch("config");
    ::setenv("XDG_CONFIG_HOME", d.c_str(), 1);
    ::setenv("HOME", d.c_str(), 1);
    return d;
  }();
  return dir;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace nimbrel::config;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto cfg = decodeConfig(text);
  if (cfg) {
    const std::string again = encodeConfig(*cfg);
    auto back = decodeConfig(again);
    if (!back || encodeConfig(*back) != again) __builtin_trap();
  }

  // The older folder, alone, moves over on the first load.
  std::error_code ec;
  std::filesystem::remove_all(base() / "Nimbrel", ec);
  nimbrel::fuzz::WriteFile(base() / "Tessoral" / "config.json", text);
  auto loaded = Load();
  if (std::filesystem::exists(base() / "Tessoral") || loaded.has_value() != cfg.has_value()) __builtin_trap();
  return 0;
}
