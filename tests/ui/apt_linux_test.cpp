// apt-get with administrator rights: through pkexec, which starts it in
// root's home folder with a cleared environment, what apt-get needs
// (DEBIAN_FRONTEND) is set inside the privileged command; as root it runs
// directly. The FUSE install and the uninstall's package removal go this way.
#include "ui/apt_linux.h"

#include <gtest/gtest.h>

#include "base/paths.h"
#include "support/files.h"
#include "support/scoped_env.h"

namespace nimbrel::ui::os {
namespace {

namespace fs = std::filesystem;

TEST(AptLinuxTest, ThroughPkexecAptGetGetsWhatItNeeds) {
  support::TempFolder tmp;
  const fs::path bin = tmp.path() / "bin";
  const fs::path root_home = tmp.path() / "root-home";
  const fs::path record = tmp.path() / "record";
  fs::create_directories(bin);
  fs::create_directories(root_home);
  fs::create_symlink(support::ToolPath("fake_pkexec"), bin / "pkexec");
  support::ScopedEnv env;
  env.Set("PATH", PathText(bin) + ":/usr/bin:/bin");
  env.Set("FAKE_PKEXEC_HOME", PathText(root_home));
  env.Set("APT_TEST_LEAK", "the user's");
  env.Set("DEBIAN_FRONTEND", std::nullopt);

  struct Case {
    const char* name;
    bool root;
    const char* pkexec_exit;
    const char* apt_exit;
    std::string record;  // what apt-get noted
    std::string error;   // "": success
  };
  const std::string cwd = PathText(fs::current_path());
  const Case cases[] = {
      {"through pkexec", false, "", "0",
       "install -y fuse3 cwd=" + PathText(root_home) + " frontend=noninteractive leak=\n", ""},
      {"as root", true, "", "0", "install -y fuse3 cwd=" + cwd + " frontend=noninteractive leak=the user's\n", ""},
      {"prompt dismissed", false, "126", "0", "", "administrator approval was not given"},
      {"apt-get fails", false, "", "100",
       "install -y fuse3 cwd=" + PathText(root_home) + " frontend=noninteractive leak=\n",
       "apt-get install fuse3: exit status 100"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(record);
    env.Set("FAKE_PKEXEC_EXIT", c.pkexec_exit);
    // What apt-get reads is written into it: the environment does not get
    // through pkexec.
    support::WriteFile(bin / "apt-get",
                       "#!/bin/sh\necho \"$* cwd=$PWD frontend=$DEBIAN_FRONTEND leak=$APT_TEST_LEAK\" >> '" +
                           PathText(record) + "'\nexit " + c.apt_exit + "\n");
    fs::permissions(bin / "apt-get", fs::perms::owner_all);
    Status st = RunAptGetAs(Context::Background(), "install", "fuse3", "no apt-get", c.root);
    if (c.error.empty()) {
      EXPECT_TRUE(st) << st.error().Message();
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().Message(), c.error);
    }
    EXPECT_EQ(support::ReadFile(record), c.record);
  }
}

}  // namespace
}  // namespace nimbrel::ui::os
