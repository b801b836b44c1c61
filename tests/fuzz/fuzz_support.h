// What the libFuzzer targets share: inputs that hold several pieces, a
// scratch folder per process, a clock whose waits pass at once, and a
// loopback HTTP server that answers with whatever bytes the input holds.
#pragma once

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/context.h"

namespace nimbrel::fuzz {

// The line that separates the pieces of one input ("config.json", then
// "bookmarks", ...; or one HTTP answer after another).
inline constexpr std::string_view kSeparator = "\n=====\n";

// The input cut at each separator, at most `most` pieces (the last one keeps
// the rest); missing pieces are empty.
inline std::vector<std::string_view> Pieces(const std::uint8_t* data, std::size_t size, std::size_t most) {
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  std::vector<std::string_view> out;
  while (out.size() + 1 < most) {
    const std::size_t at = rest.find(kSeparator);
    if (at == std::string_view::npos) break;
    out.push_back(rest.substr(0, at));
    rest.remove_prefix(at + kSeparator.size());
  }
  out.push_back(rest);
  out.resize(most);
  return out;
}

// A folder of this process's own under /tmp, removed at exit.
inline const std::filesystem::path& Scratch(const char* name) {
  static const std::filesystem::path dir = [name] {
    std::filesystem::path d = std::filesystem::temp_directory_path() /
                              ("nimbrel-fuzz-" + std::string(name) + "-" + std::to_string(::getpid()));
    std::filesystem::create_directories(d);
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(Scratch(""), ec);
    });
    return d;
  }();
  return dir;
}

inline void WriteFile(const std::filesystem::path& path, std::string_view bytes) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Time that moves only by the waits asked of it, which return at once.
class InstantClock : public Clock {
 public:
  TimePoint Now() override {
    std::lock_guard lock(mu_);
    return now_;
  }
  bool Sleep(const Context& ctx, Duration d) override {
    std::lock_guard lock(mu_);
    now_ += d;
    return !ctx.Done();
  }

 private:
  std::mutex mu_;
  TimePoint now_ = TimePoint(std::chrono::seconds(1'700'000'000));
};

// An HTTP server on 127.0.0.1 that reads each request (its header lines and
// a body of the announced length) and writes back the next of the answers
// it was given, byte for byte, then closes the connection. With no answer
// left, it answers 404.
class RawHttp {
 public:
  RawHttp() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd_, 16) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      std::abort();
    }
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { loop(); });
    thread_.detach();  // lives as long as the process
  }

  std::string Root() const { return "http://127.0.0.1:" + std::to_string(port_); }

  // The answers to the next requests, in order; "http://fuzz.root" in them
  // stands for this server's address (links to further pages, redirects).
  void Answer(const std::vector<std::string_view>& answers) {
    std::lock_guard lock(mu_);
    answers_.clear();
    const std::string root = Root();
    for (auto a : answers) {
      std::string text(a);
      for (std::size_t at = 0; (at = text.find(kRootMark, at)) != std::string::npos; at += root.size()) {
        text.replace(at, kRootMark.size(), root);
      }
      answers_.push_back(std::move(text));
    }
  }

  static constexpr std::string_view kRootMark = "http://fuzz.root";

 private:
  void loop() {
    for (;;) {
      const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      serve(c);
      ::close(c);
    }
  }

  void serve(int c) {
    std::string got;
    char buf[4096];
    std::size_t want = std::string::npos;
    while (got.size() < (want == std::string::npos ? 65536 : want)) {
      pollfd p{c, POLLIN, 0};
      if (::poll(&p, 1, 2000) <= 0) return;
      const ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) return;
      got.append(buf, static_cast<std::size_t>(n));
      if (want == std::string::npos) {
        const std::size_t end = got.find("\r\n\r\n");
        if (end == std::string::npos) continue;
        std::size_t body = 0;
        if (const std::size_t at = got.find("Content-Length: "); at != std::string::npos && at < end) {
          body = std::strtoull(got.c_str() + at + 16, nullptr, 10);
        }
        want = end + 4 + body;
      }
    }
    std::string answer = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n";
    {
      std::lock_guard lock(mu_);
      if (!answers_.empty()) {
        answer = std::move(answers_.front());
        answers_.pop_front();
      }
    }
    std::size_t off = 0;
    while (off < answer.size()) {
      const ssize_t n = ::send(c, answer.data() + off, answer.size() - off, MSG_NOSIGNAL);
      if (n <= 0) return;
      off += static_cast<std::size_t>(n);
    }
    ::shutdown(c, SHUT_WR);
  }

  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::deque<std::string> answers_;
};

}  // namespace nimbrel::fuzz
