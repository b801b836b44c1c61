// Base64 in the four common forms: standard or URL-safe alphabet, with or
// without "=" padding. Decoding follows the usual lenient rules of those
// forms: line feeds and carriage returns are skipped, the padding must be
// exactly right for the padded forms and absent for the others, and unused
// low bits of the last character are not checked.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace nimbrel::base64 {

enum class Alphabet { kStandard, kUrl };
enum class Padding { kPadded, kRaw };

std::string Encode(std::string_view data, Alphabet alphabet = Alphabet::kStandard,
                   Padding padding = Padding::kPadded);

// Fails with "illegal base64 data at input byte N" where N counts from 0.
[[nodiscard]] Result<std::string> Decode(std::string_view text, Alphabet alphabet = Alphabet::kStandard,
                                         Padding padding = Padding::kPadded);

}  // namespace nimbrel::base64
