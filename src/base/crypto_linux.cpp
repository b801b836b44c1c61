/*
 * Computes SHA-1 and SHA-256 with libcrypto: one-shot digests through its direct functions, and
 * the streamed hasher through an EVP digest context that Impl owns and frees. The context is set
 * up for SHA-256 at construction and again after each Final, so one hasher can produce several
 * digests. Any library failure aborts.
 */
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <cstdlib>

#include "base/crypto.h"

namespace nimbrel {

Sha1Digest Sha1(std::string_view bytes) {
  Sha1Digest out;
  SHA1(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), out.data());
  return out;
}

Sha256Digest Sha256(std::string_view bytes) {
  Sha256Digest out;
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), out.data());
  return out;
}

struct Sha256Hasher::Impl {
  EVP_MD_CTX* ctx = nullptr;
  ~Impl() { EVP_MD_CTX_free(ctx); }
  void Reset() {
    // Only allocation can fail here; a hasher that cannot hash must not
    // pretend to, so that is fatal like any other out-of-memory.
    if (EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) != 1) std::abort();
  }
};

Sha256Hasher::Sha256Hasher() : impl_(std::make_unique<Impl>()) {
  impl_->ctx = EVP_MD_CTX_new();
  if (impl_->ctx == nullptr) std::abort();
  impl_->Reset();
}

Sha256Hasher::~Sha256Hasher() = default;
Sha256Hasher::Sha256Hasher(Sha256Hasher&&) noexcept = default;
Sha256Hasher& Sha256Hasher::operator=(Sha256Hasher&&) noexcept = default;

void Sha256Hasher::Update(const void* data, size_t size) {
  // Empty input changes nothing, so the library is not called.
  if (size == 0) return;
  if (EVP_DigestUpdate(impl_->ctx, data, size) != 1) std::abort();
}

Sha256Digest Sha256Hasher::Final() {
  Sha256Digest out;
  unsigned int len = 0;
  // A SHA-256 digest is 32 bytes; a failure or any other length aborts.
  if (EVP_DigestFinal_ex(impl_->ctx, out.data(), &len) != 1 || len != out.size()) std::abort();
  impl_->Reset();
  return out;
}

}  // namespace nimbrel
