// The dialog stack drawn by its real drawing code in an ImGui context of its
// own (no window, no GPU): which dialog has the input, what Escape closes,
// what closing a dialog below the top does.
#include <gtest/gtest.h>

#include "imgui.h"
#include "ui/toolkit/toolkit.h"
#include "ui/toolkit/widgets.h"

namespace nimbrel::ui::tk {
namespace {

class DialogsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ImGui::CreateContext();
    ImGuiIO& io = ImGui::GetIO();
    io.IniFilename = nullptr;
    io.DisplaySize = ImVec2(960, 680);
    io.DeltaTime = 1.f / 60;
    io.KeyMap[ImGuiKey_Escape] = kEscape;
    io.KeyMap[ImGuiKey_Enter] = kEnter;
    io.Fonts->AddFontDefault();
    unsigned char* pixels = nullptr;
    int w = 0, h = 0;
    io.Fonts->GetTexDataAsRGBA32(&pixels, &w, &h);
  }
  void TearDown() override {
    // Each test closes its dialogs (their bodies refer to its variables).
    EXPECT_FALSE(DialogOpen());
    ImGui::DestroyContext();
  }

  // One frame of the page with the dialogs over it; `key` is down in it.
  void frame(int key = -1) {
    ImGuiIO& io = ImGui::GetIO();
    for (bool& down : io.KeysDown) down = false;
    if (key >= 0) io.KeysDown[key] = true;
    ImGui::NewFrame();
    ImGui::Begin("page");
    ImGui::End();
    DrawDialogs();
    ImGui::Render();
    // The key goes up again in the frame after.
    for (bool& down : io.KeysDown) down = false;
    ImGui::NewFrame();
    ImGui::Begin("page");
    ImGui::End();
    DrawDialogs();
    ImGui::Render();
  }

  static constexpr int kEscape = 10;
  static constexpr int kEnter = 11;
};

TEST_F(DialogsTest, EscapeClosesOnlyTheNewestAndTheOneBelowHasTheInputAgain) {
  std::vector<std::string> log;
  ShowCustom(
      "Drive settings", 480,
      [&] {
        if (DialogHasInput()) log.push_back("settings has input");
        return true;
      },
      [&] { log.push_back("settings closed"); });
  frame();
  ShowConfirm("Remove drive", "Remove it?", "Remove", "Keep",
              [&](bool yes) { log.push_back(yes ? "removed" : "kept"); });
  ShowError("The name is taken.");
  frame();
  EXPECT_EQ(DialogTitles(), (std::vector<std::string>{"Drive settings", "Remove drive", "Error"}));

  // Under the error, the settings dialog is drawn but has no input.
  log.clear();
  frame();
  EXPECT_TRUE(log.empty());

  // Enter answers the error alone; the question below is not answered.
  frame(kEnter);
  EXPECT_EQ(DialogTitles(), (std::vector<std::string>{"Drive settings", "Remove drive"}));
  EXPECT_TRUE(log.empty());
  // Escape dismisses the question; the settings dialog stays and reads keys again.
  frame(kEscape);
  EXPECT_EQ(DialogTitles(), (std::vector<std::string>{"Drive settings"}));
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log.front(), "kept");
  EXPECT_EQ(log.back(), "settings has input");
  frame(kEscape);
  EXPECT_FALSE(DialogOpen());
  EXPECT_EQ(log.back(), "settings closed");
}

TEST_F(DialogsTest, ClosingADialogBelowKeepsTheOnesAboveIt) {
  const int below = ShowCustom("Choose folder", 560, [] { return true; });
  int above_frames = 0;
  ShowCustom("Progress", 300, [&] {
    if (DialogHasInput()) ++above_frames;
    return true;
  });
  frame();
  CloseDialog(below);
  frame();
  EXPECT_EQ(DialogTitles(), (std::vector<std::string>{"Progress"}));
  // The dialog that was above is drawn again, on top, with the input.
  above_frames = 0;
  frame();
  EXPECT_GT(above_frames, 0);
  frame(kEscape);
  EXPECT_FALSE(DialogOpen());
}

TEST_F(DialogsTest, ADialogThatEndsItselfReturnsTheInputToTheOneBelow) {
  bool done = false;
  int base_frames_with_input = 0;
  ShowCustom("Base", 400, [&] {
    if (DialogHasInput()) ++base_frames_with_input;
    return true;
  });
  ShowCustom("Step", 400, [&] { return !done; });
  frame();
  EXPECT_EQ(base_frames_with_input, 0);
  done = true;
  frame();
  EXPECT_EQ(DialogTitles(), (std::vector<std::string>{"Base"}));
  frame();
  EXPECT_GT(base_frames_with_input, 0);
  // Closed here: its body refers to this test's variables.
  frame(kEscape);
  EXPECT_FALSE(DialogOpen());
}

}  // namespace
}  // namespace nimbrel::ui::tk
