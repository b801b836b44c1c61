#include "health/probe.h"

#include "health/health.h"

namespace nimbrel::health {

Probe TCPProbe(const std::string& address) {
  return [address](const Context& ctx) -> Status {
    const std::string where = "dial tcp " + address;
    // host:port, with an IPv6 host in brackets.
    const size_t colon = address.rfind(':');
    if (colon == std::string::npos || colon == 0 || colon + 1 == address.size()) {
      return Fail(where + ": missing port in address");
    }
    std::string host = address.substr(0, colon);
    const std::string port = address.substr(colon + 1);
    if (port.find_first_not_of("0123456789") != std::string::npos || port.size() > 5 || std::stoi(port) > 65535) {
      return Fail(where + ": invalid port");
    }
    if (host.front() == '[') {
      if (host.back() != ']') return Fail(where + ": invalid address");
      host = host.substr(1, host.size() - 2);
    } else if (host.find(':') != std::string::npos) {
      return Fail(where + ": too many colons in address");
    }
    if (Status st = dialTcp(ctx, host, port); !st) return Fail(Wrap(std::move(st).error(), where));
    return Ok();
  };
}

}  // namespace nimbrel::health
