// The per-OS TCP dial behind TCPProbe.
#pragma once

#include <string>

#include "base/context.h"
#include "base/error.h"

namespace nimbrel::health {

// Resolves host and connects to one of its addresses within the context;
// the connection is closed again at once.
[[nodiscard]] Status dialTcp(const Context& ctx, const std::string& host, const std::string& port);

}  // namespace nimbrel::health
