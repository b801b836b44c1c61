// The helper program the process tests start (tools/testchild.cpp), built next
// to the test program.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <vector>

#include "base/paths.h"
#include "base/process.h"
#include "support/files.h"

namespace nimbrel {

// The lines of a text, without their line feeds.
inline std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    if (nl == std::string::npos) nl = text.size();
    lines.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  return lines;
}

inline std::string TestChildPath() { return PathText(support::ToolPath("testchild")); }

inline Command TestChild(std::vector<std::string> args) {
  Command cmd;
  cmd.program = TestChildPath();
  cmd.args = std::move(args);
  return cmd;
}

// Waits for the child, at most `bound`; a child still running then is killed
// and the test fails.
inline ExitStatus WaitBounded(Process& proc, std::chrono::seconds bound = std::chrono::seconds(60)) {
  auto done = std::async(std::launch::async, [&] { return proc.Wait(); });
  if (done.wait_for(bound) != std::future_status::ready) {
    ADD_FAILURE() << "the child was still running after " << bound.count() << " s";
    proc.Kill();
  }
  return done.get();
}

}  // namespace nimbrel
