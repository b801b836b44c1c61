#include <windows.h>
// after windows.h
#include <aclapi.h>
#include <gtest/gtest.h>

#include <thread>

#include "base/process.h"
#include "update/internal.h"
#include "update_fixture.h"

namespace nimbrel::update {
namespace {

using namespace std::chrono_literals;
using ApplyWindowsTest = UpdateTest;

// Waits up to `limit` for `done`; true when it came.
template <class Pred>
bool waitFor(std::chrono::seconds limit, Pred done) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

void copyTool(const std::filesystem::path& to) {
  std::filesystem::create_directories(to.parent_path());
  std::filesystem::copy_file(support::ToolPath("update_standin"), to,
                             std::filesystem::copy_options::overwrite_existing);
}

// The program itself, whose copy checks and starts the installer.
std::filesystem::path nimbrelProgram() { return support::ToolPath("Nimbrel"); }

// The release of a downloaded installer: its real size and checksum.
Release releaseOf(const std::filesystem::path& installer) {
  const std::string body = support::ReadFile(installer);
  Release release{"0.3.4", "15 Dec 2026", {}};
  release.asset.sha256 = sha256Hex(body);
  release.asset.size = static_cast<int64_t>(body.size());
  return release;
}

// The files in `folder` other than `keep`, by name.
std::vector<std::string> othersIn(const std::filesystem::path& folder, const std::filesystem::path& keep) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    if (entry.path().filename() != keep.filename()) names.push_back(PathText(entry.path().filename()));
  }
  return names;
}

// Truncates the file and writes `data` into it, as a program replacing its
// contents does; false when the file cannot be opened so.
bool overwrite(const std::filesystem::path& file, const std::string& data) {
  HANDLE h = CreateFileW(file.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         TRUNCATE_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  DWORD written = 0;
  const bool ok = WriteFile(h, data.data(), static_cast<DWORD>(data.size()), &written, nullptr) != FALSE;
  CloseHandle(h);
  return ok;
}

// The stand-in installer is copied into the download folder; its notes go to
// a folder of their own.
class InstallerStepTest : public UpdateTest {
 protected:
  void SetUp() override {
    UpdateTest::SetUp();
    std::filesystem::create_directories(records());
    env_.Set("NIMBREL_STANDIN_DIR", PathText(records()));
    copyTool(installer());
    release_ = releaseOf(installer());
  }
  std::filesystem::path records() const { return Root() / "records"; }
  std::filesystem::path installer() const { return Downloads() / "NimbrelSetup-0.3.4.exe"; }
  Command step(std::vector<std::string> args) const {
    args.insert(args.begin(), "update-run");
    return Command{.program = PathText(nimbrelProgram()), .args = std::move(args), .stderr_mode = Stream::kPipe};
  }
  Release release_;
};

// The step refuses a file whose size or checksum is not the feed's, with the
// codes the next start reads, and the installer does not run; the checked
// file runs with /S and its exit code is the step's.
TEST_F(InstallerStepTest, RunsOnlyTheFileWhoseSizeAndChecksumMatch) {
  const std::string size = std::to_string(release_.asset.size);
  const std::string sum = release_.asset.sha256;
  std::string upper = sum;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int code;
    const char* message;  // on standard error; empty: none
  };
  const Case cases[] = {
      {"another checksum",
       {PathText(installer()), size, sha256Hex("another installer")},
       kExitChecksumMismatch,
       "error: the installer's checksum does not match latest.json; not installing it\n"},
      {"another size",
       {PathText(installer()), std::to_string(release_.asset.size + 1), sum},
       kExitSizeMismatch,
       "error: the installer's size does not match latest.json; not installing it\n"},
      {"no such file", {PathText(Downloads() / "NimbrelSetup-0.3.5.exe"), size, sum}, kExitCopyFailed, "error: open "},
      {"a folder", {PathText(Downloads()), size, sum}, kExitCopyFailed, "error: open "},
      {"the checked file", {PathText(installer()), size, sum}, 3, ""},
      {"its checksum in capitals", {PathText(installer()), size, upper}, 3, ""},
      {"no size given", {PathText(installer()), "0", sum}, 3, ""},
  };
  const std::string body = support::ReadFile(installer());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(records() / "installer");
    std::filesystem::remove(records() / "installer-path");
    std::filesystem::remove(records() / "restarted");
    auto run = nimbrel::Run(Context::Background(), step(c.args));
    ASSERT_TRUE(run) << run.error().Message();
    EXPECT_TRUE(run->status.exited);
    EXPECT_EQ(run->status.code, c.code) << run->err;
    if (std::string(c.message).empty()) {
      EXPECT_EQ(run->err, "");
    } else {
      EXPECT_TRUE(run->err.starts_with(c.message)) << run->err;
    }
    // The stand-in notes "installer" only when it is started with /S.
    EXPECT_EQ(std::filesystem::exists(records() / "installer"), c.code == 3) << "the installer ran: " << c.code;
    EXPECT_FALSE(std::filesystem::exists(records() / "restarted")) << "the installer ran without /S";
    // What ran is a copy beside the download, not the download itself, and
    // the copy is gone whether it ran or not; the download is as it was.
    if (c.code == 3) {
      const std::filesystem::path ran = PathFromText(support::ReadFile(records() / "installer-path"));
      EXPECT_TRUE(std::filesystem::equivalent(ran.parent_path(), Downloads())) << PathText(ran);
      EXPECT_NE(ran.filename(), installer().filename());
      EXPECT_TRUE(PathText(ran.filename()).starts_with("NimbrelSetup-0.3.4-")) << PathText(ran);
      EXPECT_EQ(ran.extension(), ".exe");
    }
    EXPECT_EQ(othersIn(Downloads(), installer()), std::vector<std::string>{});
    EXPECT_EQ(support::ReadFile(installer()), body);
  }
}

// What runs is the installer's copy. From the check until the installer has
// ended the copy cannot be written, replaced, renamed or deleted by any other
// process of the user; the download no longer matters: changing it then
// changes nothing that runs. Afterwards the copy is gone. (Renaming a folder
// above it is refused by NTFS as well while the file is open, but Wine lets
// it happen: only real Windows shows that.)
TEST_F(InstallerStepTest, HoldsTheCheckedCopyUntilTheInstallerHasEnded) {
  env_.Set("NIMBREL_STANDIN_HOLD", "1");
  const std::string body = support::ReadFile(installer());
  const auto other = Root() / "other.exe";
  support::WriteFile(other, "MZ another program");

  auto step_run = Process::Start(
      Context::Background(), step({PathText(installer()), std::to_string(release_.asset.size), release_.asset.sha256}));
  ASSERT_TRUE(step_run) << step_run.error().Message();
  ASSERT_TRUE(waitFor(60s, [&] { return std::filesystem::exists(records() / "installer-holding"); }))
      << "the installer did not start";
  EXPECT_EQ(support::ReadFile(records() / "installer-holding"), "1 arguments");
  const std::filesystem::path copy = PathFromText(support::ReadFile(records() / "installer-path"));
  ASSERT_TRUE(std::filesystem::exists(copy)) << PathText(copy);
  EXPECT_FALSE(std::filesystem::equivalent(copy, installer()));
  EXPECT_EQ(support::ReadFile(copy), body);

  const std::wstring path = copy.wstring();
  const std::wstring moved = (Downloads() / "moved.exe").wstring();
  HANDLE writer = CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  EXPECT_EQ(writer, INVALID_HANDLE_VALUE) << "opened for writing";
  if (writer != INVALID_HANDLE_VALUE) CloseHandle(writer);
  EXPECT_FALSE(DeleteFileW(path.c_str())) << "deleted";
  EXPECT_FALSE(MoveFileExW(path.c_str(), moved.c_str(), 0)) << "renamed";
  EXPECT_FALSE(MoveFileExW(other.wstring().c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING)) << "replaced";
  // (MinGW's std::filesystem::copy_file takes any two files for the same
  // one and never overwrites: the file is truncated and written here.)
  EXPECT_FALSE(overwrite(copy, "MZ another program")) << "overwritten";
  EXPECT_EQ(support::ReadFile(copy), body);
  // The download is free again, and changing it changes nothing that runs.
  EXPECT_TRUE(overwrite(installer(), "MZ another program")) << GetLastError();
  EXPECT_EQ(support::ReadFile(copy), body);
  EXPECT_TRUE(step_run.value()->TryWait() == std::nullopt) << "the step ended before its installer";

  support::WriteFile(records() / "release", "");
  const ExitStatus status = (*step_run)->Wait();
  EXPECT_TRUE(status.exited);
  EXPECT_EQ(status.code, 3);
  // The installer has ended and its copy is gone.
  EXPECT_FALSE(std::filesystem::exists(copy)) << PathText(copy);
  EXPECT_EQ(othersIn(Downloads(), installer()), std::vector<std::string>{});
}

// The SID of the user this process runs as.
std::vector<BYTE> currentUser() {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return {};
  DWORD size = 0;
  GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::vector<BYTE> info(size);
  std::vector<BYTE> sid;
  if (size > 0 && GetTokenInformation(token, TokenUser, info.data(), size, &size)) {
    PSID s = reinterpret_cast<TOKEN_USER*>(info.data())->User.Sid;
    sid.assign(static_cast<BYTE*>(s), static_cast<BYTE*>(s) + GetLengthSid(s));
  }
  CloseHandle(token);
  return sid;
}

// What this file system keeps of the access list a file is created with.
// Wine 8 keeps none: it turns the list into the file's POSIX mode bits and
// makes up a list from those when asked.
struct KeptLists {
  bool entries = false;
  bool protection = false;
};

KeptLists keptAccessLists(const std::filesystem::path& probe) {
  // This user everything, the administrators reading only: no list made up
  // from mode bits names the administrators.
  std::vector<BYTE> user = currentUser();
  BYTE admins_sid[SECURITY_MAX_SID_SIZE];
  DWORD admins_size = sizeof admins_sid;
  BYTE acl_buf[256];
  auto* acl = reinterpret_cast<PACL>(acl_buf);
  SECURITY_DESCRIPTOR sd;
  if (user.empty() || !CreateWellKnownSid(WinBuiltinAdministratorsSid, nullptr, admins_sid, &admins_size) ||
      !InitializeAcl(acl, sizeof acl_buf, ACL_REVISION) ||
      !AddAccessAllowedAce(acl, ACL_REVISION, FILE_ALL_ACCESS, user.data()) ||
      !AddAccessAllowedAce(acl, ACL_REVISION, FILE_GENERIC_READ, admins_sid) ||
      !InitializeSecurityDescriptor(&sd, SECURITY_DESCRIPTOR_REVISION) ||
      !SetSecurityDescriptorDacl(&sd, TRUE, acl, FALSE) ||
      !SetSecurityDescriptorControl(&sd, SE_DACL_PROTECTED, SE_DACL_PROTECTED)) {
    return {};
  }
  SECURITY_ATTRIBUTES attributes{sizeof attributes, &sd, FALSE};
  HANDLE h =
      CreateFileW(probe.c_str(), GENERIC_WRITE | DELETE, 0, &attributes, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return {};
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR got = nullptr;
  KeptLists kept;
  if (GetSecurityInfo(h, SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl, nullptr, &got) ==
      ERROR_SUCCESS) {
    for (DWORD i = 0; dacl != nullptr && i < dacl->AceCount; ++i) {
      void* ace = nullptr;
      if (!GetAce(dacl, i, &ace) || static_cast<ACE_HEADER*>(ace)->AceType != ACCESS_ALLOWED_ACE_TYPE) continue;
      auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
      kept.entries = kept.entries || (IsWellKnownSid(&allowed->SidStart, WinBuiltinAdministratorsSid) &&
                                      allowed->Mask == FILE_GENERIC_READ);
    }
    SECURITY_DESCRIPTOR_CONTROL control = 0;
    DWORD revision = 0;
    kept.protection = GetSecurityDescriptorControl(got, &control, &revision) && (control & SE_DACL_PROTECTED);
    LocalFree(got);
  }
  FILE_DISPOSITION_INFO disposition{TRUE};
  SetFileInformationByHandle(h, FileDispositionInfo, &disposition, sizeof disposition);
  CloseHandle(h);
  return kept;
}

// The copy's access list, as read back: not inherited, and this user (and
// the owner, whoever that is) may read and run the file but neither write
// it, nor change its list or owner, nor delete it; administrators and the
// system may. Only Windows enforces the list.
TEST_F(InstallerStepTest, TheCopyIsOnlyReadAndRunByTheUser) {
  const KeptLists kept = keptAccessLists(Downloads() / "probe");
  if (!kept.entries) {
    GTEST_SKIP() << "this file system keeps no access lists (Wine 8 turns them into POSIX mode bits); only Windows "
                    "shows the copy's list";
  }
  InstallerCopy copy;
  auto refused = copyInstaller(installer(), release_.asset.size, release_.asset.sha256, copy);
  ASSERT_FALSE(refused) << refused->message;
  EXPECT_EQ(support::ReadFile(copy.path), support::ReadFile(installer()));

  DWORD needed = 0;
  GetFileSecurityW(copy.path.c_str(), DACL_SECURITY_INFORMATION | OWNER_SECURITY_INFORMATION, nullptr, 0, &needed);
  ASSERT_GT(needed, 0u);
  std::vector<BYTE> sd(needed);
  ASSERT_TRUE(GetFileSecurityW(copy.path.c_str(), DACL_SECURITY_INFORMATION | OWNER_SECURITY_INFORMATION, sd.data(),
                               needed, &needed))
      << GetLastError();
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  ASSERT_TRUE(GetSecurityDescriptorControl(sd.data(), &control, &revision));
  if (kept.protection) {
    EXPECT_TRUE(control & SE_DACL_PROTECTED) << "the list takes entries from the folder";
  }
  BOOL present = FALSE;
  BOOL defaulted = FALSE;
  PACL dacl = nullptr;
  ASSERT_TRUE(GetSecurityDescriptorDacl(sd.data(), &present, &dacl, &defaulted));
  ASSERT_TRUE(present && dacl != nullptr) << "no list: everyone may do everything";
  // This user, the owner, the administrators and the system: nothing from
  // the folder.
  EXPECT_EQ(dacl->AceCount, 4u);

  std::vector<BYTE> user = currentUser();
  ASSERT_FALSE(user.empty());
  PSID me = user.data();

  constexpr DWORD kChange = FILE_WRITE_DATA | FILE_APPEND_DATA | FILE_WRITE_EA | FILE_WRITE_ATTRIBUTES | DELETE |
                            WRITE_DAC | WRITE_OWNER | GENERIC_WRITE | GENERIC_ALL;
  bool user_runs = false;
  bool owner_rights = false;
  bool admins_full = false;
  bool system_full = false;
  for (DWORD i = 0; i < dacl->AceCount; ++i) {
    void* ace = nullptr;
    ASSERT_TRUE(GetAce(dacl, i, &ace));
    auto* header = static_cast<ACE_HEADER*>(ace);
    EXPECT_EQ(header->AceFlags & INHERITED_ACE, 0) << "entry " << i << " is inherited";
    if (header->AceType != ACCESS_ALLOWED_ACE_TYPE) continue;
    auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
    PSID sid = &allowed->SidStart;
    const bool admins = IsWellKnownSid(sid, WinBuiltinAdministratorsSid);
    const bool system = IsWellKnownSid(sid, WinLocalSystemSid);
    if (admins || system) {
      admins_full = admins_full || (admins && (allowed->Mask & FILE_ALL_ACCESS) == FILE_ALL_ACCESS);
      system_full = system_full || (system && (allowed->Mask & FILE_ALL_ACCESS) == FILE_ALL_ACCESS);
      continue;
    }
    const bool is_me = EqualSid(sid, me);
    const bool is_owner_rights = IsWellKnownSid(sid, WinCreatorOwnerRightsSid);
    EXPECT_TRUE(is_me || is_owner_rights) << "an entry for another account";
    EXPECT_EQ(allowed->Mask & kChange, 0u) << "entry " << i << " lets the user change the copy";
    const bool runs = (allowed->Mask & (FILE_READ_DATA | FILE_EXECUTE)) == (FILE_READ_DATA | FILE_EXECUTE);
    user_runs = user_runs || (is_me && runs);
    owner_rights = owner_rights || is_owner_rights;
  }
  EXPECT_TRUE(user_runs) << "the user may not read and run the copy";
  EXPECT_TRUE(owner_rights) << "the owner keeps the right to change the list";
  EXPECT_TRUE(admins_full);
  EXPECT_TRUE(system_full);

  EXPECT_TRUE(removeInstallerCopy(copy));
  EXPECT_FALSE(std::filesystem::exists(copy.path));
  if (!kept.protection) {
    GTEST_SKIP() << "the entries are as made, but this file system drops the mark that the list is protected; "
                    "only Windows shows that the copy's list takes nothing from the folder";
  }
}

// Another program of the user that puts another file under the copy's name
// between its writing and its opening gets nothing run, however like the
// checked file its bytes are; nor does one that changes the copy itself where
// the list is not enforced (Wine): the copy is checked again through the
// handle that holds it. What another program put there stays.
TEST_F(InstallerStepTest, ACopyReplacedOrChangedBeforeItRunsDoesNotRun) {
  const std::string body = support::ReadFile(installer());
  {
    SCOPED_TRACE("the same bytes under the copy's name");
    InstallerCopy copy;
    auto refused = copyInstaller(installer(), release_.asset.size, release_.asset.sha256, copy);
    ASSERT_FALSE(refused) << refused->message;
    const auto away = Root() / "away.exe";
    ASSERT_TRUE(MoveFileExW(copy.path.c_str(), away.wstring().c_str(), 0)) << GetLastError();
    support::WriteFile(copy.path, body);
    const InstallerRun run = runInstallerCopy(copy, release_.asset.size, release_.asset.sha256);
    EXPECT_EQ(run.code, kExitChecksumMismatch);
    EXPECT_EQ(run.message, "the installer's checked copy was replaced before it ran; not installing it");
    EXPECT_FALSE(std::filesystem::exists(records() / "installer")) << "the replacement ran";
    EXPECT_EQ(support::ReadFile(copy.path), body) << "another program's file was deleted";
    std::filesystem::remove(copy.path);
  }
  {
    SCOPED_TRACE("the copy changed in place");
    InstallerCopy copy;
    auto refused = copyInstaller(installer(), release_.asset.size, release_.asset.sha256, copy);
    ASSERT_FALSE(refused) << refused->message;
    HANDLE h = CreateFileW(copy.path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
      // The list holds: no program of the user can change the copy.
      EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    } else {
      const char flipped = static_cast<char>(body.back() ^ 1);
      LARGE_INTEGER end{};
      end.QuadPart = static_cast<LONGLONG>(body.size() - 1);
      DWORD written = 0;
      EXPECT_TRUE(SetFilePointerEx(h, end, nullptr, FILE_BEGIN) && WriteFile(h, &flipped, 1, &written, nullptr));
      CloseHandle(h);
      const InstallerRun run = runInstallerCopy(copy, release_.asset.size, release_.asset.sha256);
      EXPECT_EQ(run.code, kExitChecksumMismatch);
      EXPECT_EQ(run.message, "the installer's checksum does not match latest.json; not installing it");
      EXPECT_FALSE(std::filesystem::exists(records() / "installer")) << "the changed copy ran";
    }
    removeInstallerCopy(copy);
    EXPECT_FALSE(std::filesystem::exists(copy.path));
  }
}

// The whole hand-over with stand-ins: an application that runs until told to
// quit, an installer that notes whether the application had ended when it ran,
// and the application started again at its old path (one with a blank in it).
// Wine's own tasklist lists nothing and it has no timeout, so stand-ins of
// both come first on the search path. The second round puts the application,
// the installer, the log and the script itself under a folder whose name no
// code page holds: the script reaches them all the same.
TEST_F(ApplyWindowsTest, WaitsForTheAppRunsTheInstallerAndStartsTheAppAgain) {
  const auto tools = Root() / "tools";
  copyTool(tools / "tasklist.exe");
  copyTool(tools / "timeout.exe");
  env_.Set("PATH", PathText(tools) + ";" + Getenv("PATH").value_or(""));

  const std::filesystem::path bases[] = {Root(), Root() / PathFromText("Jösé 文件")};
  for (const auto& base : bases) {
    SCOPED_TRACE(PathText(base));
    const bool plain = base == Root();
    if (!plain) {
      // The log and the script's folder under the same name.
      env_.Set("APPDATA", PathText(base / "config"));
      env_.Set("TEMP", PathText(base / "temp"));
      env_.Set("TMP", PathText(base / "temp"));
      std::filesystem::create_directories(base / "temp");
    }
    const auto program = base / "Program Files" / "Nimbrel" / "Nimbrel.exe";
    copyTool(program);
    support::WriteFile(program.parent_path() / "Uninstall.exe", "MZ");
    const auto installer = (plain ? Downloads() : base / "downloads") / "NimbrelSetup-0.3.4.exe";
    copyTool(installer);
    // The stand-ins note what they did in an ASCII folder (they read it with
    // the narrow getenv).
    const auto records = Root() / (plain ? "records" : "records-unicode");
    std::filesystem::create_directories(records);
    env_.Set("NIMBREL_STANDIN_DIR", PathText(records));

    auto app = Process::Start(Context::Background(), Command{.program = PathText(program), .args = {"--hold"}});
    ASSERT_TRUE(app) << app.error().Message();
    const std::string pid = std::to_string((*app)->Pid());

    auto sink = std::make_shared<MemorySink>();
    Logger logger(Level::kDebug, {sink});
    const Release release = releaseOf(installer);
    auto applied = applyFor(installer, release, logger, program, (*app)->Pid(), false, nimbrelProgram());
    ASSERT_TRUE(applied) << applied.error().Message();
    EXPECT_NE(sink->Text().find("msg=\"update helper started; quitting for the installer\" target=0.3.4"),
              std::string::npos)
        << sink->Text();
    auto marker = ReadMarker();
    ASSERT_TRUE(marker);
    EXPECT_EQ(marker->target, "0.3.4");

    const auto log = LogPath();
    if (!plain) {
      EXPECT_TRUE(PathText(log).starts_with(PathText(base))) << PathText(log);
    }
    ASSERT_TRUE(
        waitFor(60s, [&] { return support::ReadFile(log).find("waiting for pid " + pid) != std::string::npos; }))
        << "the script did not start: " << support::ReadFile(log);
    if (plain) {
      // The script checks once a second; a script that did not wait would
      // have run the installer by now.
      std::this_thread::sleep_for(2500ms);
      EXPECT_FALSE(std::filesystem::exists(records / "installer")) << "the installer ran while the app was running";
      EXPECT_EQ(support::ReadFile(log).find("running installer"), std::string::npos);
    }

    support::WriteFile(records / "quit", "");
    EXPECT_TRUE((*app)->Wait().Success());
    ASSERT_TRUE(waitFor(60s, [&] { return std::filesystem::exists(records / "restarted"); }))
        << "the app was not started again: " << support::ReadFile(log);
    EXPECT_EQ(support::ReadFile(records / "installer"), "after the app");
    EXPECT_EQ(support::ReadFile(records / "restarted"), "0 arguments");
    ASSERT_TRUE(waitFor(30s, [&] { return support::ReadFile(log).find("started") != std::string::npos; }));
    const std::string text = support::ReadFile(log);
    EXPECT_NE(text.find(" update to 0.3.4: waiting for pid " + pid), std::string::npos) << text;
    EXPECT_NE(text.find("running installer"), std::string::npos) << text;
    EXPECT_NE(text.find("installer exit code 3"), std::string::npos) << text;
    // The next start reads the installer's code; a failed installer stays.
    EXPECT_EQ(support::ReadFile(resultPath().value()), "3\r\n");
    EXPECT_TRUE(std::filesystem::exists(installer));
  }
  EXPECT_TRUE(CanApply() == false);  // the test program itself has no uninstaller beside it
}

// The installer waits in the user's download folder while the application
// quits; a program of the user that replaces it then gets nothing run: the
// step refuses the file, the next start reads the checksum's code, and the
// application starts again.
TEST_F(ApplyWindowsTest, AnInstallerReplacedDuringTheWaitDoesNotRun) {
  const auto tools = Root() / "tools";
  copyTool(tools / "tasklist.exe");
  copyTool(tools / "timeout.exe");
  env_.Set("PATH", PathText(tools) + ";" + Getenv("PATH").value_or(""));
  env_.Set("TEMP", PathText(Root() / "temp"));
  env_.Set("TMP", PathText(Root() / "temp"));
  std::filesystem::create_directories(Root() / "temp");
  const auto records = Root() / "records";
  std::filesystem::create_directories(records);
  env_.Set("NIMBREL_STANDIN_DIR", PathText(records));
  const auto program = Root() / "Program Files" / "Nimbrel" / "Nimbrel.exe";
  copyTool(program);
  const auto installer = Downloads() / "NimbrelSetup-0.3.4.exe";
  copyTool(installer);
  const Release release = releaseOf(installer);

  auto app = Process::Start(Context::Background(), Command{.program = PathText(program), .args = {"--hold"}});
  ASSERT_TRUE(app) << app.error().Message();
  Logger logger(Level::kDebug, {});
  auto applied = applyFor(installer, release, logger, program, (*app)->Pid(), false, nimbrelProgram());
  ASSERT_TRUE(applied) << applied.error().Message();
  const auto log = LogPath();
  ASSERT_TRUE(waitFor(60s, [&] { return support::ReadFile(log).find("waiting for pid") != std::string::npos; }))
      << support::ReadFile(log);

  // Another program of the same size that would run just as well.
  std::string other = support::ReadFile(installer);
  other.back() = static_cast<char>(other.back() ^ 1);
  support::WriteFile(installer, other);
  support::WriteFile(records / "quit", "");
  EXPECT_TRUE((*app)->Wait().Success());
  ASSERT_TRUE(waitFor(60s, [&] { return std::filesystem::exists(records / "restarted"); }))
      << "the app was not started again: " << support::ReadFile(log);
  EXPECT_FALSE(std::filesystem::exists(records / "installer")) << "the replaced installer ran";
  ASSERT_TRUE(waitFor(30s, [&] { return support::ReadFile(log).find("started") != std::string::npos; }));
  const std::string text = support::ReadFile(log);
  EXPECT_NE(text.find("error: the installer's checksum does not match latest.json; not installing it"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("installer exit code 92"), std::string::npos) << text;
  EXPECT_EQ(support::ReadFile(resultPath().value()), "92\r\n");
  auto report = Outcome("0.3.3");
  ASSERT_TRUE(report);
  EXPECT_EQ(report->message,
            "The update to 0.3.4 was not installed: the downloaded file changed after it was checked. This is still "
            "0.3.3.");
  // The copy of the program that ran the step is gone; the script stays.
  int folders = 0;
  for (const auto& entry : std::filesystem::directory_iterator(Root() / "temp")) {
    if (!PathText(entry.path().filename()).starts_with("nimbrel-update-")) continue;
    ++folders;
    EXPECT_TRUE(std::filesystem::exists(entry.path() / "update.cmd"));
    EXPECT_FALSE(std::filesystem::exists(entry.path() / "Nimbrel.exe"));
  }
  EXPECT_EQ(folders, 1);
}

TEST_F(ApplyWindowsTest, AVersionTheScriptCannotCarryLeavesNoTrace) {
  auto sink = std::make_shared<MemorySink>();
  Logger logger(Level::kDebug, {sink});
  Release release{"0.3.4&calc", "", {}};
  auto applied = applyFor(Root() / "NimbrelSetup.exe", release, logger, Root() / "Nimbrel.exe", 4242);
  ASSERT_FALSE(applied);
  EXPECT_NE(applied.error().Message().find("cannot carry"), std::string::npos);
  EXPECT_FALSE(ReadMarker());
  EXPECT_EQ(sink->Text(), "");
}

}  // namespace
}  // namespace nimbrel::update
