// Waiting in tests for something another thread or process brings about.
#pragma once

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

namespace nimbrel::support {

// Waits for `pred` with a bound, looking every 10 ms; true when it held.
template <class Pred>
bool WaitFor(Pred pred, std::chrono::milliseconds bound = std::chrono::seconds(30)) {
  const auto end = std::chrono::steady_clock::now() + bound;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return pred();
}

#ifdef __linux__
// Where each thread of a process that did not end waits: its name, the
// kernel function it sleeps in and, when readable (as root), its kernel
// stack. For the message of a test that found a process stuck.
inline std::string DescribeThreads(long pid) {
  namespace fs = std::filesystem;
  auto read = [](const fs::path& p) {
    std::ifstream in(p);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    while (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
  };
  std::string out = "threads of process " + std::to_string(pid) + ":\n";
  std::error_code ec;
  for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    out += "  " + task.path().filename().string() + " " + read(task.path() / "comm") + " in " +
           read(task.path() / "wchan") + "\n";
    const std::string stack = read(task.path() / "stack");
    if (!stack.empty()) out += "    " + stack + "\n";
  }
  // The user-space stacks, when gdb is there to read them (bounded: a
  // process in a bad state must not hold up the test's report).
  const std::string gdb =
      "timeout -s KILL 60 gdb -batch -nx -p " + std::to_string(pid) + " -ex 'thread apply all bt' 2>/dev/null";
  if (FILE* p = ::popen(gdb.c_str(), "r")) {
    std::string stacks;
    char line[1024];
    while (std::fgets(line, sizeof line, p) != nullptr) {
      if (line[0] == '#' || std::strncmp(line, "Thread ", 7) == 0) stacks += std::string("    ") + line;
    }
    ::pclose(p);
    if (!stacks.empty()) out += "  stacks:\n" + stacks;
  }
  return out;
}
#endif

}  // namespace nimbrel::support
