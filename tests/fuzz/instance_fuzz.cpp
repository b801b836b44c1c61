// libFuzzer target: the single-instance message between two copies. The
// bytes are read as one request line by the parser, and sent whole by a
// later copy to a running first copy, whose answer is read back.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "ui/toolkit/instance.h"

namespace {
using namespace nimbrel::ui::tk;

// Including the pid keeps parallel fuzzing processes from claiming the same instance.
const std::string& key() {
  static const std::string k = "nimbrel-fuzz-" + std::to_string(::getpid());
  return k;
}

// The first copy, for the process's lifetime.
void holdInstance() {
  // The static lambda runs once, so one claim, and its listening server, lasts across all inputs.
  static auto claim = [] {
    auto c = ClaimInstance(
        key(), "", [](InstanceRequest, const std::string& page) { return page.find('\n') == std::string::npos; },
        InstanceTimes{.exchange = std::chrono::milliseconds(200), .closing = std::chrono::milliseconds(200)});
    // The run fails if this process did not become the serving first copy.
    if (!c || !c->server) __builtin_trap();
    return std::move(*c);
  }();
  (void)claim;
}

std::string exchange(std::string_view bytes) {
  const std::string name = InstanceName(key());
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The first byte of sun_path stays zero, which puts the name in Linux's abstract namespace.
  std::memcpy(addr.sun_path + 1, name.data(), name.size());
  // The length covers only the used bytes, because every byte within it counts as part of an
  // abstract name.
  const auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  std::string answer;
  if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&addr), len) == 0) {
    (void)::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    ::shutdown(fd, SHUT_WR);
    char buf[64];
    ssize_t n;
    while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) answer.append(buf, static_cast<std::size_t>(n));
  }
  // The descriptor is closed even when connect fails.
  if (fd >= 0) ::close(fd);
  return answer;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  // With no newline, find returns npos and the whole input becomes the line.
  const std::string_view line = bytes.substr(0, bytes.find('\n'));
  const auto asked = ParseInstanceRequest(line);
  if (asked) {
    // Round trip: a parsed request must print back exactly as its line. For example, "show x"
    // gives page "x" and then "show x" again.
    const std::string again = asked->request == InstanceRequest::kQuit ? "quit"
                              : asked->page.empty()                    ? std::string(line)
                                                                       : "show " + asked->page;
    if (again != line) __builtin_trap();
  }
  holdInstance();
  const std::string answer = exchange(bytes);
  // The first copy may answer only "ok\n" or "closing\n", or send nothing.
  if (!answer.empty() && answer != "ok\n" && answer != "closing\n") __builtin_trap();
  // An answer requires that the line parsed and that a newline followed it.
  if (!answer.empty() && (!asked || bytes.size() == line.size())) __builtin_trap();
  return 0;
}
