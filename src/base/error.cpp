/*
 * Builds errors, chains them through shared causes and formats messages. Wrap puts the cause's
 * text after the prefix and keeps the cause reachable, and Is walks that chain, comparing kinds by
 * address.
 */
#include "base/error.h"

#include <cstdarg>
#include <cstdio>

namespace nimbrel {

Error::Error(std::string message) : message_(std::move(message)) {}

Error::Error(const ErrorKind& kind) : message_(kind.text), kind_(&kind) {}

Error::Error(const ErrorKind& kind, std::string message) : message_(std::move(message)), kind_(&kind) {}

Error Error::Wrapped(std::string message, Error cause) {
  Error err(std::move(message));
  // The cause is held through a shared pointer, so copies of the error share one chain.
  err.cause_ = std::make_shared<const Error>(std::move(cause));
  return err;
}

Error Wrap(Error cause, std::string_view prefix) {
  std::string message(prefix);
  message += ": ";
  message += cause.Message();
  return Error::Wrapped(std::move(message), std::move(cause));
}

bool Is(const Error& err, const ErrorKind& kind) {
  for (const Error* e = &err; e != nullptr; e = e->Cause()) {
    if (e->Kind() == &kind) return true;
  }
  return false;
}

std::string Sprintf(const char* format, ...) {
  va_list args;
  va_start(args, format);
  va_list copy;
  va_copy(copy, args);
  // A first pass with no buffer measures the length. It uses a copy of the argument list because
  // using a va_list consumes it.
  int n = std::vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  std::string out;
  if (n > 0) {
    out.resize(static_cast<size_t>(n));
    // The extra byte makes room for the terminator that vsnprintf writes; an empty or failed
    // format leaves the string empty.
    std::vsnprintf(out.data(), out.size() + 1, format, args);
  }
  va_end(args);
  return out;
}

}  // namespace nimbrel
