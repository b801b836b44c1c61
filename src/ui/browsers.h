// The folder browsers' drawing helper: the path above a folder list.
#pragma once

#include <string>

namespace nimbrel::ui {

// A path cut with "…" at its start to fit `width` pixels, drawn as a label:
// the folder shown is what matters.
void CutLabel(const std::string& text, float width);

}  // namespace nimbrel::ui
