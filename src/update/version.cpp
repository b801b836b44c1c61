/*
 * Turns version text into a major, minor and patch triple and compares two versions by it. Text
 * that does not parse never counts as newer, and never counts as older.
 */
#include <charconv>

#include "update/update.h"

namespace nimbrel::update {
namespace {

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

}  // namespace

std::optional<Version> parse(std::string_view text) {
  while (!text.empty() && isSpace(text.front())) text.remove_prefix(1);
  while (!text.empty() && isSpace(text.back())) text.remove_suffix(1);
  if (!text.empty() && text.front() == 'v') text.remove_prefix(1);
  if (size_t cut = text.find_first_of("-+ "); cut != std::string_view::npos) text = text.substr(0, cut);

  Version v{0, 0, 0};
  size_t parts = 0;
  for (;;) {
    size_t dot = text.find('.');
    std::string_view part = text.substr(0, dot);
    if (parts == v.size() || part.empty()) return std::nullopt;
    auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), v[parts]);
    if (ec != std::errc() || end != part.data() + part.size()) return std::nullopt;
    ++parts;
    if (dot == std::string_view::npos) break;
    text.remove_prefix(dot + 1);
  }
  return v;
}

bool Newer(std::string_view a, std::string_view b) {
  auto va = parse(a);
  auto vb = parse(b);
  if (!va || !vb) return false;
  // std::array compares part by part, so 1.10.0 is newer than 1.9.9.
  return *va > *vb;
}

}  // namespace nimbrel::update
