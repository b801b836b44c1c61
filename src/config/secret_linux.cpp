// The client secret on disk, for the current user only: AES-256-GCM with a
// random key kept in <data folder>/Nimbrel/secret.key (mode rw-------, its
// folder rwx------), created on first use. Stored form:
//   "enc:v1:" + base64(nonce (12 bytes) | ciphertext | tag (16 bytes))
#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "base/base64.h"
#include "base/files.h"
#include "base/paths.h"
#include "config/internal.h"

namespace nimbrel::config {
namespace {

// AES-256 needs a 32-byte key, and readKey refuses a key file of any other length.
constexpr size_t kKeySize = 32;
// The stored blob is nonce, then ciphertext, then tag, so even an empty secret decodes to 12 + 16
// = 28 bytes.
constexpr size_t kNonceSize = 12;
constexpr size_t kTagSize = 16;
// Binds a stored value to its purpose.
constexpr std::string_view kAssociatedData = "nimbrel google_client_secret";

// Frees the OpenSSL context on every return, including the early failures below.
struct CipherContextFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, CipherContextFree>;

// Views the text's bytes as OpenSSL's unsigned pointers without copying them.
const unsigned char* bytes(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }
unsigned char* bytes(std::string& s) { return reinterpret_cast<unsigned char*>(s.data()); }

// The key lives under the user data folder, since keyPath reads only UserDataDir and not the
// settings path or its override.
Result<std::filesystem::path> keyPath() {
  NIMBREL_ASSIGN_OR_RETURN(std::filesystem::path data, UserDataDir());
  return data / "Nimbrel" / "secret.key";
}

// The key, or nothing when there is no key file yet.
Result<std::optional<std::string>> readKey(const std::filesystem::path& path) {
  NIMBREL_ASSIGN_OR_RETURN(std::optional<std::string> key, ReadFileIfExists(path));
  // A key file of the wrong length is an error rather than being replaced, so a valid key is never
  // overwritten.
  if (key && key->size() != kKeySize) {
    return Fail(Sprintf("key file %s has %zu bytes instead of %zu", PathText(path).c_str(), key->size(), kKeySize));
  }
  return key;
}

// Writes a new random key. It is written completely to a private temporary
// file first and then linked to its name, so a second process creating a key
// at the same moment cannot make either read half a key: the loser reads the
// winner's.
Result<std::string> createKey(const std::filesystem::path& path) {
  std::filesystem::path dir = path.parent_path();
  // Only the Nimbrel folder is made here with mode 0700; a folder that already exists keeps its
  // own mode.
  NIMBREL_RETURN_IF_ERROR(MakeDirs(dir.parent_path()));
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return Fail(Sprintf("mkdir %s: %s", PathText(dir).c_str(), std::strerror(errno)));
  }
  std::string key(kKeySize, '\0');
  if (RAND_bytes(bytes(key), static_cast<int>(key.size())) != 1) return Fail("no random bytes for the key");

  // The temporary file sits in the key's own folder so that link below stays on one file system;
  // mkostemp fills in the X's.
  std::string tmp = PathText(dir / ".secret.key.tmp-XXXXXX");
  int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
  if (fd < 0) return Fail(Sprintf("create key file in %s: %s", PathText(dir).c_str(), std::strerror(errno)));
  // The mode is set before the key is written, and fsync makes sure the linked name holds the
  // whole key; the && chain stops at the first failing call, whose errno is kept next.
  bool written = ::fchmod(fd, 0600) == 0 && ::write(fd, key.data(), key.size()) == static_cast<ssize_t>(key.size()) &&
                 ::fsync(fd) == 0;
  int err = errno;
  // A failing close counts only when all else succeeded, so the first error is the one reported.
  if (::close(fd) != 0 && written) {
    written = false;
    err = errno;
  }
  if (!written) {
    ::unlink(tmp.c_str());
    return Fail(Sprintf("write key file %s: %s", tmp.c_str(), std::strerror(err)));
  }
  // Unlike rename, link refuses an existing name with EEXIST, so the first key created wins; the
  // temporary name is removed either way.
  int linked = ::link(tmp.c_str(), path.c_str());
  err = errno;
  ::unlink(tmp.c_str());
  if (linked != 0) {
    if (err != EEXIST) return Fail(Sprintf("create key file %s: %s", PathText(path).c_str(), std::strerror(err)));
    // Another process linked its key first; its key is used so both encrypt with the same one.
    NIMBREL_ASSIGN_OR_RETURN(std::optional<std::string> theirs, readKey(path));
    if (!theirs) return Fail(Sprintf("key file %s vanished", PathText(path).c_str()));
    return *theirs;
  }
  return key;
}

}  // namespace

Result<std::string> protectSecret(std::string_view plain) {
  NIMBREL_ASSIGN_OR_RETURN(std::filesystem::path path, keyPath());
  NIMBREL_ASSIGN_OR_RETURN(std::optional<std::string> key, readKey(path));
  // The first protection creates the key; later calls reuse it.
  if (!key) {
    NIMBREL_ASSIGN_OR_RETURN(key, createKey(path));
  }

  // For a 24-byte secret this is 12 + 24 + 16 = 52 bytes.
  std::string out(kNonceSize + plain.size() + kTagSize, '\0');
  unsigned char* nonce = bytes(out);
  unsigned char* cipher = nonce + kNonceSize;
  // A fresh nonce on each call makes two protections of the same secret differ.
  if (RAND_bytes(nonce, static_cast<int>(kNonceSize)) != 1) return Fail("no random bytes for the nonce");

  CipherContext ctx(EVP_CIPHER_CTX_new());
  int len = 0;
  int final_len = 0;
  // The update with no output feeds the associated data; in GCM the final step writes nothing, so
  // the tag goes right after the ciphertext.
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, bytes(*key), nonce) != 1 ||
      EVP_EncryptUpdate(ctx.get(), nullptr, &len, bytes(kAssociatedData), static_cast<int>(kAssociatedData.size())) !=
          1 ||
      EVP_EncryptUpdate(ctx.get(), cipher, &len, bytes(plain), static_cast<int>(plain.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), cipher + len, &final_len) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagSize), cipher + plain.size()) != 1) {
    return Fail("encryption failed");
  }
  return std::string(kLinuxSecretMarker) + base64::Encode(out);
}

Result<std::string> unprotectSecret(std::string_view stored) {
  // A "dpapi:" value fails here.
  if (!stored.starts_with(kLinuxSecretMarker)) return Fail("not protected for this system");
  NIMBREL_ASSIGN_OR_RETURN(std::string blob, base64::Decode(stored.substr(kLinuxSecretMarker.size())));
  if (blob.size() < kNonceSize + kTagSize) return Fail("protected value too short");
  NIMBREL_ASSIGN_OR_RETURN(std::filesystem::path path, keyPath());
  NIMBREL_ASSIGN_OR_RETURN(std::optional<std::string> key, readKey(path));
  // No key is created here, because a new key could never read values made with a lost one.
  if (!key) return Fail(Sprintf("no key file %s", PathText(path).c_str()));

  // With GCM the plain text is exactly as long as the ciphertext.
  size_t cipher_size = blob.size() - kNonceSize - kTagSize;
  unsigned char* nonce = bytes(blob);
  unsigned char* cipher = nonce + kNonceSize;
  unsigned char* tag = cipher + cipher_size;
  std::string plain(cipher_size, '\0');
  CipherContext ctx(EVP_CIPHER_CTX_new());
  int len = 0;
  int final_len = 0;
  // The tag has to be set before DecryptFinal_ex, which checks it; a different key, changed bytes
  // or other associated data all fail there.
  if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, bytes(*key), nonce) != 1 ||
      EVP_DecryptUpdate(ctx.get(), nullptr, &len, bytes(kAssociatedData), static_cast<int>(kAssociatedData.size())) !=
          1 ||
      EVP_DecryptUpdate(ctx.get(), bytes(plain), &len, cipher, static_cast<int>(cipher_size)) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagSize), tag) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), bytes(plain) + len, &final_len) != 1) {
    return Fail("the protected value cannot be read with this user's key");
  }
  return plain;
}

}  // namespace nimbrel::config
