/*
 * Tells a stored client secret that is protected from a plain one.
 */
#include "config/internal.h"

namespace nimbrel::config {

bool isProtected(std::string_view stored) {
  return stored.starts_with(kLinuxSecretMarker) || stored.starts_with(kWindowsSecretMarker);
}

}  // namespace nimbrel::config
