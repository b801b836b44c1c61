// libFuzzer target: the paths, names and offsets a FUSE server hands the
// file system, through the in-memory file system behind the overlay of
// synthetic root files: a series of operations, each with its path(s) and,
// for reads and writes, an offset and a length taken from the input. The
// tree holds at most 1 MiB, so that no offset makes it allocate more.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "vfs/memfs/memfs.h"
#include "vfs/vfs.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace nimbrel;
  constexpr int64_t kTotal = 1 << 20;
  static fuzz::InstantClock clock;
  FuzzedDataProvider in(data, size);
  auto mem = vfs::memfs::New(kTotal, &clock, kTotal / 2);
  vfs::Overlay fs(mem, {{"desktop.ini", "[.ShellClassInfo]\r\n"}}, vfs::Time());
  const Context& ctx = Context::Background();
  std::vector<std::unique_ptr<vfs::File>> open;
  std::vector<char> buf;
  for (int step = 0; step < 64 && in.remaining_bytes() > 0; ++step) {
    const std::string path = in.ConsumeRandomLengthString(64);
    if (vfs::Clean(path) != vfs::Clean(vfs::Clean(path))) __builtin_trap();
    const int op = in.ConsumeIntegralInRange(0, 9);
    switch (op) {
      case 0:
        (void)fs.Mkdir(ctx, path);
        break;
      case 1:
        if (auto f = fs.OpenFile(ctx, path, in.ConsumeIntegral<int>())) open.push_back(std::move(*f));
        break;
      case 2:
        if (auto list = fs.ReadDir(ctx, path)) {
          for (const auto& info : *list) {
            if (info.Name.empty() || info.Name.find('/') != std::string::npos) __builtin_trap();
          }
        }
        break;
      case 3:
        (void)fs.Remove(ctx, path);
        break;
      case 4:
        (void)fs.Rename(ctx, path, in.ConsumeRandomLengthString(64));
        break;
      case 5:
        (void)fs.Stat(ctx, path);
        break;
      case 6:
      case 7: {
        if (open.empty()) break;
        auto& f = open[in.ConsumeIntegralInRange<std::size_t>(0, open.size() - 1)];
        const int64_t offset = in.ConsumeIntegral<int64_t>();
        buf.resize(in.ConsumeIntegralInRange<std::size_t>(0, 4096));
        if (op == 6) {
          if (auto r = f->ReadAt(buf, offset); r && r->N > buf.size()) __builtin_trap();
        } else {
          (void)f->WriteAt(buf, offset);
        }
        break;
      }
      case 8:
        if (!open.empty()) {
          (void)open.back()->Truncate(in.ConsumeIntegral<int64_t>());
          (void)open.back()->Stat();
        }
        break;
      case 9:
        if (!open.empty()) {
          (void)open.back()->Close();
          open.pop_back();
        }
        break;
    }
    if (auto usage = fs.Usage(ctx); !usage || usage->Used < 0 || usage->Used > kTotal) __builtin_trap();
  }
  for (auto& f : open) (void)f->Close();
  return 0;
}
