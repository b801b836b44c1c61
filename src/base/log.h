// Structured logging: one line per record,
//   time=2026-12-16T08:30:01.123+01:00 level=INFO msg="sign-in complete" backend=onedrive
// written to every sink in a single write, so that records of two processes
// appending to one file never mix inside a line.
#pragma once

#include <chrono>
#include <concepts>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"

namespace nimbrel {

enum class Level : int { kDebug = -4, kInfo = 0, kWarn = 4, kError = 8 };

// "DEBUG", "INFO", "WARN", "ERROR" (other values as "INFO+2", "WARN-1", ...).
std::string LevelText(Level level);

// Go's compact duration text: "0s", "1.5s", "10s", "5m0s", "2h0m0s", "300ms".
std::string DurationText(std::chrono::nanoseconds d);
// RFC 3339 local time with milliseconds and the zone offset:
// "2026-12-16T08:30:01.123+01:00" ("Z" for UTC).
std::string TimeText(std::chrono::system_clock::time_point t);

// The text of one attribute value, before quoting.
class LogValue {
 public:
  LogValue(std::string_view s) : text_(s) {}
  LogValue(const char* s) : text_(s ? s : "") {}
  LogValue(const std::string& s) : text_(s) {}
  LogValue(bool b) : text_(b ? "true" : "false") {}
  template <std::integral T>
    requires(!std::same_as<T, bool> && !std::same_as<T, char>)
  LogValue(T v) : text_(std::to_string(v)) {}
  LogValue(double v);
  template <class Rep, class Period>
  LogValue(std::chrono::duration<Rep, Period> d)
      : text_(DurationText(std::chrono::duration_cast<std::chrono::nanoseconds>(d))) {}
  LogValue(std::chrono::system_clock::time_point t) : text_(TimeText(t)) {}
  // Errors are written as their message, "<nil>" when absent.
  LogValue(const Error& err) : text_(err.Message()) {}
  LogValue(const Error* err) : text_(err ? err->Message() : "<nil>") {}
  LogValue(const std::optional<Error>& err) : text_(err ? err->Message() : "<nil>") {}

  const std::string& Text() const { return text_; }

 private:
  std::string text_;
};

struct LogAttr {
  std::string_view key;
  LogValue value;
};

// Formats one record, with its line feed. Values that are empty or contain a
// blank, "=", a double quote or a control character (or are not valid
// UTF-8) are written quoted (see GoQuote).
std::string FormatRecord(std::chrono::system_clock::time_point t, Level level, std::string_view msg,
                         std::initializer_list<LogAttr> attrs);

// Where formatted records go. Write receives one whole record.
class LogSink {
 public:
  virtual ~LogSink() = default;
  virtual void Write(std::string_view record) = 0;
};

// Standard error through the quiet writer: every write is passed on, its
// outcome ignored, so that a missing or broken console never makes logging
// fail.
std::shared_ptr<LogSink> StderrSink();

// A file opened for appending (created with rw-r--r-- when missing). Each
// record reaches the file in one append.
class FileSink : public LogSink {
 public:
  [[nodiscard]] static Result<std::shared_ptr<FileSink>> Open(const std::string& path);
  ~FileSink() override;
  void Write(std::string_view record) override;
  void Close();

  struct Impl;

 private:
  explicit FileSink(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// A sink that keeps records in memory, for tests.
class MemorySink : public LogSink {
 public:
  void Write(std::string_view record) override;
  std::vector<std::string> Records();
  std::string Text();

 private:
  std::mutex mu_;
  std::vector<std::string> records_;
};

class Logger {
 public:
  Logger(Level level, std::vector<std::shared_ptr<LogSink>> sinks, Clock* clock = &SystemClock());

  bool Enabled(Level level) const { return static_cast<int>(level) >= static_cast<int>(level_); }
  Level MinLevel() const { return level_; }

  void Log(Level level, std::string_view msg, std::initializer_list<LogAttr> attrs = {});
  void Debug(std::string_view msg, std::initializer_list<LogAttr> attrs = {}) { Log(Level::kDebug, msg, attrs); }
  void Info(std::string_view msg, std::initializer_list<LogAttr> attrs = {}) { Log(Level::kInfo, msg, attrs); }
  void Warn(std::string_view msg, std::initializer_list<LogAttr> attrs = {}) { Log(Level::kWarn, msg, attrs); }
  void Error(std::string_view msg, std::initializer_list<LogAttr> attrs = {}) { Log(Level::kError, msg, attrs); }

 private:
  Level level_;
  std::vector<std::shared_ptr<LogSink>> sinks_;
  Clock* clock_;
};

// The process-wide default logger (standard error, INFO) for callers that were
// given none. SetDefaultLogger replaces it (the entry installs the command's
// file logger); the old logger stays alive for whoever still holds it.
std::shared_ptr<Logger> DefaultLogger();
void SetDefaultLogger(std::shared_ptr<Logger> logger);

}  // namespace nimbrel
