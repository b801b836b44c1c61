// Pieces of the settings subsystem shared between its files: the JSON form of
// the records and the protection of the client secret (per OS). Not for use
// outside src/config and its tests.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "config/config.h"

namespace nimbrel::config {

// The file's text: two-blank indent, keys in the record's order, no trailing
// line feed. `cfg.GoogleClientSecret` is written as given (already protected).
std::string encodeConfig(const Config& cfg);
// The record from the file's text; the error names the problem (not the file).
// `GoogleClientSecret` is returned as stored.
[[nodiscard]] Result<Config> decodeConfig(std::string_view text);
// `s` as a JSON string with the writer's escapes.
std::string quoteJson(std::string_view s);

// Markers that begin a protected secret on disk: "enc:v1:" (AES-GCM with the
// per-user key, Linux) and "dpapi:" (the Windows user's data protection).
// A real client secret contains no colon, so a value without one is plain.
inline constexpr std::string_view kLinuxSecretMarker = "enc:v1:";
inline constexpr std::string_view kWindowsSecretMarker = "dpapi:";
bool isProtected(std::string_view stored);
// The stored form of a plain secret for the current user.
[[nodiscard]] Result<std::string> protectSecret(std::string_view plain);
// The plain secret of a stored form; fails when this user cannot read it back.
[[nodiscard]] Result<std::string> unprotectSecret(std::string_view stored);

}  // namespace nimbrel::config
