#include <system_error>
#include <vector>

#include "base/crypto.h"
#include "base/paths.h"
#include "net/http.h"
#include "update/internal.h"

namespace nimbrel::update {
namespace {

constexpr size_t kChunk = 256 * 1024;
constexpr char kNoFileName[] = "the download has no file name";
constexpr char kChecksumMismatch[] = "the download's checksum does not match latest.json; not installing it";

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool equalFoldAscii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

}  // namespace

Result<std::string> downloadFileName(std::string_view url) {
  size_t scheme = url.find("://");
  std::string_view path = scheme == std::string_view::npos ? url : url.substr(scheme + 3);
  path = path.substr(0, path.find_first_of("?#"));
  if (scheme != std::string_view::npos) {
    size_t slash = path.find('/');
    path = slash == std::string_view::npos ? std::string_view() : path.substr(slash);
  }
  std::string_view last = path.substr(path.rfind('/') == std::string_view::npos ? 0 : path.rfind('/') + 1);

  std::string name;
  for (size_t i = 0; i < last.size(); ++i) {
    if (last[i] == '%' && i + 2 < last.size() && hexValue(last[i + 1]) >= 0 && hexValue(last[i + 2]) >= 0) {
      name.push_back(static_cast<char>(hexValue(last[i + 1]) * 16 + hexValue(last[i + 2])));
      i += 2;
    } else {
      name.push_back(last[i]);
    }
  }
  // The name is the web site's: it must stay one plain element of the
  // download folder on either system.
  if (name.empty() || name == "." || name == ".." ||
      name.find_first_of(std::string("/\\:\0", 4)) != std::string::npos) {
    return Fail(kNoFileName);
  }
  for (unsigned char c : name) {
    if (c < 0x20 || c == 0x7f) return Fail(kNoFileName);
  }
  return name;
}

Result<std::filesystem::path> Download(const Context& ctx, const Release& release, const std::filesystem::path& folder,
                                       const Progress& progress) {
  const Asset& asset = release.asset;
  NIMBREL_RETURN_IF_ERROR(prepareDownloadFolder(folder));
  NIMBREL_ASSIGN_OR_RETURN(std::string name, downloadFileName(asset.url));
  // The installer runs with the user's rights: it never comes in the clear
  // from another computer, whatever the feed says.
  if (!http::SafeForToken(asset.url)) {
    return Fail(
        Sprintf("download: refusing %s: only https, or http on this computer", http::RedactedUrl(asset.url).c_str()));
  }

  http::Client client(http::Client::Options{.follow_redirects = asset.url.starts_with("https://")});
  auto resp = client.Get(ctx, asset.url, {{"User-Agent", "Nimbrel-update"}});
  if (!resp) return Fail(Wrap(std::move(resp).error(), "download"));
  if ((*resp)->Status() != 200) {
    return Fail(Error(Sprintf("download: %s", (*resp)->StatusLine().c_str())).WithPayload((*resp)->Status()));
  }

  std::filesystem::path file = folder / PathFromText(name);
  NIMBREL_ASSIGN_OR_RETURN(auto out, OutFile::Create(file));
  Sha256Hasher hasher;
  std::vector<char> buf(kChunk);
  int64_t done = 0;
  for (;;) {
    auto n = (*resp)->Read(ctx, buf.data(), buf.size());
    if (!n) {
      (void)out->Close();
      return Fail(std::move(n).error());
    }
    if (*n == 0) break;
    if (auto written = out->Write(buf.data(), *n); !written) {
      (void)out->Close();
      return Fail(std::move(written).error());
    }
    hasher.Update(buf.data(), *n);
    done += static_cast<int64_t>(*n);
    if (progress) progress(done, asset.size);
  }
  NIMBREL_RETURN_IF_ERROR(out->Close());

  if (asset.size >= 1 && done != asset.size) {
    return Fail(Sprintf("download is %lld bytes, expected %lld", static_cast<long long>(done),
                        static_cast<long long>(asset.size)));
  }
  if (asset.sha256.empty() || !equalFoldAscii(Hex(hasher.Final()), asset.sha256)) {
    std::error_code ec;
    std::filesystem::remove(file, ec);
    return Fail(kChecksumMismatch);
  }
  return file;
}

}  // namespace nimbrel::update
