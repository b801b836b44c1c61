// libFuzzer target: the Graph file system's handling of the paths and
// offsets a FUSE server hands it, and of the service's answers. The input's
// first piece is a path and an offset on two lines; the next pieces are whole
// HTTP messages from a loopback server that stands in for Microsoft Graph
// and the content host, one per request: the path is looked up (folder
// listings), listed, opened and read at the offset.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "vfs/graphfs/graphfs.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace nimbrel;
  static fuzz::RawHttp server;
  static fuzz::InstantClock clock;
  auto pieces = fuzz::Pieces(data, size, 12);
  const std::string_view head = pieces.front();
  const std::string path(head.substr(0, head.find('\n')));
  const std::string offset_text(head.size() > path.size() ? head.substr(path.size() + 1) : "");
  const int64_t offset = std::strtoll(offset_text.c_str(), nullptr, 10);
  server.Answer({pieces.begin() + 1, pieces.end()});

  auto fs = vfs::graphfs::New([](const Context&) -> Result<std::string> { return std::string("token"); }, "b!drive",
                              "Documents");
  fs->GraphRoot = server.Root();
  fs->clock = &clock;
  const Context& ctx = Context::Background();
  if (auto info = fs->Stat(ctx, path); info && info->Name.find('/') != std::string::npos) __builtin_trap();
  if (auto list = fs->ReadDir(ctx, vfs::Split(path).first)) {
    for (const auto& info : *list) {
      if (info.Name.empty() || info.Name.find('/') != std::string::npos) __builtin_trap();
    }
  }
  if (auto file = fs->OpenFile(ctx, path, vfs::kReadOnly)) {
    std::vector<char> buf(4096);
    if (auto got = (*file)->ReadAt(buf, offset); got && got->N > buf.size()) __builtin_trap();
    (void)(*file)->Close();
  }
  (void)fs->Usage(ctx);
  return 0;
}
