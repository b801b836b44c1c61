// TIFF through libtiff, reading from memory.
#include <tiffio.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "icons/internal.h"

namespace nimbrel::icons {
namespace {

// The bytes libtiff reads from and the current read offset. It lives on decodeTIFF's stack and is
// declared before the TIFF handle, so it outlives every callback.
struct Source {
  std::string_view data;
  toff_t at = 0;
};

// Copies whatever is left after the offset, up to `size`, and advances the offset. At or past the
// end, or for a non-positive size, it returns 0. Example: 100 bytes, offset 90, size 32 copies 10
// and leaves the offset at 100.
tsize_t readProc(thandle_t h, tdata_t buf, tsize_t size) {
  auto* s = static_cast<Source*>(h);
  if (s->at >= s->data.size() || size <= 0) return 0;
  const auto n = std::min<toff_t>(static_cast<toff_t>(size), s->data.size() - s->at);
  std::memcpy(buf, s->data.data() + s->at, n);
  s->at += n;
  return static_cast<tsize_t>(n);
}
// Writing and closing do nothing: the handle is opened only for reading, and the bytes belong to
// the caller.
tsize_t writeProc(thandle_t, tdata_t, tsize_t) { return 0; }
// SEEK_SET counts from 0, SEEK_CUR from the offset and SEEK_END from the size. A target past the
// end returns -1 and keeps the offset; the end itself is allowed (size 100, SEEK_END, off 0 gives
// 100).
toff_t seekProc(thandle_t h, toff_t off, int whence) {
  auto* s = static_cast<Source*>(h);
  toff_t base = 0;
  if (whence == SEEK_CUR) base = s->at;
  if (whence == SEEK_END) base = s->data.size();
  const toff_t to = base + off;
  if (to > s->data.size()) return static_cast<toff_t>(-1);
  s->at = to;
  return to;
}
int closeProc(thandle_t) { return 0; }
toff_t sizeProc(thandle_t h) { return static_cast<Source*>(h)->data.size(); }
// Mapping is refused here, and the "m" of the open mode already turns it off, so every read goes
// through readProc.
int mapProc(thandle_t, tdata_t*, toff_t*) { return 0; }
void unmapProc(thandle_t, tdata_t, toff_t) {}

// libtiff reports through global handlers; the message of the last error of
// this thread's decode is kept for the returned error.
thread_local std::string last_error;
// vsnprintf cuts messages at 511 characters. The module name, when libtiff gives one, is put in
// front.
void onError(const char* module, const char* fmt, va_list ap) {
  char text[512];
  std::vsnprintf(text, sizeof text, fmt, ap);
  last_error = module != nullptr ? std::string(module) + ": " + text : text;
}
void onWarning(const char*, const char*, va_list) {}

}  // namespace

Result<Picture> decodeTIFF(std::string_view data) {
  // The handlers are global to libtiff, so they are installed once per process; function-local
  // static initialisation runs the lambda a single time even under concurrent first calls.
  static const bool handlers_set = [] {
    TIFFSetErrorHandler(onError);
    TIFFSetWarningHandler(onWarning);
    return true;
  }();
  (void)handlers_set;
  // Cleared so that a message from an earlier decode on this thread is not reported for this one.
  last_error.clear();

  Source source{data};
  TIFF* tif = TIFFClientOpen("picture", "rm", &source, readProc, writeProc, seekProc, closeProc, sizeProc, mapProc,
                             unmapProc);
  if (tif == nullptr) return Fail(Error(kUnknownFormat, "tiff: " + (last_error.empty() ? "unreadable" : last_error)));
  // From here on, every return closes the handle.
  std::unique_ptr<TIFF, void (*)(TIFF*)> closer(tif, TIFFClose);

  std::uint32_t w = 0, h = 0;
  if (!TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &w) || !TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &h)) {
    return Fail(Error(kUnknownFormat, "tiff: no image size"));
  }
  // Checked before the w*h raster is allocated.
  NIMBREL_RETURN_IF_ERROR(checkDimensions(w, h));
  std::vector<std::uint32_t> raster(static_cast<std::size_t>(w) * h);
  // ORIENTATION_TOPLEFT puts row 0 at the top, and stopOnError 0 lets libtiff go on past errors it
  // can skip.
  if (!TIFFReadRGBAImageOriented(tif, w, h, raster.data(), ORIENTATION_TOPLEFT, 0)) {
    return Fail(Error(kUnknownFormat, "tiff: " + (last_error.empty() ? "cannot decode" : last_error)));
  }
  // libtiff hands out colour premultiplied by alpha, whether the file stores
  // it so or straight.
  Picture picture;
  picture.width = static_cast<int>(w);
  picture.height = static_cast<int>(h);
  picture.premultiplied = true;
  picture.pixels.resize(raster.size() * 4);
  // Each packed word is split with libtiff's TIFFGet macros into four bytes. Pixel i lands at
  // bytes 4i to 4i+3 in R, G, B, A order.
  for (std::size_t i = 0; i < raster.size(); ++i) {
    const std::uint32_t v = raster[i];
    picture.pixels[i * 4 + 0] = static_cast<std::uint8_t>(TIFFGetR(v));
    picture.pixels[i * 4 + 1] = static_cast<std::uint8_t>(TIFFGetG(v));
    picture.pixels[i * 4 + 2] = static_cast<std::uint8_t>(TIFFGetB(v));
    picture.pixels[i * 4 + 3] = static_cast<std::uint8_t>(TIFFGetA(v));
  }
  return picture;
}

}  // namespace nimbrel::icons
