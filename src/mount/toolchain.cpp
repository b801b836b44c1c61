/*
 * Builds one line of text naming the system, the processor architecture and the compiler this
 * binary was built with.
 */
#include "mount/internal.h"
#include "mount/service.h"

namespace nimbrel::mount {
namespace {

std::string_view arch() {
#if defined(__x86_64__) || defined(_M_X64)
  return "amd64";
#elif defined(__aarch64__) || defined(_M_ARM64)
  return "arm64";
#elif defined(__i386__) || defined(_M_IX86)
  return "386";
#else
  return "unknown";
#endif
}

// Clang is tested first because it also defines __GNUC__, and MinGW is tested before plain GCC,
// which it also defines.
std::string toolchain() {
#if defined(__clang__)
  return std::string("clang: ") + __clang_version__;
#elif defined(__MINGW32__)
  return std::string("mingw-w64 gcc: ") + __VERSION__;
#elif defined(__GNUC__)
  return std::string("gcc: ") + __VERSION__;
#else
  return "compiler: unknown";
#endif
}

}  // namespace

std::string SystemLine() { return systemName() + "/" + std::string(arch()) + "  " + toolchain(); }

}  // namespace nimbrel::mount
