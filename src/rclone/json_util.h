// JSON reading for rclone's output. Parse errors never quote the input: rclone's
// configuration dump carries every remote's tokens and keys.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "base/error.h"

namespace nimbrel::rclone {

[[nodiscard]] Result<nlohmann::json> parseJson(std::string_view text);

// The member of an object whose key matches `key`, exactly or else without
// regard to ASCII case; nullptr when there is none.
const nlohmann::json* member(const nlohmann::json& object, std::string_view key);

// A text member: absent or null gives empty text; another type is an error.
[[nodiscard]] Status readString(const nlohmann::json& object, std::string_view key, std::string& out);

}  // namespace nimbrel::rclone
