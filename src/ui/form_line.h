// A dialog form line: the label at the left in a column of its own, the
// control filling the rest, an optional muted hint under the control. Keeps
// the longer forms of the account dialogs inside the window's height.
#pragma once

#include <functional>
#include <string_view>

#include "imgui.h"
#include "ui/toolkit/widgets.h"

namespace nimbrel::ui {

inline void FormLine(std::string_view label, std::string_view hint, const std::function<void()>& control,
                     float label_width = 120) {
  const float x = ImGui::GetCursorPosX();
  const float y = ImGui::GetCursorPosY();
  ImGui::SetCursorPosY(y + tk::U(8));
  tk::Label(label, tk::kBold);
  ImGui::SetCursorPos(ImVec2(x + tk::U(label_width), y));
  ImGui::BeginGroup();
  control();
  if (!hint.empty()) {
    ImGui::SetCursorPosY(ImGui::GetCursorPosY() - tk::U(4));
    tk::Label(hint, tk::kCaption);
  }
  ImGui::EndGroup();
  tk::VSpace(2);
}

}  // namespace nimbrel::ui
