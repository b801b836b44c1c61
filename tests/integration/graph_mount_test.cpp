// `nimbrel mount -drive` on Linux: the fake Graph service's drive served
// read-only through FUSE, with the token of the remote "tsr-auth" read by
// Debian's rclone from its own configuration.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/statfs.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "base/net.h"
#include "base/paths.h"
#include "base/process.h"
#include "support/fake_graph.h"
#include "support/files.h"
#include "support/scoped_env.h"
#include "vfs/fuse/fuse.h"

namespace nimbrel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Builds n deterministic bytes from each index plus the seed, and keeps only the low eight bits of
// each shifted product. A different seed gives different content, and a chunk that is dropped,
// repeated or misplaced in a read makes the comparison fail.
std::string Pattern(size_t n, unsigned seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(((i + seed) * 2654435761u) >> 13);
  return s;
}

class GraphMountTest : public ::testing::Test {
 protected:
  // Points HOME, the config folder and RCLONE_CONFIG into the temporary folder, so the program and
  // rclone read only what the test writes. The token's expiry lies far ahead, and the drive is
  // registered under the same id "d1" that rclone.conf names.
  void SetUp() override {
    ASSERT_TRUE(fs::exists("/dev/fuse") && LookPath("fusermount3"))
        << "FUSE is needed for these tests: apt install fuse3 (run scripts/setup)";
    ASSERT_TRUE(LookPath("rclone")) << "rclone is needed for these tests (run scripts/setup)";
    // The health probe answers from a loopback server of the test, so the
    // drive counts as online without leaving the machine.
    probe_.Start();
    env_.Set("NIMBREL_PROBE_ADDR", "127.0.0.1:" + std::to_string(probe_.port()));
    env_.Set("HOME", PathText(tmp_.path() / "home"));
    env_.Set("XDG_CONFIG_HOME", PathText(tmp_.path() / "config"));
    env_.Set("RCLONE_CONFIG", PathText(tmp_.path() / "rclone.conf"));
    env_.Set("NIMBREL_GRAPH_ENDPOINT", fake_.root());
    fs::create_directories(tmp_.path() / "home");
    support::WriteFile(tmp_.path() / "rclone.conf",
                       "[tsr-auth]\ntype = onedrive\ndrive_id = d1\ndrive_type = business\n"
                       "token = {\"access_token\":\"good-token\",\"token_type\":\"Bearer\",\"refresh_token\":\"r\","
                       "\"expiry\":\"2099-01-01T00:00:00Z\"}\n");
    fake_.AddDrive("d1");
  }

  // Sends SIGTERM and then goes through finish, so the reader thread is joined before the
  // fixture's members are destroyed; destroying a std::thread that is still joinable terminates
  // the program. If the mount is still listed afterwards, fusermount3 -u -z detaches it lazily so
  // the temporary folder can be removed.
  void TearDown() override {
    if (proc_) {
      ::kill(static_cast<pid_t>(proc_->Pid()), SIGTERM);
      finish();
    }
    if (vfs::fuse::IsListedMount(PathText(mnt()))) {
      (void)nimbrel::Run(Context::Background(), Command{PathText(*LookPath("fusermount3")), {"-u", "-z", PathText(mnt())}});
    }
  }

  fs::path mnt() const { return tmp_.path() / "mnt"; }

  // Starts the mount and waits until it serves.
  bool Start(const std::string& folder) {
    Command cmd{PathText(support::BuildDir() / "nimbrel"),
                {"mount", "-label", "Work", "-drive", "d1", "-path", folder, "-dir", PathText(mnt())}};
    cmd.stderr_mode = Stream::kPipe;
    auto p = Process::Start(Context::Background(), cmd);
    EXPECT_TRUE(p) << p.error().Message();
    if (!p) return false;
    proc_ = std::move(*p);
    // Captures the raw Process pointer rather than proc_. finish resets proc_ only after joining
    // this thread, so the pointer stays valid for the thread's whole life.
    reader_ = std::thread([this, proc = proc_.get()] {
      while (auto line = proc->ReadStderrLine()) {
        std::lock_guard<std::mutex> lock(mu_);
        err_ += *line + "\n";
        if (line->find("msg=mounted") != std::string::npos) mounted_ = true;
        cv_.notify_all();
      }
      std::lock_guard<std::mutex> lock(mu_);
      ended_ = true;
      cv_.notify_all();
    });
    std::unique_lock<std::mutex> lock(mu_);
    // wait_for with a predicate returns the predicate's last value, which is true for either flag;
    // the trailing mounted_ separates a real mount from a process that ended first.
    return cv_.wait_for(lock, 20s, [&] { return mounted_ || ended_; }) && mounted_;
  }
  // Waits for the exit before joining, because the reader sees end of stream only once the process
  // has closed its standard error. It then resets proc_ so that TearDown does not signal the
  // process a second time.
  ExitStatus finish() {
    ExitStatus st = proc_->Wait();
    if (reader_.joinable()) reader_.join();
    proc_.reset();
    return st;
  }
  std::string errText() {
    std::lock_guard<std::mutex> lock(mu_);
    return err_;
  }

  support::FakeGraph fake_;
  support::LoopbackHttp probe_;
  support::TempFolder tmp_;
  support::ScopedEnv env_;
  std::unique_ptr<Process> proc_;
  std::thread reader_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool mounted_ = false;
  bool ended_ = false;
  std::string err_;
};

TEST_F(GraphMountTest, FilesReadByteExactAndListingsSpanPages) {
  // The length is 5 MiB plus 123 bytes, not a multiple of 1024, so the final chunk of any
  // power-of-two read size is partial.
  const std::string big = Pattern(5 * 1024 * 1024 + 123, 1);
  fake_.AddFile("d1", "Work/big.bin", big);
  fake_.AddFile("d1", "Work/Reports/Q1 plan.txt", "plan\n");
  for (int i = 0; i < 7; ++i) fake_.AddFile("d1", "Work/Many/f" + std::to_string(i) + ".txt", std::to_string(i));
  fake_.AddFile("d1", "Elsewhere.txt", "not served");
  // With three entries per page, the seven files in Many span three pages (3, 3, 1). A listing
  // that stopped after the first page would show only three names.
  fake_.page_size = 3;
  // Serving "Work" makes that folder the mount root, so Elsewhere.txt at the drive root must not
  // appear.
  ASSERT_TRUE(Start("Work")) << errText();

  EXPECT_EQ(support::ReadFile(mnt() / "Reports" / "Q1 plan.txt"), "plan\n");
  std::string got = support::ReadFile(mnt() / "big.bin");
  EXPECT_EQ(got.size(), big.size());
  EXPECT_TRUE(got == big) << "the content differs";

  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(mnt() / "Many")) names.push_back(PathText(e.path().filename()));
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names.size(), 7u);
  EXPECT_EQ(names.front(), "f0.txt");
  EXPECT_EQ(names.back(), "f6.txt");
  EXPECT_FALSE(fs::exists(mnt() / "Elsewhere.txt"));

  // Read-only: nothing can be created or changed.
  std::error_code ec;
  fs::create_directory(mnt() / "new", ec);
  EXPECT_TRUE(ec);
  std::ofstream out(mnt() / "Reports" / "x.txt");
  EXPECT_FALSE(out.is_open());
}

TEST_F(GraphMountTest, ABurstOfStatCallsMakesOneListingRequest) {
  for (int i = 0; i < 200; ++i) fake_.AddFile("d1", "Burst/file" + std::to_string(i) + ".docx", "x");
  ASSERT_TRUE(Start("Burst")) << errText();
  // Clears the log after mounting, so requests made during startup are not counted.
  fake_.ClearLog();
  for (int round = 0; round < 2; ++round) {
    for (int i = 0; i < 200; ++i) {
      struct stat st {};
      ASSERT_EQ(::stat(PathText(mnt() / ("file" + std::to_string(i) + ".docx")).c_str(), &st), 0) << i;
      EXPECT_EQ(st.st_size, 1);
    }
    size_t n = 0;
    for (const auto& e : fs::directory_iterator(mnt())) n += e.is_regular_file();
    EXPECT_EQ(n, 200u);
  }
  // Both rounds of 200 stats and both directory walks must be served from a single request whose
  // path contains "/children".
  EXPECT_EQ(fake_.Count("/children"), 1);
}

}  // namespace
}  // namespace nimbrel
