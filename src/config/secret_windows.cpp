// The client secret on disk, for the current Windows user only: the user's
// data protection (CryptProtectData), stored as "dpapi:" + base64 of the blob.
#include <windows.h>

#include <dpapi.h>

#include "base/base64.h"
#include "base/win_text.h"
#include "config/internal.h"

namespace nimbrel::config {
namespace {

// Binds a stored value to its purpose.
constexpr char kEntropy[] = "nimbrel google_client_secret";

DATA_BLOB blobOf(std::string_view s) {
  return DATA_BLOB{static_cast<DWORD>(s.size()), reinterpret_cast<BYTE*>(const_cast<char*>(s.data()))};
}

std::string takeBlob(DATA_BLOB& blob) {
  std::string out(reinterpret_cast<const char*>(blob.pbData), blob.cbData);
  SecureZeroMemory(blob.pbData, blob.cbData);
  LocalFree(blob.pbData);
  return out;
}

}  // namespace

Result<std::string> protectSecret(std::string_view plain) {
  DATA_BLOB in = blobOf(plain);
  DATA_BLOB entropy = blobOf(kEntropy);
  DATA_BLOB out{};
  if (!CryptProtectData(&in, L"Nimbrel", &entropy, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out)) {
    return Fail(Sprintf("protect data: %s", win::SystemMessage(GetLastError()).c_str()));
  }
  return std::string(kWindowsSecretMarker) + base64::Encode(takeBlob(out));
}

Result<std::string> unprotectSecret(std::string_view stored) {
  if (!stored.starts_with(kWindowsSecretMarker)) return Fail("not protected for this system");
  NIMBREL_ASSIGN_OR_RETURN(std::string blob, base64::Decode(stored.substr(kWindowsSecretMarker.size())));
  DATA_BLOB in = blobOf(blob);
  DATA_BLOB entropy = blobOf(kEntropy);
  DATA_BLOB out{};
  if (!CryptUnprotectData(&in, nullptr, &entropy, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out)) {
    return Fail(Sprintf("unprotect data: %s", win::SystemMessage(GetLastError()).c_str()));
  }
  return takeBlob(out);
}

}  // namespace nimbrel::config
