// Times the drawing and the icon writers against one PNG encode of a 512 px
// picture by the same encoder, in one run. Prints one line per figure:
//   <name> ms=<median per call> ratio=<that over the PNG encode>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <vector>

#include "icons/icons.h"

namespace {

using namespace nimbrel::icons;

// The median of `runs` calls, in milliseconds.
double timeIt(int runs, const std::function<void()>& call) {
  std::vector<double> ms;
  for (int i = 0; i < runs; ++i) {
    const auto start = std::chrono::steady_clock::now();
    call();
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
  }
  std::sort(ms.begin(), ms.end());
  return ms[ms.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 15;
  const Picture& logo = Logo();  // decoded once, outside the timings
  const Picture logo512 = scale(logo, 512);
  std::size_t sink = 0;

  const double png = timeIt(runs, [&] { sink += EncodePNG(logo512).size(); });
  const struct {
    const char* name;
    std::function<void()> call;
  } cases[] = {
      {"png_encode_512", [&] { sink += EncodePNG(logo512).size(); }},
      {"image_drive_512", [&] { sink += Image("drive", ColourNamed("Blue"), kStatusOnline, 512).pixels.size(); }},
      {"image_cloud_512", [&] { sink += Image("cloud", ColourNamed("Blue"), kStatusOnline, 512).pixels.size(); }},
      {"badge_logo_64", [&] { sink += Badge(logo, kStatusOnline, 64).pixels.size(); }},
      {"ico_logo", [&] { sink += ICO(logo).size(); }},
      {"icns_logo", [&] { sink += ICNS(logo).size(); }},
  };
  for (const auto& c : cases) {
    const double ms = timeIt(runs, c.call);
    std::printf("%s ms=%.2f ratio=%.2f\n", c.name, ms, ms / png);
  }
  return sink == 0 ? 1 : 0;
}
