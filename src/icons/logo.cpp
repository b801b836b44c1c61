#include "icons/icons.h"

// The logo picture's bytes, generated from assets/logo.png at build time.
extern const unsigned char nimbrel_logo_png[];
extern const std::size_t nimbrel_logo_png_size;

namespace nimbrel::icons {

std::string_view LogoPNG() {
  return {reinterpret_cast<const char*>(nimbrel_logo_png), nimbrel_logo_png_size};
}

}  // namespace nimbrel::icons
