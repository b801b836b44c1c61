// `nimbrel icon -from` with pictures made to exhaust memory, run with its
// memory limited the way `ulimit -v 1000000` does: refused with a clear error
// from the picture's header, long before the limit.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include "base/paths.h"
#include "base/process.h"
#include "icons/fixtures.h"
#include "support/files.h"

namespace nimbrel {
namespace {

namespace fs = std::filesystem;
using icons::test::PNGChunk;
using icons::test::PNGHeader;
using icons::test::ZlibZeros;

std::string zeroPNG(std::uint32_t w, std::uint32_t h, std::uint64_t inflated) {
  return PNGHeader(w, h, PNGChunk("IDAT", ZlibZeros(inflated)) + PNGChunk("IEND", ""));
}

// Runs the program's icon command with about 1 GB of memory.
RunOutput iconWithLimitedMemory(const fs::path& from, const fs::path& out) {
  Command cmd{"/bin/sh", {"-c", "", "sh", PathText(support::BuildDir() / "nimbrel"), "icon", "-from", PathText(from),
                          "-o", PathText(out)}};
#if defined(__SANITIZE_ADDRESS__)
  // The address sanitizer reserves terabytes of address space up front, so a
  // limit on it cannot apply; the sanitizer's own limit on resident memory
  // stands in.
  cmd.args[1] = "exec \"$@\"";
  cmd.set_env["ASAN_OPTIONS"] = "hard_rss_limit_mb=1000:detect_leaks=0";
#else
  cmd.args[1] = "ulimit -v 1000000 && exec \"$@\"";
#endif
  auto run = nimbrel::Run(Context::Background(), std::move(cmd));
  EXPECT_TRUE(run) << run.error().Message();
  return run.value_or(RunOutput{});
}

TEST(IconLimits, HostilePicturesFailWithAClearErrorUnderAMemoryLimit) {
  support::TempFolder tmp;
  struct Case {
    std::string name;
    std::string data;
    std::string error;  // the program's last line
  } cases[] = {
      // 64 MiB of pixels (the widest stb reads), and about 1 GiB per icon
      // size for the scaler.
      {"wide.png", zeroPNG(16777216, 1, 16777216ull * 4 + 1),
       "error: image: too large (16777216 x 1 pixels; at most 16384 on a side)\n"},
      {"wider.png", zeroPNG(67108864, 1, 67108864ull * 4 + 1),
       "error: image: too large (67108864 x 1 pixels; at most 16384 on a side)\n"},
      // 25 bytes of header, image data that inflates to 2 GiB.
      {"bomb.png", zeroPNG(1, 1, 1ull << 31), "error: image: the data of a 1 x 1 picture is larger than its size\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    support::WriteFile(tmp.path() / c.name, c.data);
    const auto started = std::chrono::steady_clock::now();
    RunOutput run = iconWithLimitedMemory(tmp.path() / c.name, tmp.path() / "out.icns");
    RecordProperty(c.name + "_ms", static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                        std::chrono::steady_clock::now() - started)
                                                        .count()));
    EXPECT_EQ(run.status.Text(), "exit status 1") << run.err;
    EXPECT_TRUE(run.err.ends_with(c.error)) << run.err;
    EXPECT_FALSE(fs::exists(tmp.path() / "out.icns"));
  }
  // The limit leaves room for real work: a picture of an honest size.
  support::WriteFile(tmp.path() / "fine.png", zeroPNG(2048, 2048, 2048ull * (1 + 4 * 2048)));
  RunOutput fine = iconWithLimitedMemory(tmp.path() / "fine.png", tmp.path() / "out.icns");
  EXPECT_TRUE(fine.status.Success()) << fine.err;
  EXPECT_TRUE(fs::exists(tmp.path() / "out.icns"));
}

}  // namespace
}  // namespace nimbrel
