/*
 * Parses rclone's JSON output and reads members from it. parseJson turns a parse exception into an
 * error that gives only a byte offset, or "unexpected end" when the text is empty or all blanks.
 * member finds an exact key first and otherwise scans for an ASCII case-insensitive match.
 * readString builds on member and treats an absent key and a null one alike.
 */
#include "rclone/json_util.h"

#include <cctype>

namespace nimbrel::rclone {

namespace {

bool trimmedEmpty(std::string_view text) {
  for (char c : text) {
    if (!std::isspace(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

}  // namespace

Result<nlohmann::json> parseJson(std::string_view text) {
  try {
    return nlohmann::json::parse(text.begin(), text.end());
  } catch (const nlohmann::json::parse_error& e) {
    if (trimmedEmpty(text)) return Fail("unexpected end of JSON input");
    return Fail(Sprintf("invalid JSON at offset %zu", e.byte));
  } catch (const std::exception&) {
    return Fail("invalid JSON");
  }
}

const nlohmann::json* member(const nlohmann::json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  // An exact key wins. Failing that, the first case-insensitive match in the object's key order is
  // taken: with keys "NAME" and "name", "Name" gives "NAME", which sorts first.
  if (auto it = object.find(key); it != object.end()) return &*it;
  for (auto it = object.begin(); it != object.end(); ++it) {
    const std::string& k = it.key();
    if (k.size() != key.size()) continue;
    bool same = true;
    for (size_t i = 0; i < k.size() && same; ++i) {
      same = std::tolower(static_cast<unsigned char>(k[i])) == std::tolower(static_cast<unsigned char>(key[i]));
    }
    if (same) return &*it;
  }
  return nullptr;
}

Status readString(const nlohmann::json& object, std::string_view key, std::string& out) {
  const nlohmann::json* v = member(object, key);
  if (v == nullptr || v->is_null()) {
    out.clear();
    return Ok();
  }
  if (!v->is_string()) return Fail(Sprintf("json: %.*s is not a string", static_cast<int>(key.size()), key.data()));
  out = v->get<std::string>();
  return Ok();
}

}  // namespace nimbrel::rclone
