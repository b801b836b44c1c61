// libFuzzer target: a user's picture file of any content. Bytes that begin
// like ICNS data go into a file named .icns, the rest into one whose name
// says nothing, so that decoding goes by content.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <fstream>
#include <string>

#include "icons/icons.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const std::string base = "/tmp/nimbrel-icons-fuzz-" + std::to_string(::getpid());
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const std::string path = base + (bytes.starts_with("icns") ? ".icns" : ".picture");
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }
  auto result = nimbrel::icons::LoadIconFile(path);
  ::unlink(path.c_str());
  if (result) {
    const auto& p = result->picture;
    if (p.Empty() || p.pixels.size() != static_cast<std::size_t>(p.width) * static_cast<std::size_t>(p.height) * 4 ||
        !result->icns.starts_with("icns")) {
      __builtin_trap();
    }
  }
  return 0;
}
