// Loopback TCP helpers: a free port, and a connection attempt with a time limit.
#pragma once

#include <chrono>
#include <string>

#include "base/error.h"

namespace nimbrel {

// Listens on 127.0.0.1 port 0, takes the port the system assigned, closes the
// listener and returns the port.
[[nodiscard]] Result<int> FreeLoopbackPort();

// Connects to host:port (an IPv4 address such as "127.0.0.1") within `timeout`
// and closes the connection again. Success means something accepted it.
[[nodiscard]] Status DialTcp(const std::string& host, int port, std::chrono::milliseconds timeout);

}  // namespace nimbrel
