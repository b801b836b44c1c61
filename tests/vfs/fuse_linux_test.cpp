#include "vfs/fuse/fuse.h"

#include <gtest/gtest.h>

#include <cerrno>

#include "health/health.h"

namespace nimbrel::vfs::fuse {
namespace {

TEST(FuseErrno, ErrorValuesMapToTheirCodesThroughWrapping) {
  const std::pair<Error, int> cases[] = {
      {Error(ErrNotExist), ENOENT},
      {Error(ErrExist), EEXIST},
      {Error(ErrPermission), EACCES},
      {Error(ErrInvalid), EINVAL},
      {Error(ErrNotDir), ENOTDIR},
      {Error(ErrIsDir), EISDIR},
      {Error(ErrNotEmpty), ENOTEMPTY},
      {Wrap(Error(ErrNotEmpty), "remove"), ENOTEMPTY},
      {Error::Wrapped("drive is offline (offline)", Error(health::ErrOffline)), EIO},
      {Error(kDeadlineExceeded), EIO},
      {Error("graph: 500 internal error"), EIO},
  };
  for (const auto& [err, code] : cases) {
    SCOPED_TRACE(err.Message());
    EXPECT_EQ(Errno(err), code);
  }
}

}  // namespace
}  // namespace nimbrel::vfs::fuse
