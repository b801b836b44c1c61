// The read side of the file-system contract, run over every implementation
// that can hold the demo tree: memfs, the wrappers around it, and the Graph
// file system over the fake Graph serving the same tree. Instantiate
// FSContract with a factory.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "vfs/vfs.h"

namespace nimbrel::vfs::test {

struct ContractCase {
  std::string name;
  // A file system holding the demo tree (README.txt, General/Welcome.txt,
  // Marketing/Campaigns/Q4 plan.md, Marketing/Brand/logo-notes.txt,
  // Finance/2026/Budget.csv).
  std::function<std::shared_ptr<FS>()> make;
};

class FSContract : public ::testing::TestWithParam<ContractCase> {
 protected:
  void SetUp() override { fs_ = GetParam().make(); }
  std::shared_ptr<FS> fs_;
  Context ctx_ = Context::Background();
};

inline std::string ContractName(const ::testing::TestParamInfo<ContractCase>& info) { return info.param.name; }

}  // namespace nimbrel::vfs::test
