/*
 * Checks a proposed drive label against common and per-system folder-name rules and against the
 * other drives' labels, ignoring case. ValidateLabel runs its checks in a fixed order and returns
 * the first failure's sentence. FoldCase supplies the case folding used for the duplicate test,
 * and a file-local helper recognises Windows device names.
 */
#include "ui/model/label.h"

#include <utf8proc.h>

#include <array>
#include <cstdlib>

#include "base/quote.h"
#include "base/unicode.h"

namespace nimbrel::ui::model {

namespace {

// Names Windows keeps for devices, with or without an extension.
bool reservedOnWindows(std::string_view name) {
  // Only the part before the first dot counts, lower-cased and with trailing spaces dropped, so
  // "con.txt" and "CON " both match.
  std::string stem = ToLower(name.substr(0, name.find('.')));
  while (!stem.empty() && stem.back() == ' ') stem.pop_back();
  static constexpr std::array<std::string_view, 4> kPlain{"con", "prn", "aux", "nul"};
  for (std::string_view r : kPlain) {
    if (stem == r) return true;
  }
  // COM1 to COM9 and LPT1 to LPT9 match; COM0 and longer stems pass.
  if (stem.size() == 4 && (stem.starts_with("com") || stem.starts_with("lpt")) && stem[3] >= '1' && stem[3] <= '9') {
    return true;
  }
  return false;
}

}  // namespace

std::string FoldCase(std::string_view text) {
  utf8proc_uint8_t* out = nullptr;
  // utf8proc_map allocates the output buffer, which is copied into a string and freed below.
  const utf8proc_ssize_t n =
      utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(text.data()), static_cast<utf8proc_ssize_t>(text.size()),
                   &out, static_cast<utf8proc_option_t>(UTF8PROC_CASEFOLD));
  if (n < 0) {
    // Not valid UTF-8: fold what can be folded one character at a time.
    return ToLower(text);
  }
  std::string folded(reinterpret_cast<const char*>(out), static_cast<size_t>(n));
  std::free(out);
  return folded;
}

Status ValidateLabel(std::string_view name, std::string_view current, const std::vector<std::string>& labels,
                     LabelSystem system) {
  if (name.empty()) return Fail("the drive needs a name");
  if (name.find_first_of("/:\\") != std::string_view::npos) return Fail("the name may not contain / : or \\");

  size_t chars = 0;
  // Counts code points, not bytes: a two-byte character adds one toward the limit.
  for (size_t pos = 0; pos < name.size();) {
    const char32_t r = DecodeRune(name, pos);
    ++chars;
    if (r < 0x20 || r == 0x7F) return Fail("the name may not contain control characters");
  }
  if (chars > kMaxLabelChars)
    return Fail(Sprintf("the name may be at most %d characters long", static_cast<int>(kMaxLabelChars)));

  if (system == LabelSystem::kWindows) {
    if (name.find_first_of("<>\"|?*") != std::string_view::npos) {
      return Fail("the name may not contain < > \" | ? or *");
    }
    // The name cannot be empty here, so back() is valid.
    if (name.back() == '.' || name.back() == ' ') return Fail("the name may not end with a dot or a space");
    if (reservedOnWindows(name)) return Fail(Sprintf("%s is a name Windows keeps for a device", GoQuote(name).c_str()));
  } else if (name == "." || name == "..") {
    return Fail("the name may not be . or ..");
  }

  const std::string folded = FoldCase(name);
  for (const std::string& label : labels) {
    // Only an exact match with current is skipped, so renaming a drive to a case variant of its
    // own name passes.
    if (label == current) continue;
    // Example: with "Docs" among the labels, a new name "DOCS" fails here.
    if (FoldCase(label) == folded) return Fail(Sprintf("a drive named %s already exists", GoQuote(label).c_str()));
  }
  return Ok();
}

}  // namespace nimbrel::ui::model
