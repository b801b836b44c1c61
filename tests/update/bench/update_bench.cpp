// The download benchmark's two halves (scripts/bench.d/update):
//
//   update_bench serve FILE
//       serves FILE from memory at http://127.0.0.1:PORT/files/<its name>;
//       prints the port, then serves until standard input closes.
//   update_bench download URL SHA256 SIZE FOLDER
//       runs the updater's Download and prints
//       "seconds=S bytes=N rss_before_kib=R peak_kib=P".
//   update_bench read URL
//       reads the body through the HTTP client alone, discarding it, and
//       prints "seconds=S bytes=N": the ceiling the client sets.
//   update_bench hash FILE
//       computes the SHA-256 of FILE (read into memory first) in the
//       pieces the updater hashes, and prints "seconds=S bytes=N": what
//       the checksum costs one core.
#include <httplib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>

#include "base/crypto.h"
#include "net/http.h"
#include "update/update.h"

namespace {

long statusKib(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key, 0) == 0) return std::stol(line.substr(std::string(key).size()));
  }
  return -1;
}

int serve(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  const std::string data = s.str();
  const std::string name = path.substr(path.rfind('/') + 1);
  httplib::Server server;
  server.Get("/files/" + name, [&](const httplib::Request&, httplib::Response& res) {
    res.set_content_provider(data.size(), "application/octet-stream",
                             [&](size_t offset, size_t length, httplib::DataSink& sink) {
                               sink.write(data.data() + offset, std::min<size_t>(length, 1 << 20));
                               return true;
                             });
  });
  int port = server.bind_to_any_port("127.0.0.1");
  if (port <= 0) return 1;
  std::printf("%d\n", port);
  std::fflush(stdout);
  std::thread stopper([&] {
    std::string ignored;
    while (std::getline(std::cin, ignored)) {
    }
    server.stop();
  });
  server.listen_after_bind();
  stopper.join();
  return 0;
}

int download(const std::string& url, const std::string& sha, long long size, const std::string& folder) {
  using namespace nimbrel;
  const long before = statusKib("VmRSS:");
  update::Release release{"9.9.9", "", {url, sha, size, ""}};
  const auto t0 = std::chrono::steady_clock::now();
  auto file = update::Download(Context::Background(), release, folder, [](int64_t, int64_t) {});
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  if (!file) {
    std::fprintf(stderr, "download: %s\n", file.error().Message().c_str());
    return 1;
  }
  std::printf("seconds=%.4f bytes=%lld rss_before_kib=%ld peak_kib=%ld\n", seconds, size, before, statusKib("VmHWM:"));
  return 0;
}

int readOnly(const std::string& url) {
  using namespace nimbrel;
  http::Client client;
  const auto t0 = std::chrono::steady_clock::now();
  auto resp = client.Get(Context::Background(), url);
  if (!resp) {
    std::fprintf(stderr, "read: %s\n", resp.error().Message().c_str());
    return 1;
  }
  std::string buf(256 * 1024, '\0');
  long long total = 0;
  for (;;) {
    auto n = (*resp)->Read(Context::Background(), buf.data(), buf.size());
    if (!n) {
      std::fprintf(stderr, "read: %s\n", n.error().Message().c_str());
      return 1;
    }
    if (*n == 0) break;
    total += static_cast<long long>(*n);
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  std::printf("seconds=%.4f bytes=%lld\n", seconds, total);
  return 0;
}

int hashOnly(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::string data(std::filesystem::file_size(path), '\0');
  if (!in.read(data.data(), std::streamsize(data.size()))) return 1;
  constexpr size_t kPiece = 256 * 1024;
  const auto t0 = std::chrono::steady_clock::now();
  nimbrel::Sha256Hasher hasher;
  for (size_t off = 0; off < data.size(); off += kPiece) {
    hasher.Update(data.data() + off, std::min(kPiece, data.size() - off));
  }
  (void)hasher.Final();
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  std::printf("seconds=%.4f bytes=%zu\n", seconds, data.size());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "serve" && argc == 3) return serve(argv[2]);
  if (mode == "read" && argc == 3) return readOnly(argv[2]);
  if (mode == "hash" && argc == 3) return hashOnly(argv[2]);
  if (mode == "download" && argc == 6) return download(argv[2], argv[3], std::stoll(argv[4]), argv[5]);
  std::fprintf(stderr, "usage: update_bench serve FILE | download URL SHA256 SIZE FOLDER | read URL | hash FILE\n");
  return 2;
}
