#include "base/log.h"

#include <utf8proc.h>

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>

#include "base/log_internal.h"
#include "base/quote.h"

namespace nimbrel {
namespace {

// Go's layout of a duration, filled from the end of a fixed buffer.
class DurationBuf {
 public:
  void Put(char c) { buf_[--w_] = c; }
  void Put(std::string_view s) {
    for (auto it = s.rbegin(); it != s.rend(); ++it) Put(*it);
  }
  // The fraction of v / 10^prec (".25") without trailing zeros, nothing when
  // the fraction is zero; returns v / 10^prec.
  uint64_t Fraction(uint64_t v, int prec) {
    bool print = false;
    for (int i = 0; i < prec; ++i) {
      const auto digit = static_cast<char>('0' + v % 10);
      print = print || digit != '0';
      if (print) Put(digit);
      v /= 10;
    }
    if (print) Put('.');
    return v;
  }
  void Int(uint64_t v) {
    do {
      Put(static_cast<char>('0' + v % 10));
      v /= 10;
    } while (v > 0);
  }
  std::string Text() const { return std::string(buf_ + w_, buf_ + sizeof buf_); }

 private:
  char buf_[40];
  size_t w_ = sizeof buf_;
};

// A value is quoted when a reader could not tell where it ends: empty, or
// holding a blank, "=", a double quote, a control character or bytes that
// are not UTF-8.
bool needsQuoting(std::string_view s) {
  if (s.empty()) return true;
  while (!s.empty()) {
    utf8proc_int32_t r = -1;
    const utf8proc_ssize_t width = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(s.data()),
                                                    static_cast<utf8proc_ssize_t>(s.size()), &r);
    if (width <= 0 || r < 0) return true;
    if (r == ' ' || r == '=' || r == '"') return true;
    if (utf8proc_category(r) == UTF8PROC_CATEGORY_CC) return true;
    s.remove_prefix(static_cast<size_t>(width));
  }
  return false;
}

void appendValue(std::string& out, std::string_view value) {
  if (needsQuoting(value)) {
    out += GoQuote(value);
  } else {
    out.append(value);
  }
}

// The shortest text that reads back as `v`, in the form Go's %v gives a
// float64: plain digits for exponents from -4 to 5, else "1.5e+06".
std::string floatText(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  char buf[64];
  const auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<size_t>(res.ptr - buf));
  std::string out;
  if (sci.front() == '-') {
    out += '-';
    sci.remove_prefix(1);
  }
  const size_t e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e)) {
    if (c != '.') digits += c;
  }
  const int exp = std::atoi(std::string(sci.substr(e + 1)).c_str());
  const int nd = static_cast<int>(digits.size());
  if (exp < -4 || exp >= 6) {
    out += digits[0];
    if (nd > 1) {
      out += '.';
      out.append(digits, 1);
    }
    out += exp < 0 ? "e-" : "e+";
    const int a = std::abs(exp);
    if (a < 10) out += '0';
    out += std::to_string(a);
    return out;
  }
  const int dp = exp + 1;  // digits before the decimal point
  if (dp > 0) {
    for (int i = 0; i < dp; ++i) out += i < nd ? digits[static_cast<size_t>(i)] : '0';
  } else {
    out += '0';
  }
  if (nd > dp) {
    out += '.';
    for (int i = dp; i < nd; ++i) out += i < 0 ? '0' : digits[static_cast<size_t>(i)];
  }
  return out;
}

// Orders the records of every logger of the process, so that the sinks see
// whole records one after another.
std::mutex& logMutex() {
  static std::mutex mu;
  return mu;
}

struct DefaultState {
  std::mutex mu;
  std::shared_ptr<Logger> logger;
};

DefaultState& defaultState() {
  // Never destroyed, so that code running at exit can still log.
  static DefaultState* state = new DefaultState;
  return *state;
}

}  // namespace

std::string LevelText(Level level) {
  const int l = static_cast<int>(level);
  const auto band = [](const char* name, int base, int value) {
    const int delta = value - base;
    return delta == 0 ? std::string(name) : Sprintf("%s%+d", name, delta);
  };
  if (l < static_cast<int>(Level::kInfo)) return band("DEBUG", static_cast<int>(Level::kDebug), l);
  if (l < static_cast<int>(Level::kWarn)) return band("INFO", static_cast<int>(Level::kInfo), l);
  if (l < static_cast<int>(Level::kError)) return band("WARN", static_cast<int>(Level::kWarn), l);
  return band("ERROR", static_cast<int>(Level::kError), l);
}

std::string DurationText(std::chrono::nanoseconds d) {
  const int64_t n = d.count();
  const bool neg = n < 0;
  // Unsigned negation also gives the magnitude of the smallest value.
  uint64_t u = neg ? ~static_cast<uint64_t>(n) + 1 : static_cast<uint64_t>(n);
  DurationBuf out;
  constexpr uint64_t kSecond = 1'000'000'000;
  if (u == 0) return "0s";
  if (u < kSecond) {
    // Below a second the unit shrinks instead: "1.5ms", "300µs", "12ns".
    int prec = 0;
    if (u < 1'000) {
      out.Put("ns");
    } else if (u < 1'000'000) {
      prec = 3;
      out.Put("\xC2\xB5s");  // the micro sign
    } else {
      prec = 6;
      out.Put("ms");
    }
    out.Int(out.Fraction(u, prec));
  } else {
    out.Put('s');
    u = out.Fraction(u, 9);
    out.Int(u % 60);
    u /= 60;
    if (u > 0) {
      out.Put('m');
      out.Int(u % 60);
      u /= 60;
      if (u > 0) {
        out.Put('h');
        out.Int(u);
      }
    }
  }
  if (neg) out.Put('-');
  return out.Text();
}

std::string TimeText(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  const auto ms = floor<milliseconds>(t.time_since_epoch()).count();
  const int64_t secs = ms >= 0 ? ms / 1000 : -((-ms + 999) / 1000);
  const int frac = static_cast<int>(ms - secs * 1000);
  const logimpl::LocalTime local = logimpl::ToLocal(static_cast<std::time_t>(secs));
  const std::tm& f = local.fields;
  std::string out = Sprintf("%04d-%02d-%02dT%02d:%02d:%02d.%03d", f.tm_year + 1900, f.tm_mon + 1, f.tm_mday, f.tm_hour,
                            f.tm_min, f.tm_sec, frac);
  if (local.offset_s == 0) return out + "Z";
  const long off = std::labs(local.offset_s) / 60;
  out += Sprintf("%c%02ld:%02ld", local.offset_s < 0 ? '-' : '+', off / 60, off % 60);
  return out;
}

LogValue::LogValue(double v) : text_(floatText(v)) {}

std::string FormatRecord(std::chrono::system_clock::time_point t, Level level, std::string_view msg,
                         std::initializer_list<LogAttr> attrs) {
  std::string line = "time=" + TimeText(t) + " level=" + LevelText(level) + " msg=";
  appendValue(line, msg);
  for (const LogAttr& attr : attrs) {
    line += ' ';
    line.append(attr.key);
    line += '=';
    appendValue(line, attr.value.Text());
  }
  line += '\n';
  return line;
}

void MemorySink::Write(std::string_view record) {
  std::lock_guard lock(mu_);
  records_.emplace_back(record);
}

std::vector<std::string> MemorySink::Records() {
  std::lock_guard lock(mu_);
  return records_;
}

std::string MemorySink::Text() {
  std::lock_guard lock(mu_);
  std::string text;
  for (const auto& r : records_) text += r;
  return text;
}

Logger::Logger(Level level, std::vector<std::shared_ptr<LogSink>> sinks, Clock* clock)
    : level_(level), sinks_(std::move(sinks)), clock_(clock) {}

void Logger::Log(Level level, std::string_view msg, std::initializer_list<LogAttr> attrs) {
  if (!Enabled(level)) return;
  const std::string record = FormatRecord(clock_->Now(), level, msg, attrs);
  std::lock_guard lock(logMutex());
  for (const auto& sink : sinks_) sink->Write(record);
}

std::shared_ptr<Logger> DefaultLogger() {
  DefaultState& state = defaultState();
  std::lock_guard lock(state.mu);
  if (!state.logger) {
    state.logger = std::make_shared<Logger>(Level::kInfo, std::vector<std::shared_ptr<LogSink>>{StderrSink()});
  }
  return state.logger;
}

void SetDefaultLogger(std::shared_ptr<Logger> logger) {
  DefaultState& state = defaultState();
  std::lock_guard lock(state.mu);
  state.logger = std::move(logger);
}

}  // namespace nimbrel
