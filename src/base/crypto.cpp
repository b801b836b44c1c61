/*
 * Writes bytes as hexadecimal text, high digit first, and lets the streamed SHA-256 take string
 * views by forwarding to the platform's pointer-and-size Update.
 */
#include "base/crypto.h"

namespace nimbrel {

std::string Hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 0x0F]);
  }
  return out;
}

void Sha256Hasher::Update(std::string_view bytes) { Update(bytes.data(), bytes.size()); }

}  // namespace nimbrel
