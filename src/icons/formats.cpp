// The ICO and ICNS containers, and loading a user's picture as an icon.
#include <algorithm>
#include <cerrno>
#include <fstream>
#include <iterator>
#include <optional>
#include <system_error>

#include "base/paths.h"
#include "icons/icons.h"
#include "icons/internal.h"

namespace nimbrel::icons {
namespace {

// Entry i of the ICO directory describes streams[i], so this order is also the order of the images
// in the file.
constexpr int kICOSizes[] = {256, 64, 48, 32, 16};

struct ICNSElement {
  const char* type;
  int size;
};
constexpr ICNSElement kICNSElements[] = {{"ic07", 128}, {"ic08", 256}, {"ic09", 512}};

// Writes only the low 16 bits of v.
void putLE16(std::string& out, std::uint32_t v) {
  out.push_back(static_cast<char>(v & 0xff));
  out.push_back(static_cast<char>((v >> 8) & 0xff));
}
// Writes the low half first, as little-endian needs.
void putLE32(std::string& out, std::uint32_t v) {
  putLE16(out, v & 0xffff);
  putLE16(out, v >> 16);
}
void putBE32(std::string& out, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((v >> shift) & 0xff));
}
// The caller keeps at + 4 within data.
std::uint32_t be32(std::string_view data, std::size_t at) {
  const auto* p = reinterpret_cast<const unsigned char*>(data.data() + at);
  return (static_cast<std::uint32_t>(p[0]) << 24) | (p[1] << 16) | (p[2] << 8) | p[3];
}

// The extension of the last path element, from its last "."; "/" and "\"
// both end elements.
std::string_view extensionOf(std::string_view path) {
  // Only the last element is searched: "a.b/c" gives an empty extension, and "x/y.tar.ICNS" gives
  // ".ICNS".
  const std::size_t slash = path.find_last_of("/\\");
  const std::string_view base = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const std::size_t dot = base.rfind('.');
  return dot == std::string_view::npos ? std::string_view{} : base.substr(dot);
}

// Folds ASCII capitals only; other bytes must match exactly.
bool equalsFolded(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

}  // namespace

// The extension includes its dot, as in ".icns".
bool HasExtension(std::string_view path, std::string_view extension) {
  return equalsFolded(extensionOf(path), extension);
}

std::string ICO(const Picture& image) {
  std::vector<std::string> streams;
  for (int size : kICOSizes) {
    // The target starts transparent with straight colour, and scaleOnto keeps that colour kind.
    Picture target = Picture::Transparent(size, size, /*premultiplied=*/false);
    scaleOnto(image, target);
    streams.push_back(EncodePNG(target));
  }
  std::string out;
  // ICO header: a reserved zero, type 1 for an icon, then the image count.
  putLE16(out, 0);
  putLE16(out, 1);
  putLE16(out, static_cast<std::uint32_t>(streams.size()));
  // The 6-byte header plus one 16-byte entry per image; with five images, the first PNG starts at
  // byte 86.
  std::uint32_t offset = 6 + 16 * static_cast<std::uint32_t>(streams.size());
  for (std::size_t i = 0; i < streams.size(); ++i) {
    const int size = kICOSizes[i];
    // One byte each for width and height, where 0 stands for 256.
    out.push_back(static_cast<char>(size >= 256 ? 0 : size));
    out.push_back(static_cast<char>(size >= 256 ? 0 : size));
    // The colour count and a reserved byte, both zero.
    out.push_back(0);
    out.push_back(0);
    // One colour plane at 32 bits per pixel.
    putLE16(out, 1);
    putLE16(out, 32);
    putLE32(out, static_cast<std::uint32_t>(streams[i].size()));
    putLE32(out, offset);
    offset += static_cast<std::uint32_t>(streams[i].size());
  }
  for (const std::string& s : streams) out += s;
  return out;
}

std::string ICNS(const Picture& image) {
  std::string body;
  for (const ICNSElement& e : kICNSElements) {
    const std::string png = EncodePNG(scale(image, e.size));
    body.append(e.type, 4);
    // An element's length counts its own 8-byte type-and-length header.
    putBE32(body, static_cast<std::uint32_t>(8 + png.size()));
    body += png;
  }
  std::string out = "icns";
  // The file length also counts the 8-byte "icns" header.
  putBE32(out, static_cast<std::uint32_t>(8 + body.size()));
  out += body;
  return out;
}

Result<Picture> largestPNG(std::string_view data) {
  // Anything shorter than the 8-byte header is rejected. The header's own length field is not
  // used; the walk below is bounded by data.size().
  if (data.size() <= 7 || data.substr(0, 4) != "icns") return Fail(kInvalidArgument);
  // The PNG elements by the width their headers give, widest first and in
  // file order on equal widths; only the first that decodes is decoded.
  struct Candidate {
    int width;
    std::string_view png;
  };
  std::vector<Candidate> candidates;
  std::size_t n = 8;
  // Continues while at least 8 bytes remain for an element header; the n <= size test keeps the
  // subtraction from wrapping.
  while (n <= data.size() && data.size() - n >= 8) {
    const std::uint32_t length = be32(data, n + 4);
    // A length that cannot hold its header or that runs past the end stops the walk, and the
    // candidates found so far are kept.
    if (length < 8 || length > data.size() - n) break;
    const std::string_view payload = data.substr(n + 8, length - 8);
    // A length of 12 or more leaves four payload bytes for the PNG signature test.
    if (length >= 12 && payload.substr(0, 4) == "\x89PNG") {
      // A PNG whose header headerWidth cannot read is skipped.
      if (std::optional<int> width = headerWidth(payload)) candidates.push_back({*width, payload});
    }
    n += length;
  }
  // Stable, so among equal widths the earlier element is tried first: widths 256, 512, 256 are
  // tried as 512, the first 256, then the second.
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const Candidate& a, const Candidate& b) { return a.width > b.width; });
  for (const Candidate& c : candidates) {
    // A candidate that fails to decode falls through to the next widest.
    if (Result<Picture> picture = decodeStb(c.png)) return std::move(*picture);
  }
  return Fail(kInvalidArgument);
}

Result<IconFile> LoadIconFile(const std::filesystem::path& path) {
  // errno is cleared so that a stale value is not reported; when opening leaves it at 0, ENOENT is
  // reported instead.
  errno = 0;
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    const int err = errno != 0 ? errno : ENOENT;
    return Fail(Sprintf("open %s: %s", PathText(path).c_str(), std::generic_category().message(err).c_str()));
  }
  // Read up to one byte past the limit: a picture file is never that long,
  // and a special file (a device, a pipe) may never end.
  std::string data;
  char chunk[64 * 1024];
  // The check comes before each 64 KiB read, so the data can pass kMaxFileBytes by up to one chunk
  // before the loop stops.
  while (data.size() <= kMaxFileBytes && in.read(chunk, sizeof chunk).gcount() > 0) {
    data.append(chunk, static_cast<std::size_t>(in.gcount()));
  }
  // bad() means a read error; the fail bit alone is also set by the short last read at end of
  // file.
  if (in.bad()) return Fail(Sprintf("read %s: input/output error", PathText(path).c_str()));
  if (data.size() > kMaxFileBytes) {
    // kMaxFileBytes >> 20 gives the limit in MiB: 64.
    return Fail(Error(kTooLarge, Sprintf("%s: too large for a picture (more than %llu MiB)", PathText(path).c_str(),
                                         static_cast<unsigned long long>(kMaxFileBytes >> 20))));
  }

  // An ICNS file keeps its own bytes, and its picture is the widest PNG inside it.
  if (HasExtension(PathText(path), ".icns")) {
    NIMBREL_ASSIGN_OR_RETURN(Picture picture, largestPNG(data));
    return IconFile{std::move(data), std::move(picture)};
  }
  // Other files are recognised by content, and their ICNS bytes are built from the decoded
  // picture.
  NIMBREL_ASSIGN_OR_RETURN(Picture picture, DecodePicture(data));
  std::string icns = ICNS(picture);
  return IconFile{std::move(icns), std::move(picture)};
}

}  // namespace nimbrel::icons
