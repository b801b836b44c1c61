// The per-OS pieces of TCPProbe: name resolution and one connection attempt.
#pragma once

#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace nimbrel::health {

// One resolved address, as getaddrinfo gives it.
struct Address {
  int family = 0;
  int socktype = 0;
  int protocol = 0;
  std::string addr;  // the bytes of the sockaddr
};

// Resolves host and port (blocking; the caller bounds the wait).
[[nodiscard]] Result<std::vector<Address>> resolve(const std::string& host, const std::string& port);

// Connects to the address within the context and closes the connection.
[[nodiscard]] Status dialAddress(const Context& ctx, const Address& address);

}  // namespace nimbrel::health
