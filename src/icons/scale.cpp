// Catmull-Rom resampling: a separable cubic kernel of support 2, widened by
// the ratio when shrinking so that every source pixel contributes, applied to
// premultiplied 16-bit colour.
#include <algorithm>
#include <cmath>

#include "icons/icons.h"
#include "icons/internal.h"

namespace nimbrel::icons {
namespace {

double catmullRom(double t) {
  if (t < 1) return (1.5 * t - 2.5) * t * t + 1;
  return ((-0.5 * t + 2.5) * t - 4) * t + 2;
}

// For each target coordinate, the source coordinates that reach it and their
// normalised weights.
struct Distribution {
  std::vector<int> first;    // per target coordinate: index into taps
  std::vector<int> count;    // per target coordinate
  std::vector<int> coord;    // per tap: source coordinate
  std::vector<float> weight; // per tap
};

Distribution distribute(int target, int source) {
  constexpr double kSupport = 2;
  const double ratio = static_cast<double>(source) / target;
  double half_width = kSupport;
  double arg_scale = 1;
  if (ratio > 1) {
    half_width *= ratio;
    arg_scale = 1 / ratio;
  }
  Distribution d;
  d.first.resize(target);
  d.count.resize(target);
  for (int x = 0; x < target; ++x) {
    const double centre = (x + 0.5) * ratio - 0.5;
    const int lo = std::max(0, static_cast<int>(std::floor(centre - half_width)));
    const int hi = std::min(source, static_cast<int>(std::ceil(centre + half_width)));
    d.first[x] = static_cast<int>(d.coord.size());
    double total = 0;
    for (int c = lo; c < hi; ++c) {
      const double t = std::abs((centre - c) * arg_scale);
      if (t >= kSupport) continue;
      const double w = catmullRom(t);
      if (w == 0) continue;
      total += w;
      d.coord.push_back(c);
      d.weight.push_back(static_cast<float>(w));
    }
    d.count[x] = static_cast<int>(d.coord.size()) - d.first[x];
    if (total != 0) {
      for (int i = d.first[x]; i < d.first[x] + d.count[x]; ++i) d.weight[i] = static_cast<float>(d.weight[i] / total);
    }
  }
  return d;
}

std::uint32_t toU16(float v) {
  const float r = v + 0.5f;
  if (r >= 65535.0f) return 65535;
  if (r <= 0) return 0;
  return static_cast<std::uint32_t>(r);
}

}  // namespace

void scaleOnto(const Picture& source, Picture& target) {
  if (source.Empty() || target.Empty()) return;
  const int sw = source.width, sh = source.height, tw = target.width, th = target.height;
  const Distribution dx = distribute(tw, sw);
  const Distribution dy = distribute(th, sh);

  // A source row as premultiplied 16-bit values.
  auto loadRow = [&](int y, float* row) {
    const std::uint8_t* in = &source.pixels[static_cast<std::size_t>(y) * sw * 4];
    for (std::size_t i = 0; i < static_cast<std::size_t>(sw) * 4; i += 4) {
      const std::uint32_t a = in[i + 3] * 0x101u;
      for (int c = 0; c < 3; ++c) {
        std::uint32_t v = in[i + c] * 0x101u;
        if (!source.premultiplied) v = v * a / 0xffff;
        row[i + c] = static_cast<float>(v);
      }
      row[i + 3] = static_cast<float>(a);
    }
  };
  // A row of the source's width resampled to the target's width.
  auto resampleRow = [&](const float* in, float* out) {
    for (int x = 0; x < tw; ++x) {
      float p[4] = {0, 0, 0, 0};
      for (int i = dx.first[x], e = i + dx.count[x]; i < e; ++i) {
        const float* s = in + static_cast<std::size_t>(dx.coord[i]) * 4;
        const float w = dx.weight[i];
        p[0] += s[0] * w;
        p[1] += s[1] * w;
        p[2] += s[2] * w;
        p[3] += s[3] * w;
      }
      std::copy(p, p + 4, out + static_cast<std::size_t>(x) * 4);
    }
  };
  // Weighted rows of `width` pixels added up into `acc`.
  auto addRows = [](const Distribution& d, int y, std::size_t width, std::vector<float>& acc, auto&& rowAt) {
    std::fill(acc.begin(), acc.end(), 0.0f);
    for (int i = d.first[y], e = i + d.count[y]; i < e; ++i) {
      const float* s = rowAt(d.coord[i]);
      const float w = d.weight[i];
      for (std::size_t j = 0; j < width * 4; ++j) acc[j] += s[j] * w;
    }
  };
  // A resampled row (target width, premultiplied 16-bit) composited onto
  // target row y.
  auto storeRow = [&](int y, const float* acc) {
    std::uint8_t* out = &target.pixels[static_cast<std::size_t>(y) * tw * 4];
    for (int x = 0; x < tw; ++x) {
      const float* p = &acc[static_cast<std::size_t>(x) * 4];
      const std::uint32_t a = toU16(p[3]);
      std::uint32_t rgb[3];
      for (int c = 0; c < 3; ++c) rgb[c] = std::min(toU16(p[c]), a);
      std::uint8_t* d = out + static_cast<std::size_t>(x) * 4;
      // Over: the target's own pixel shows through what the source leaves.
      const std::uint32_t keep = 0xffff - a;
      if (target.premultiplied) {
        for (int c = 0; c < 3; ++c) d[c] = static_cast<std::uint8_t>((d[c] * 0x101u * keep / 0xffff + rgb[c]) >> 8);
        d[3] = static_cast<std::uint8_t>((d[3] * 0x101u * keep / 0xffff + a) >> 8);
      } else {
        const std::uint32_t da = d[3] * 0x101u;
        std::uint32_t r16[3];
        for (int c = 0; c < 3; ++c) r16[c] = (d[c] * 0x101u * da / 0xffff) * keep / 0xffff + rgb[c];
        const std::uint32_t a16 = da * keep / 0xffff + a;
        for (int c = 0; c < 3; ++c) {
          d[c] = a16 == 0 ? 0 : static_cast<std::uint8_t>(std::min<std::uint32_t>(0xffff, r16[c] * 0xffff / a16) >> 8);
        }
        d[3] = static_cast<std::uint8_t>(a16 >> 8);
      }
    }
  };

  std::vector<float> row(static_cast<std::size_t>(sw) * 4);
  std::vector<float> out(static_cast<std::size_t>(tw) * 4);
  if (static_cast<std::uint64_t>(tw) * sh <= static_cast<std::uint64_t>(sw) * th) {
    // Columns first: every source row onto the target's width, kept, then
    // the kept rows onto the target's height.
    std::vector<float> tmp(static_cast<std::size_t>(tw) * sh * 4);
    for (int y = 0; y < sh; ++y) {
      loadRow(y, row.data());
      resampleRow(row.data(), &tmp[static_cast<std::size_t>(y) * tw * 4]);
    }
    for (int y = 0; y < th; ++y) {
      addRows(dy, y, static_cast<std::size_t>(tw), out,
              [&](int sy) { return &tmp[static_cast<std::size_t>(sy) * tw * 4]; });
      storeRow(y, out.data());
    }
  } else {
    // A tall source: rows first, one target row at a time, so that no
    // intermediate picture of the source's height is kept.
    std::vector<float> acc(static_cast<std::size_t>(sw) * 4);
    for (int y = 0; y < th; ++y) {
      addRows(dy, y, static_cast<std::size_t>(sw), acc, [&](int sy) {
        loadRow(sy, row.data());
        return row.data();
      });
      resampleRow(acc.data(), out.data());
      storeRow(y, out.data());
    }
  }
}

Picture scale(const Picture& image, int size) {
  if (image.width == size && image.height == size) return image;
  Picture out = Picture::Transparent(std::max(size, 0), std::max(size, 0));
  scaleOnto(image, out);
  return out;
}

}  // namespace nimbrel::icons
