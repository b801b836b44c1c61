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
