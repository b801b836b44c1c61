// Errors, results and statuses shared by every subsystem.
//
// An Error carries a message, an optional cause (kept reachable through
// wrapping), an optional identity (an ErrorKind compared by address) and an
// optional typed payload (an HTTP status, an exit status). Operations return
// Result<T>; nothing is thrown across a subsystem boundary.
#pragma once

#include <any>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace nimbrel {

// An error identity. Declare one as a constant with static storage and compare
// by address: `inline constexpr ErrorKind kNotFound{"not found"};`.
struct ErrorKind {
  const char* text;  // the message of an Error made from this kind alone
};

class Error {
 public:
  // An error with this message and nothing else.
  explicit Error(std::string message);
  // The error of a kind: its text as message, the kind as identity.
  explicit Error(const ErrorKind& kind);
  // An error with its own message and identity.
  Error(const ErrorKind& kind, std::string message);

  const std::string& Message() const { return message_; }
  const ErrorKind* Kind() const { return kind_; }
  // The wrapped error, or nullptr.
  const Error* Cause() const { return cause_.get(); }

  // Attaches a typed payload, found again with As<T>.
  template <class T>
  Error& WithPayload(T value) & {
    payload_ = std::make_shared<std::any>(std::move(value));
    return *this;
  }
  template <class T>
  Error&& WithPayload(T value) && {
    payload_ = std::make_shared<std::any>(std::move(value));
    return std::move(*this);
  }
  const std::any* Payload() const { return payload_.get(); }

  // An error whose message is `message` and whose cause is `cause`. The
  // message is taken as given; it normally already contains the cause's text
  // (the "%w" of a format).
  static Error Wrapped(std::string message, Error cause);

 private:
  std::string message_;
  const ErrorKind* kind_ = nullptr;
  std::shared_ptr<const Error> cause_;
  std::shared_ptr<std::any> payload_;
};

template <class T>
using Result = std::expected<T, Error>;
using Status = Result<void>;

// Success of a Status.
inline Status Ok() { return {}; }

// `return Fail("bad thing");` in a function returning any Result.
inline std::unexpected<Error> Fail(Error err) { return std::unexpected<Error>(std::move(err)); }
inline std::unexpected<Error> Fail(std::string message) { return Fail(Error(std::move(message))); }
inline std::unexpected<Error> Fail(const ErrorKind& kind) { return Fail(Error(kind)); }

// "prefix: <cause message>" with the cause reachable.
Error Wrap(Error cause, std::string_view prefix);

// True when `err` or any error in its cause chain has this identity.
bool Is(const Error& err, const ErrorKind& kind);

// The first payload of type T in the cause chain, or nullptr.
template <class T>
const T* As(const Error& err) {
  for (const Error* e = &err; e != nullptr; e = e->Cause()) {
    if (const std::any* p = e->Payload()) {
      if (const T* v = std::any_cast<T>(p)) return v;
    }
  }
  return nullptr;
}

// printf-style formatting into a std::string (libstdc++ 12 has no <format>).
#if defined(__MINGW32__)
#define NIMBREL_PRINTF_FORMAT gnu_printf
#else
#define NIMBREL_PRINTF_FORMAT printf
#endif
std::string Sprintf(const char* format, ...) __attribute__((format(NIMBREL_PRINTF_FORMAT, 1, 2)));

}  // namespace nimbrel

// Evaluates a Status expression and returns its error from the enclosing
// function when it failed.
#define NIMBREL_RETURN_IF_ERROR(expr)                                     \
  do {                                                                    \
    if (auto nimbrel_status_ = (expr); !nimbrel_status_) {                \
      return ::std::unexpected<::nimbrel::Error>(                        \
          std::move(nimbrel_status_).error());                            \
    }                                                                     \
  } while (0)

#define NIMBREL_CONCAT_INNER_(a, b) a##b
#define NIMBREL_CONCAT_(a, b) NIMBREL_CONCAT_INNER_(a, b)

// `NIMBREL_ASSIGN_OR_RETURN(auto value, Compute());` declares `value` from a
// Result, or returns its error.
#define NIMBREL_ASSIGN_OR_RETURN(lhs, expr)                                           \
  auto NIMBREL_CONCAT_(nimbrel_result_, __LINE__) = (expr);                           \
  if (!NIMBREL_CONCAT_(nimbrel_result_, __LINE__)) {                                  \
    return ::std::unexpected<::nimbrel::Error>(                                      \
        std::move(NIMBREL_CONCAT_(nimbrel_result_, __LINE__)).error());               \
  }                                                                                   \
  lhs = std::move(*NIMBREL_CONCAT_(nimbrel_result_, __LINE__))
