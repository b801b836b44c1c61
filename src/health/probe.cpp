#include "health/probe.h"

#include <condition_variable>
#include <mutex>
#include <thread>

#include "health/health.h"

namespace nimbrel::health {
namespace {

// Name resolution cannot be interrupted, so it runs on a thread of its own
// that the probe stops waiting for when its context ends (an unreachable
// name server must not hold up a shutdown). The thread finishes in its own
// time and drops its result.
Result<std::vector<Address>> resolveWithin(const Context& ctx, const std::string& host, const std::string& port) {
  struct Shared {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<Result<std::vector<Address>>> result;
  };
  auto shared = std::make_shared<Shared>();
  std::thread([shared, host, port] {
    auto r = resolve(host, port);
    std::lock_guard<std::mutex> lock(shared->mu);
    shared->result = std::move(r);
    shared->cv.notify_all();
  }).detach();
  std::unique_lock<std::mutex> lock(shared->mu);
  if (!ctx.Wait(lock, shared->cv, [&] { return shared->result.has_value(); })) {
    return Fail(Wrap(ctx.Err().value_or(Error(kCanceled)), "lookup " + host));
  }
  return std::move(*shared->result);
}

Status dialTcp(const Context& ctx, const std::string& host, const std::string& port) {
  NIMBREL_ASSIGN_OR_RETURN(std::vector<Address> addresses, resolveWithin(ctx, host, port));
  Status last = Fail("lookup " + host + ": no address");
  for (const Address& a : addresses) {
    last = dialAddress(ctx, a);
    if (last || ctx.Done()) break;
  }
  return last;
}

}  // namespace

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
