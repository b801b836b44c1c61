/*
 * Computes SHA-1 and SHA-256 with the system's BCrypt primitives. Each algorithm provider is
 * opened once and reused. A one-shot digest creates a hash object, feeds it, finishes it and
 * destroys it, while the streamed hasher keeps one hash object in Impl. Any failing BCrypt call
 * aborts.
 */
#include <windows.h>
// bcrypt.h needs the types of windows.h first.
#include <bcrypt.h>

#include <cstdlib>

#include "base/crypto.h"

namespace nimbrel {
namespace {

// Opens the algorithm once per process; the handles live until exit.
BCRYPT_ALG_HANDLE algorithm(LPCWSTR id) {
  BCRYPT_ALG_HANDLE alg = nullptr;
  if (!BCRYPT_SUCCESS(BCryptOpenAlgorithmProvider(&alg, id, nullptr, 0))) std::abort();
  return alg;
}

BCRYPT_ALG_HANDLE sha1Algorithm() {
  // A function-local static opens the provider on first use, once even when threads race.
  static BCRYPT_ALG_HANDLE alg = algorithm(BCRYPT_SHA1_ALGORITHM);
  return alg;
}

BCRYPT_ALG_HANDLE sha256Algorithm() {
  static BCRYPT_ALG_HANDLE alg = algorithm(BCRYPT_SHA256_ALGORITHM);
  return alg;
}

BCRYPT_HASH_HANDLE newHash(BCRYPT_ALG_HANDLE alg) {
  BCRYPT_HASH_HANDLE hash = nullptr;
  if (!BCRYPT_SUCCESS(BCryptCreateHash(alg, &hash, nullptr, 0, nullptr, 0, 0))) std::abort();
  return hash;
}

// BCryptHashData takes a ULONG length; larger inputs go in pieces.
void hashData(BCRYPT_HASH_HANDLE hash, const void* data, size_t size) {
  auto* p = static_cast<const unsigned char*>(data);
  while (size > 0) {
    // Pieces of at most 2^30 bytes, e.g. a 3 GiB input is fed in three calls.
    ULONG n = size > 0x40000000 ? 0x40000000 : static_cast<ULONG>(size);
    if (!BCRYPT_SUCCESS(BCryptHashData(hash, const_cast<PUCHAR>(p), n, 0))) std::abort();
    p += n;
    size -= n;
  }
}

template <size_t N>
std::array<uint8_t, N> digest(BCRYPT_ALG_HANDLE alg, std::string_view bytes) {
  std::array<uint8_t, N> out;
  BCRYPT_HASH_HANDLE hash = newHash(alg);
  hashData(hash, bytes.data(), bytes.size());
  // N must be the algorithm's digest size, as the two callers pass it: 20 for SHA-1 and 32 for
  // SHA-256.
  if (!BCRYPT_SUCCESS(BCryptFinishHash(hash, out.data(), N, 0))) std::abort();
  BCryptDestroyHash(hash);
  return out;
}

}  // namespace

Sha1Digest Sha1(std::string_view bytes) { return digest<20>(sha1Algorithm(), bytes); }

Sha256Digest Sha256(std::string_view bytes) { return digest<32>(sha256Algorithm(), bytes); }

struct Sha256Hasher::Impl {
  BCRYPT_HASH_HANDLE hash = nullptr;
  ~Impl() {
    if (hash != nullptr) BCryptDestroyHash(hash);
  }
};

// The hash object exists from construction on, so Update may be called at once.
Sha256Hasher::Sha256Hasher() : impl_(std::make_unique<Impl>()) { impl_->hash = newHash(sha256Algorithm()); }

Sha256Hasher::~Sha256Hasher() = default;
Sha256Hasher::Sha256Hasher(Sha256Hasher&&) noexcept = default;
Sha256Hasher& Sha256Hasher::operator=(Sha256Hasher&&) noexcept = default;

void Sha256Hasher::Update(const void* data, size_t size) { hashData(impl_->hash, data, size); }

Sha256Digest Sha256Hasher::Final() {
  Sha256Digest out;
  if (!BCRYPT_SUCCESS(BCryptFinishHash(impl_->hash, out.data(), out.size(), 0))) std::abort();
  // A finished hash cannot take more data; start a fresh one.
  BCryptDestroyHash(impl_->hash);
  // The fresh hash object is what lets the same hasher produce another digest after Final.
  impl_->hash = newHash(sha256Algorithm());
  return out;
}

}  // namespace nimbrel
