// SHA-1 and SHA-256 digests, and lower-case hexadecimal text of bytes.
//
// Linux uses libcrypto, Windows the BCrypt primitives of the system.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace nimbrel {

using Sha1Digest = std::array<uint8_t, 20>;
using Sha256Digest = std::array<uint8_t, 32>;

// The digest of `bytes` (text is taken as its bytes, UTF-8 where it is text).
Sha1Digest Sha1(std::string_view bytes);
Sha256Digest Sha256(std::string_view bytes);

// SHA-256 over data that arrives in pieces (a streamed download): Update with
// each piece, then Final once. Final resets the hasher, so it can be reused.
class Sha256Hasher {
 public:
  Sha256Hasher();
  ~Sha256Hasher();
  Sha256Hasher(Sha256Hasher&&) noexcept;
  Sha256Hasher& operator=(Sha256Hasher&&) noexcept;
  Sha256Hasher(const Sha256Hasher&) = delete;
  Sha256Hasher& operator=(const Sha256Hasher&) = delete;

  void Update(std::string_view bytes);
  void Update(const void* data, size_t size);
  Sha256Digest Final();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// Lower-case hexadecimal, two digits per byte.
std::string Hex(std::string_view bytes);
template <size_t N>
std::string Hex(const std::array<uint8_t, N>& bytes) {
  return Hex(std::string_view(reinterpret_cast<const char*>(bytes.data()), N));
}

}  // namespace nimbrel
