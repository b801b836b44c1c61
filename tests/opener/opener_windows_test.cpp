#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "base/paths.h"
#include "base/win_text.h"
#include "opener/opener.h"
#include "support/files.h"

namespace nimbrel::opener {
namespace {

TEST(OpenerWindowsPaths, RelativeToAMountPlaceWithoutRegardToCase) {
  struct Case {
    std::string base, target, want;  // want "" for a failure
  } cases[] = {
      {"X:\\", "x:\\Reports\\Q1.XLSX", "Reports\\Q1.XLSX"},
      {"X:\\", "X:/Reports/Sub/../Q1.xlsx", "Reports\\Q1.xlsx"},
      {"C:\\Users\\Ada\\Nimbrel\\Team", "c:\\users\\ada\\nimbrel\\TEAM\\Sub\\A B.docx", "Sub\\A B.docx"},
      {"C:\\Users\\Ada\\Nimbrel\\Team", "C:\\Users\\Ada\\Nimbrel\\Teams\\x", "..\\Teams\\x"},
      {"C:\\Users\\Ada\\Nimbrel\\Team", "C:\\Users\\Ada\\Nimbrel\\Team", "."},
      {"X:\\", "Y:\\Reports\\Q1.xlsx", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.base + " " + c.target);
    auto r = relPath(c.base, c.target);
    if (c.want.empty()) {
      EXPECT_FALSE(r);
    } else {
      ASSERT_TRUE(r) << r.error().Message();
      EXPECT_EQ(*r, c.want);
    }
  }
  auto abs = absPath("C:/a/./b/../c");
  ASSERT_TRUE(abs) << abs.error().Message();
  EXPECT_EQ(*abs, "C:\\a\\c");
}

TEST(OpenerWindowsLaunch, OfficeSchemesAndTheMessageBox) {
  auto word = LaunchCommand(Target{"https://contoso.sharepoint.com/Q1.docx", "Microsoft Word"});
  EXPECT_EQ(word.program, "rundll32");
  EXPECT_EQ(word.args, (std::vector<std::string>{"url.dll,FileProtocolHandler",
                                                 "ms-word:ofe|u|https://contoso.sharepoint.com/Q1.docx"}));
  auto pdf = LaunchCommand(Target{"https://contoso.sharepoint.com/r.pdf", ""});
  EXPECT_EQ(pdf.args[1], "https://contoso.sharepoint.com/r.pdf");
  auto alert = AlertCommand("Nim'brel", "can't');evil('");
  EXPECT_EQ(alert.program, "powershell");
  ASSERT_EQ(alert.args.size(), 4u);
  EXPECT_EQ(alert.args[2], "-Command");
  EXPECT_EQ(alert.args[3],
            "[void][System.Reflection.Assembly]::LoadWithPartialName('System.Windows.Forms');"
            "[System.Windows.Forms.MessageBox]::Show('can''t'');evil(''','Nim''brel')");
}

// PowerShell ends a single-quoted string at any of five single quotes; each
// one in a text is doubled so that no text can end the string early and run
// what follows it as code.
TEST(OpenerWindowsLaunch, AlertDoublesEverySingleQuotePowerShellKnows) {
  const std::string prefix =
      "[void][System.Reflection.Assembly]::LoadWithPartialName('System.Windows.Forms');"
      "[System.Windows.Forms.MessageBox]::Show(";
  struct Case {
    std::string message, want;  // want: the quoted message as the script carries it
  } cases[] = {
      {"plain", "'plain'"},
      {"", "''"},
      {"C:\\Users\\O\u2019Brien\\config.json", "'C:\\Users\\O\u2019\u2019Brien\\config.json'"},
      {"\u2018x\u2019", "'\u2018\u2018x\u2019\u2019'"},
      {"a\u201Ab\u201Bc", "'a\u201A\u201Ab\u201B\u201Bc'"},
      {"\u2019);Start-Process calc;(\u2018", "'\u2019\u2019);Start-Process calc;(\u2018\u2018'"},
      {"it's", "'it''s'"},
      // Neighbours of the quotes are left alone: U+2017, U+201C and the
      // ellipsis U+2026 share the first two bytes.
      {"\u2017\u201C\u2026", "'\u2017\u201C\u2026'"},
      // A cut-off sequence at the end is copied as it is.
      {"x\xE2\x80", "'x\xE2\x80'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    auto alert = AlertCommand("Nimbrel", c.message);
    ASSERT_EQ(alert.args.size(), 4u);
    EXPECT_EQ(alert.args[3], prefix + c.want + ",'Nimbrel')");
  }
  EXPECT_EQ(AlertCommand("O\u2019Brien\u201B", "m").args[3], prefix + "'m','O\u2019\u2019Brien\u201B\u201B')");
}

namespace fs = std::filesystem;
using namespace std::chrono_literals;

void setDefault(const std::wstring& key, const std::wstring& value) {
  HKEY h = nullptr;
  ASSERT_EQ(RegCreateKeyExW(HKEY_CLASSES_ROOT, key.c_str(), 0, nullptr, 0, KEY_SET_VALUE, nullptr, &h, nullptr),
            ERROR_SUCCESS);
  RegSetValueExW(h, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                 static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t)));
  RegCloseKey(h);
}

// A stand-in application for one extension in the file classes (Wine's are
// the machine's: it does not read the user's own): the test child notes the
// file it was handed in `record`. Removed again.
class StandInHandler {
 public:
  StandInHandler(const std::wstring& extension, const fs::path& record) : extension_(extension) {
    const std::wstring command =
        L"\"" + support::ToolPath("testchild").wstring() + L"\" note \"" + record.wstring() + L"\" \"%1\"";
    setDefault(extension_, kClass);
    setDefault(std::wstring(kClass) + L"\\shell\\open\\command", command);
  }
  ~StandInHandler() {
    RegDeleteTreeW(HKEY_CLASSES_ROOT, kClass);
    RegDeleteTreeW(HKEY_CLASSES_ROOT, extension_.c_str());
  }

 private:
  static constexpr const wchar_t* kClass = L"NimbrelTest.Document";
  std::wstring extension_;
};

// The working folder for the length of a test: a command interpreter would
// write its redirections there.
class WorkingFolder {
 public:
  explicit WorkingFolder(const fs::path& dir) : old_(fs::current_path()) { fs::current_path(dir); }
  ~WorkingFolder() { fs::current_path(old_); }

 private:
  fs::path old_;
};

// The local fallback hands the file to the shell: a name full of command
// interpreter syntax reaches its application whole, and runs nothing.
TEST(OpenerWindowsLaunch, LocalFilesOpenThroughTheShellWithoutACommandInterpreter) {
  support::TempFolder tmp;
  const fs::path record = tmp.path() / "opened.txt";
  StandInHandler handler(L".docx", record);
  WorkingFolder cwd(tmp.path());
  // Windows names cannot hold ">", so the planted command makes a folder.
  // (A name with %VAR% is left out: Wine's shell expands variables in the
  // file it is given, which Windows does only when asked to.)
  for (const std::string name : {"x&mkdir pwned&.docx", "Invoice^&mkdir pwned&.docx", "Q1 report.docx"}) {
    SCOPED_TRACE(name);
    const fs::path file = tmp.path() / "in" / PathFromText(name);
    support::WriteFile(file, "document");
    fs::remove(record);
    Status opened = LaunchLocal(PathText(file));
    ASSERT_TRUE(opened) << opened.error().Message();
    // The shell starts the application and returns; it notes what it got.
    const auto give_up = std::chrono::steady_clock::now() + 30s;
    while (support::ReadFile(record).empty() && std::chrono::steady_clock::now() < give_up) {
      std::this_thread::sleep_for(20ms);
    }
    EXPECT_EQ(support::ReadFile(record), PathText(file) + "\n");
    EXPECT_FALSE(fs::exists(tmp.path() / "pwned"));
    EXPECT_FALSE(fs::exists(tmp.path() / "in" / "pwned"));
  }
  // A file no application takes is an error, not a silent success.
  const fs::path orphan = tmp.path() / "in" / "data.nimbrel-unknown";
  support::WriteFile(orphan, "?");
  Status none = LaunchLocal(PathText(orphan));
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().Message().starts_with("open " + PathText(orphan) + ": ")) << none.error().Message();
}

}  // namespace
}  // namespace nimbrel::opener
