// The drive-name rule. A drive's label is its key everywhere: the session
// maps, the volume name, the sidebar entry and the default mount folder, so a
// label must be usable as a folder name on the system the drive mounts on,
// and unique among the drives without regard to case.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace nimbrel::ui::model {

// Which system's folder-name rules apply besides the common ones.
enum class LabelSystem { kLinux, kWindows };

// The system this program runs on.
LabelSystem HostLabelSystem();

// A label is at most this many characters (code points): it names a folder,
// and every file system here allows at least 255 bytes of UTF-8 per name.
inline constexpr size_t kMaxLabelChars = 64;

// No error when `name` is acceptable as a drive label among `labels` (the
// existing drives' labels, in the settings' order), skipping the label that
// equals `current` exactly (empty when none is to be skipped). Otherwise the
// error's message is the sentence to show. The name is tested unchanged;
// callers trim it first.
[[nodiscard]] Status ValidateLabel(std::string_view name, std::string_view current,
                                   const std::vector<std::string>& labels, LabelSystem system = HostLabelSystem());

// Unicode full case folding of UTF-8 text (Docs, DOCS and docs fold alike;
// so do Straße and STRASSE). Invalid bytes stay as they are.
std::string FoldCase(std::string_view text);

}  // namespace nimbrel::ui::model
