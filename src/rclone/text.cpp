#include <cstdint>

#include "base/unicode.h"
#include "rclone/internal.h"
#include "rclone/rclone.h"

namespace nimbrel::rclone {

namespace {

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

bool needsQuotes(std::string_view value) { return value.find_first_of(",:\" ") != std::string_view::npos; }

}  // namespace

std::string_view trimSpace(std::string_view text) {
  while (!text.empty() && isSpace(text.front())) text.remove_prefix(1);
  while (!text.empty() && isSpace(text.back())) text.remove_suffix(1);
  return text;
}

std::string lastLine(std::string_view text) {
  text = trimSpace(text);
  size_t nl = text.rfind('\n');
  return std::string(nl == std::string_view::npos ? text : text.substr(nl + 1));
}

std::string ConnectionString(std::string_view remote, const std::map<std::string, std::string>& params,
                             std::string_view path) {
  std::string out(remote);
  for (const auto& [key, value] : params) {  // std::map keeps keys in byte order
    out += ',';
    out += key;
    out += '=';
    if (needsQuotes(value)) {
      out += '"';
      for (char c : value) {
        if (c == '"') out += '"';
        out += c;
      }
      out += '"';
    } else {
      out += value;
    }
  }
  out += ':';
  out += path;
  return out;
}

std::string Slug(std::string_view text) {
  std::string s;
  for (size_t pos = 0; pos < text.size();) {
    // Lower case first: a few characters outside ASCII (the Kelvin sign, a
    // capital I with a dot) become ASCII letters.
    const char32_t r = ToLowerRune(DecodeRune(text, pos));
    s += (r >= U'a' && r <= U'z') || (r >= U'0' && r <= U'9') ? static_cast<char>(r) : '-';
  }
  size_t first = s.find_first_not_of('-');
  s = first == std::string::npos ? std::string() : s.substr(first, s.find_last_not_of('-') - first + 1);
  for (size_t at; (at = s.find("--")) != std::string::npos;) s.erase(at, 1);
  return "tsr-" + (s.empty() ? std::string("drive") : s);
}

std::string Explain(std::string_view output) {
  output = trimSpace(output);
  if (output.find("rateLimitExceeded") != std::string_view::npos ||
      output.find("Quota exceeded") != std::string_view::npos) {
    return "Google's API quota is used up right now (the shared sign-in key is rate limited); it clears within a "
           "minute. Your own Google client ID avoids this: sign in again to set one";
  }
  if (output.find("userRateLimitExceeded") != std::string_view::npos) {
    return "Google is rate limiting this account; it clears within a minute";
  }
  // Walk back over a JSON dump at the end to the last line that says something.
  // Its lines are closing brackets, members (starting with a double quote), and
  // an opening bracket on a line of its own, which would explain nothing.
  std::string_view found;
  bool have = false;
  std::string_view rest = output;
  while (!have) {
    size_t nl = rest.rfind('\n');
    std::string_view line = trimSpace(nl == std::string_view::npos ? rest : rest.substr(nl + 1));
    if (!line.empty() && line != "}" && line != "]" && line != "{" && line != "[" && line.front() != '"') {
      found = line;
      have = true;
    }
    if (nl == std::string_view::npos) break;
    rest = rest.substr(0, nl);
  }
  if (!have) return "unknown error";
  constexpr std::string_view kLead = "ERROR : ";
  if (found.starts_with(kLead)) found.remove_prefix(kLead.size());
  constexpr std::string_view kInner = " ERROR : ";
  if (size_t at = found.find(kInner); at != std::string_view::npos) found.remove_prefix(at + kInner.size());
  return std::string(found);
}

}  // namespace nimbrel::rclone
