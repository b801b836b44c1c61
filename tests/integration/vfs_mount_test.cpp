// `nimbrel mount` on Linux through the kernel: the demo tree served over FUSE
// and used with the ordinary tools, read-only mounts, signals, stale mounts
// and the rclone source.
#include <gtest/gtest.h>
#include <signal.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/net.h"
#include "base/process.h"
#include "support/closed_port.h"
#include "support/files.h"
#include "support/scoped_env.h"
#include "support/wait.h"
#include "vfs/fuse/fuse.h"

namespace nimbrel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using support::ReadFile;
using support::WriteFile;

bool waitFor(const std::function<bool()>& cond, std::chrono::milliseconds limit) {
  const auto give_up = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() >= give_up) return false;
    Context::Background().SleepFor(20ms);
  }
  return true;
}

// A live mount answers statfs (which always reaches the server); a stale
// one is listed but does not.
bool isLive(const fs::path& dir) {
  struct statfs sf;
  return vfs::fuse::IsListedMount(PathText(dir)) && ::statfs(PathText(dir).c_str(), &sf) == 0;
}

// Runs a tool with arguments (no shell) and returns its combined output.
RunOutput tool(const std::string& name, std::vector<std::string> args) {
  auto exe = LookPath(name);
  EXPECT_TRUE(exe) << name << " is not installed";
  auto out = nimbrel::Run(Context::Background(), Command{PathText(exe.value_or(name)), std::move(args)}, Capture::kCombined);
  EXPECT_TRUE(out) << name;
  return out.value_or(RunOutput{});
}

class MountCommandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fs::exists("/dev/fuse") && LookPath("fusermount3"))
        << "FUSE is needed for these tests: apt install fuse3 (run scripts/setup)";
    // The health probe stays on this machine: a loopback port nobody serves,
    // held for the test.
    ASSERT_NE(probe_.port(), 0);
    env_.Set("NIMBREL_PROBE_ADDR", probe_.address());
    env_.Set("HOME", PathText(tmp_.path() / "home"));
    env_.Set("XDG_CONFIG_HOME", PathText(tmp_.path() / "config"));
    fs::create_directories(tmp_.path() / "home");
  }

  void TearDown() override {
    if (proc_) {
      proc_->Kill();
      finish();
    }
    // Nothing may stay mounted under the temporary folder, or its removal
    // would reach through the mount.
    for (const fs::path& p : {mnt(), tmp_.path() / "home" / "Mounts" / "Demo"}) {
      if (vfs::fuse::IsListedMount(PathText(p))) tool("fusermount3", {"-u", "-z", PathText(p)});
    }
  }

  fs::path mnt() const { return tmp_.path() / "mnt"; }

  // Starts `nimbrel mount` and waits until it logs "mounted" and `dir` is a
  // live mount. False (with the program's output in `err_`) when the
  // program ended first.
  bool start(std::vector<std::string> args, const fs::path& dir) {
    Command cmd{PathText(support::BuildDir() / "nimbrel"), {"mount"}};
    cmd.args.insert(cmd.args.end(), args.begin(), args.end());
    cmd.stderr_mode = Stream::kPipe;
    auto p = Process::Start(Context::Background(), cmd);
    EXPECT_TRUE(p) << p.error().Message();
    if (!p) return false;
    proc_ = std::move(*p);
    {
      std::lock_guard<std::mutex> lock(mu_);
      err_.clear();
      mounted_ = false;
      ended_ = false;
    }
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
    bool up;
    {
      std::unique_lock<std::mutex> lock(mu_);
      up = cv_.wait_for(lock, 20s, [&] { return mounted_ || ended_; }) && mounted_;
      // Neither mounted nor ended: where it waits goes with its output.
      if (!mounted_ && !ended_) {
        err_ += "neither mounted nor ended within 20 s\n" + support::DescribeThreads(static_cast<long>(proc_->Pid()));
      }
    }
    if (!up || !isLive(dir)) {
      proc_->Kill();
      status_ = finish();
      return false;
    }
    return true;
  }

  std::string errText() {
    std::lock_guard<std::mutex> lock(mu_);
    return err_;
  }

  // Waits for the program's end and its last output. A program that has not
  // ended within a minute fails the test with where its threads wait, and is
  // killed.
  ExitStatus finish() {
    if (!support::WaitFor([&] { return proc_->TryWait().has_value(); }, 60s)) {
      ADD_FAILURE() << "nimbrel mount did not end within 60 s\n"
                    << support::DescribeThreads(static_cast<long>(proc_->Pid())) << errText();
      proc_->Kill();
    }
    ExitStatus st = proc_->Wait();
    if (reader_.joinable()) reader_.join();
    proc_.reset();
    return st;
  }

  // Sends the signal and waits for the program's end.
  ExitStatus stop(int sig = SIGTERM) {
    ::kill(static_cast<pid_t>(proc_->Pid()), sig);
    return finish();
  }

  support::TempFolder tmp_;
  support::ScopedEnv env_;
  support::ClosedPort probe_;
  std::unique_ptr<Process> proc_;
  std::thread reader_;
  ExitStatus status_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool mounted_ = false;
  bool ended_ = false;
  std::string err_;  // the program's standard error so far
};

const char kReadme[] =
    "Nimbrel demo volume.\n\nThis tree lives in memory inside the agent process.\nNothing here is stored on disk.\n";

TEST_F(MountCommandTest, DemoTreeBehavesLikeALocalDisk) {
  ASSERT_TRUE(start({"-label", "Demo", "-dir", PathText(mnt())}, mnt())) << errText();
  const std::string m = PathText(mnt());

  RunOutput ls = tool("ls", {"-1", m});
  EXPECT_EQ(ls.out, "Finance\nGeneral\nMarketing\nREADME.txt\n");
  RunOutput ll = tool("ls", {"-l", m + "/Finance"});
  EXPECT_NE(ll.out.find("drwxr-xr-x"), std::string::npos) << ll.out;
  EXPECT_EQ(tool("cat", {m + "/README.txt"}).out, kReadme);
  EXPECT_EQ(ReadFile(mnt() / "Marketing/Campaigns/Q4 plan.md"), "# Q4 plan\n\n- launch\n- follow-up\n");

  // cp in and out keeps every byte, including a file larger than one request.
  std::string big;
  for (int i = 0; big.size() < (3u << 20) + 17; ++i) big += "line " + std::to_string(i) + "\n";
  WriteFile(tmp_.path() / "big.txt", big);
  EXPECT_TRUE(tool("cp", {PathText(tmp_.path() / "big.txt"), m + "/General/"}).status.Success());
  EXPECT_TRUE(tool("cp", {m + "/General/big.txt", PathText(tmp_.path() / "back.txt")}).status.Success());
  EXPECT_EQ(ReadFile(tmp_.path() / "back.txt"), big);

  // mkdir, mv (file and folder), truncate, append, rm, rmdir.
  EXPECT_TRUE(tool("mkdir", {"-p", m + "/Projects/2027"}).status.Success());
  EXPECT_TRUE(tool("mv", {m + "/General/big.txt", m + "/Projects/2027/moved.txt"}).status.Success());
  EXPECT_FALSE(fs::exists(mnt() / "General/big.txt"));
  EXPECT_EQ(fs::file_size(mnt() / "Projects/2027/moved.txt"), big.size());
  EXPECT_TRUE(tool("mv", {m + "/Projects", m + "/Archive"}).status.Success());
  EXPECT_TRUE(tool("truncate", {"-s", "10", m + "/Archive/2027/moved.txt"}).status.Success());
  EXPECT_EQ(ReadFile(mnt() / "Archive/2027/moved.txt"), big.substr(0, 10));
  EXPECT_TRUE(tool("truncate", {"-s", "12", m + "/Archive/2027/moved.txt"}).status.Success());
  EXPECT_EQ(ReadFile(mnt() / "Archive/2027/moved.txt"), big.substr(0, 10) + std::string(2, '\0'));
  {
    std::ofstream out(mnt() / "README.txt", std::ios::app);
    out << "appended\n";
  }
  EXPECT_EQ(ReadFile(mnt() / "README.txt"), std::string(kReadme) + "appended\n");

  RunOutput rmdir = tool("rmdir", {m + "/Archive/2027"});
  EXPECT_FALSE(rmdir.status.Success());
  EXPECT_NE(rmdir.out.find("Directory not empty"), std::string::npos) << rmdir.out;
  EXPECT_TRUE(tool("rm", {"-r", m + "/Archive"}).status.Success());
  EXPECT_FALSE(fs::exists(mnt() / "Archive"));

  // Errors as on a local disk.
  RunOutput missing = tool("cat", {m + "/nope.txt"});
  EXPECT_NE(missing.out.find("No such file or directory"), std::string::npos) << missing.out;
  RunOutput exists = tool("mkdir", {m + "/General"});
  EXPECT_NE(exists.out.find("File exists"), std::string::npos) << exists.out;
  RunOutput notdir = tool("ls", {m + "/README.txt/x"});
  EXPECT_NE(notdir.out.find("Not a directory"), std::string::npos) << notdir.out;

  // df: the label as the file system's name, 1 TiB in all.
  RunOutput df = tool("df", {"-B1", "--output=source,size", m});
  EXPECT_NE(df.out.find("Demo"), std::string::npos) << df.out;
  EXPECT_NE(df.out.find("1099511627776"), std::string::npos) << df.out;

  EXPECT_TRUE(stop().Success()) << errText();
  EXPECT_FALSE(vfs::fuse::IsListedMount(m));
  EXPECT_FALSE(fs::exists(mnt()));  // made for the mount, removed with it
  EXPECT_NE(errText().find("msg=unmounted"), std::string::npos) << errText();
  // All of the above happened with the network probe failing: the demo tree
  // needs no network.
  EXPECT_NE(errText().find(R"(msg="health state changed" from=starting to=offline)"), std::string::npos)
      << errText();
}

TEST_F(MountCommandTest, ParallelReadersAndWritersKeepEveryByte) {
  ASSERT_TRUE(start({"-label", "Demo", "-dir", PathText(mnt())}, mnt())) << errText();
  constexpr int kWriters = 6;
  constexpr int kReaders = 6;
  constexpr size_t kSize = 2u << 20;
  auto pattern = [](int w, size_t i) { return static_cast<char>((i * 31 + static_cast<size_t>(w) * 7) % 251); };

  std::atomic<int> bad_reads{0};
  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; ++w) {
    threads.emplace_back([&, w] {
      std::string data(kSize, '\0');
      for (size_t i = 0; i < kSize; ++i) data[i] = pattern(w, i);
      std::ofstream out(mnt() / ("w" + std::to_string(w) + ".bin"), std::ios::binary);
      // Uneven pieces, so that requests do not line up with pages.
      for (size_t off = 0; off < kSize; off += 12345) out.write(data.data() + off, std::min<size_t>(12345, kSize - off));
    });
  }
  for (int r = 0; r < kReaders; ++r) {
    threads.emplace_back([&] {
      for (int i = 0; i < 40; ++i) {
        if (ReadFile(mnt() / "README.txt") != kReadme) ++bad_reads;
        if (ReadFile(mnt() / "Finance/2026/Budget.csv") != "line,amount\nsoftware,1200\ntravel,800\n") ++bad_reads;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(bad_reads.load(), 0);
  for (int w = 0; w < kWriters; ++w) {
    SCOPED_TRACE(w);
    const std::string got = ReadFile(mnt() / ("w" + std::to_string(w) + ".bin"));
    ASSERT_EQ(got.size(), kSize);
    size_t wrong = 0;
    for (size_t i = 0; i < kSize; ++i) wrong += got[i] != pattern(w, i);
    EXPECT_EQ(wrong, 0u);
  }
  EXPECT_TRUE(stop().Success()) << errText();
}

// The server's resident memory in bytes, from /proc.
int64_t residentBytes(int64_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string key;
  while (status >> key) {
    int64_t kib = 0;
    if (key == "VmRSS:" && status >> kib) return kib * 1024;
  }
  return -1;
}

TEST_F(MountCommandTest, HugeSizesFailAndTheDriveStaysUsable) {
  ASSERT_TRUE(start({"-label", "Demo", "-dir", PathText(mnt())}, mnt())) << errText();
  const std::string m = PathText(mnt());
  const std::string readme = m + "/README.txt";

  // Far past anything the tree can hold: refused with an error, and the
  // server lives on.
  RunOutput huge = tool("truncate", {"-s", "999999999999", readme});
  EXPECT_FALSE(huge.status.Success());
  EXPECT_TRUE(huge.out.find("File too large") != std::string::npos ||
              huge.out.find("No space left on device") != std::string::npos)
      << huge.out;
  ASSERT_TRUE(isLive(mnt())) << errText();
  EXPECT_EQ(ReadFile(mnt() / "README.txt"), kReadme);

  const int fd = ::open(readme.c_str(), O_WRONLY);
  ASSERT_GE(fd, 0) << std::strerror(errno);
  errno = 0;
  EXPECT_EQ(::pwrite(fd, "x", 1, off_t{1} << 40), -1);
  EXPECT_TRUE(errno == EFBIG || errno == ENOSPC) << std::strerror(errno);
  ::close(fd);
  ASSERT_TRUE(isLive(mnt())) << errText();
  EXPECT_EQ(fs::file_size(mnt() / "README.txt"), sizeof kReadme - 1);

  // A size the tree accepts costs no memory for the bytes nobody wrote: the
  // hole reads as zeros, and the server stays far below the file's size.
  constexpr int64_t kSparse = int64_t{4} << 30;
  EXPECT_TRUE(tool("truncate", {"-s", std::to_string(kSparse), m + "/General/sparse.bin"}).status.Success());
  EXPECT_EQ(static_cast<int64_t>(fs::file_size(mnt() / "General/sparse.bin")), kSparse);
  {
    const int sparse = ::open((m + "/General/sparse.bin").c_str(), O_RDWR);
    ASSERT_GE(sparse, 0);
    char probe[4] = {1, 1, 1, 1};
    EXPECT_EQ(::pread(sparse, probe, sizeof probe, kSparse / 2), 4);
    EXPECT_EQ(std::string(probe, 4), std::string(4, '\0'));
    EXPECT_EQ(::pwrite(sparse, "tail", 4, kSparse - 4), 4);
    EXPECT_EQ(::pread(sparse, probe, sizeof probe, kSparse - 4), 4);
    EXPECT_EQ(std::string(probe, 4), "tail");
    ::close(sparse);
  }
  const int64_t rss = residentBytes(proc_->Pid());
  EXPECT_GT(rss, 0);
  EXPECT_LT(rss, kSparse / 4) << "resident bytes of the server";

  // Still an ordinary disk.
  WriteFile(mnt() / "General" / "after.txt", "still here\n");
  EXPECT_EQ(ReadFile(mnt() / "General" / "after.txt"), "still here\n");
  EXPECT_TRUE(tool("rm", {m + "/General/sparse.bin"}).status.Success());
  EXPECT_TRUE(stop().Success()) << errText();
}

TEST_F(MountCommandTest, ReadOnlyRefusesEveryChange) {
  ASSERT_TRUE(start({"-label", "Demo", "-dir", PathText(mnt()), "-ro"}, mnt())) << errText();
  const std::string m = PathText(mnt());
  EXPECT_EQ(ReadFile(mnt() / "README.txt"), kReadme);
  const std::vector<std::vector<std::string>> changes = {
      {"touch", m + "/new.txt"},
      {"mkdir", m + "/Folder"},
      {"rm", m + "/README.txt"},
      {"mv", m + "/General", m + "/Other"},
      {"truncate", "-s", "0", m + "/README.txt"},
      {"cp", "/etc/hostname", m + "/General/"},
  };
  for (const auto& c : changes) {
    SCOPED_TRACE(c[0]);
    RunOutput out = tool(c[0], {c.begin() + 1, c.end()});
    EXPECT_FALSE(out.status.Success());
    EXPECT_NE(out.out.find("Read-only file system"), std::string::npos) << out.out;
  }
  // Writing through an open call gets EROFS, and the tree is unchanged.
  errno = 0;
  EXPECT_EQ(::open((m + "/README.txt").c_str(), O_WRONLY | O_APPEND), -1);
  EXPECT_EQ(errno, EROFS);
  EXPECT_EQ(ReadFile(mnt() / "README.txt"), kReadme);
  EXPECT_EQ(tool("ls", {"-1", m}).out, "Finance\nGeneral\nMarketing\nREADME.txt\n");
  struct stat st;
  ASSERT_EQ(::stat((m + "/README.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0444u);
  EXPECT_TRUE(stop(SIGINT).Success()) << errText();
}

TEST_F(MountCommandTest, AKilledServersStaleMountIsCleanedByTheNextStart) {
  ASSERT_TRUE(start({"-label", "Demo", "-dir", PathText(mnt())}, mnt())) << errText();
  EXPECT_FALSE(stop(SIGKILL).Success());
  // Left behind: listed, but the transport is gone.
  ASSERT_TRUE(vfs::fuse::IsListedMount(PathText(mnt())));
  struct statfs sf;
  EXPECT_EQ(::statfs(PathText(mnt()).c_str(), &sf), -1);
  EXPECT_EQ(errno, ENOTCONN);

  ASSERT_TRUE(start({"-label", "Demo", "-dir", PathText(mnt())}, mnt())) << errText();
  EXPECT_EQ(ReadFile(mnt() / "README.txt"), kReadme);
  EXPECT_TRUE(stop().Success()) << errText();
  EXPECT_FALSE(vfs::fuse::IsListedMount(PathText(mnt())));
}

TEST_F(MountCommandTest, AFileHeldOpenDoesNotKeepTheServerFromStopping) {
  ASSERT_TRUE(start({"-label", "Demo", "-dir", PathText(mnt())}, mnt())) << errText();
  const int fd = ::open(PathText(mnt() / "README.txt").c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  EXPECT_TRUE(stop().Success()) << errText();
  EXPECT_FALSE(vfs::fuse::IsListedMount(PathText(mnt())));
  // The file's connection ended with the server.
  char c;
  EXPECT_EQ(::read(fd, &c, 1), -1);
  ::close(fd);
}

TEST_F(MountCommandTest, DefaultPlaceIsUnderMountsAndALiveOrFullPlaceIsRefused) {
  const fs::path place = tmp_.path() / "home" / "Mounts" / "Demo";
  ASSERT_TRUE(start({"-label", "Demo"}, place)) << errText();
  EXPECT_EQ(ReadFile(place / "README.txt"), kReadme);

  // A second server at the same live place is refused.
  Command again{PathText(support::BuildDir() / "nimbrel"), {"mount", "-label", "Demo"}};
  again.stderr_mode = Stream::kPipe;
  auto second = Process::Start(Context::Background(), again);
  ASSERT_TRUE(second) << second.error().Message();
  std::string second_err;
  std::thread second_reader([&, p = second->get()] {
    while (auto line = p->ReadStderrLine()) second_err += *line + "\n";
  });
  if (!support::WaitFor([&] { return (*second)->TryWait().has_value(); }, 60s)) {
    ADD_FAILURE() << "the second nimbrel mount did not end within 60 s\n"
                  << support::DescribeThreads(static_cast<long>((*second)->Pid())) << "the first server's "
                  << support::DescribeThreads(static_cast<long>(proc_->Pid())) << errText();
    (*second)->Kill();
  }
  const ExitStatus second_status = (*second)->Wait();
  second_reader.join();
  EXPECT_EQ(second_status.code, 1);
  EXPECT_NE(second_err.find("error: " + PathText(place) + " is already mounted"), std::string::npos) << second_err;
  EXPECT_TRUE(stop().Success()) << errText();
  // The folder made for the mount goes with it; one that was there stays.
  EXPECT_FALSE(fs::exists(place));
  EXPECT_TRUE(fs::exists(tmp_.path() / "home" / "Mounts"));

  // A folder with something in it is not mounted over.
  WriteFile(mnt() / "keep.txt", "mine");
  EXPECT_FALSE(start({"-label", "Demo", "-dir", PathText(mnt())}, mnt()));
  EXPECT_EQ(status_.code, 1);
  EXPECT_NE(errText().find("is not empty"), std::string::npos) << errText();
  EXPECT_EQ(ReadFile(mnt() / "keep.txt"), "mine");
}

TEST_F(MountCommandTest, OptionErrors) {
  struct Case {
    std::vector<std::string> args;
    std::string error;
  };
  const Case cases[] = {
      {{}, "error: -label is required\n"},
      {{"-dir", "/tmp/x"}, "error: -label is required\n"},
      {{"-label", "a/b"}, "error: -label cannot name a folder under ~/Mounts; give -dir\n"},
      {{"-label", ".."}, "error: -label cannot name a folder under ~/Mounts; give -dir\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    Command cmd{PathText(support::BuildDir() / "nimbrel"), {"mount"}};
    cmd.args.insert(cmd.args.end(), c.args.begin(), c.args.end());
    auto out = nimbrel::Run(Context::Background(), cmd);
    ASSERT_TRUE(out);
    EXPECT_EQ(out->status.code, 1);
    EXPECT_TRUE(out->err.ends_with(c.error)) << out->err;
  }
  // A flag the command does not know: the parser's message and the flags.
  auto bad = nimbrel::Run(Context::Background(), Command{PathText(support::BuildDir() / "nimbrel"), {"mount", "-x"}});
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->status.code, 1);
  EXPECT_NE(bad->err.find("flag provided but not defined: -x"), std::string::npos);
  EXPECT_NE(bad->err.find("volume label shown in Finder (required)"), std::string::npos) << bad->err;
  EXPECT_NE(bad->err.find("serve this Graph drive id (read-only, live) instead of the demo tree"), std::string::npos);
}

TEST_F(MountCommandTest, VolumeIconFilesAtTheRoot) {
  // A picture the icons layer reads: the program's own ICNS output.
  const fs::path icns = tmp_.path() / "icon.icns";
  auto made = nimbrel::Run(Context::Background(),
                  Command{PathText(support::BuildDir() / "nimbrel"), {"icon", "-o", PathText(icns)}});
  ASSERT_TRUE(made && made->status.Success()) << (made ? made->err : made.error().Message());
  ASSERT_TRUE(start({"-label", "Demo", "-dir", PathText(mnt()), "-icon", PathText(icns)}, mnt())) << errText();
  EXPECT_EQ(ReadFile(mnt() / ".VolumeIcon.icns"), ReadFile(icns));
  const std::string sidecar = ReadFile(mnt() / "._.");
  ASSERT_EQ(sidecar.size(), 4096u);
  EXPECT_EQ(sidecar[58], 0x04);
  RunOutput rm = tool("rm", {"-f", PathText(mnt() / ".VolumeIcon.icns")});
  EXPECT_NE(rm.out.find("Permission denied"), std::string::npos) << rm.out;
  EXPECT_TRUE(stop().Success()) << errText();

  // A readable sidecar replaces the generated "._."; an unreadable one is
  // ignored.
  WriteFile(tmp_.path() / "sidecar", "my finder info");
  const std::pair<fs::path, std::string> sidecars[] = {
      {tmp_.path() / "sidecar", "my finder info"},
      {tmp_.path() / "no-sidecar", sidecar},
  };
  for (const auto& [file, want] : sidecars) {
    SCOPED_TRACE(PathText(file));
    ASSERT_TRUE(start({"-label", "Demo", "-dir", PathText(mnt()), "-icon", PathText(icns), "-sidecar", PathText(file)},
                      mnt()))
        << errText();
    EXPECT_EQ(ReadFile(mnt() / "._."), want);
    EXPECT_TRUE(stop().Success()) << errText();
  }
}

TEST_F(MountCommandTest, AnUnreadableIconIsReportedAndTheDemoStillMounts) {
  ASSERT_TRUE(start({"-label", "Demo", "-dir", PathText(mnt()), "-icon", PathText(tmp_.path() / "none.png")}, mnt()))
      << errText();
  EXPECT_FALSE(fs::exists(mnt() / ".VolumeIcon.icns"));
  EXPECT_TRUE(stop().Success());
  // A line of its own, beginning with "icon:".
  EXPECT_NE(("\n" + errText()).find("\nicon: "), std::string::npos) << errText();
}

TEST_F(MountCommandTest, RcloneRemoteIsMountedUntilTheSignal) {
  ASSERT_TRUE(LookPath("rclone")) << "rclone is needed for this test (run scripts/setup)";
  env_.Set("RCLONE_CONFIG", PathText(tmp_.path() / "rclone.conf"));
  WriteFile(tmp_.path() / "rclone.conf", "[src]\ntype = local\n");
  WriteFile(tmp_.path() / "source" / "hello.txt", "hello from the remote\n");
  ASSERT_TRUE(start({"-label", "Files", "-dir", PathText(mnt()), "-rclone", "src:" + PathText(tmp_.path() / "source")},
                    mnt()))
      << errText();
  EXPECT_EQ(ReadFile(mnt() / "hello.txt"), "hello from the remote\n");
  EXPECT_TRUE(stop().Success()) << errText();
  EXPECT_TRUE(waitFor([&] { return !vfs::fuse::IsListedMount(PathText(mnt())); }, 10s));
}

}  // namespace
}  // namespace nimbrel
