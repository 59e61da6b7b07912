// Tests of the platform texts.
#include "common/os_error.hpp"

#include <sys/wait.h>

#include <cerrno>
#include <csignal>

#include <gtest/gtest.h>

TEST(OsError, PlatformTexts) {
  EXPECT_EQ(common::errnoText(ENOENT), "no such file or directory");
  EXPECT_EQ(common::errnoText(EOPNOTSUPP), "operation not supported");
  EXPECT_EQ(common::fileError("open", "/b/config.json", ENOENT),
            "open /b/config.json: no such file or directory");
  EXPECT_EQ(common::renameError("a", "b", EXDEV), "rename a b: invalid cross-device link");
  EXPECT_EQ(common::startError("/usr/bin/x", ENOENT),
            "fork/exec /usr/bin/x: no such file or directory");
  EXPECT_EQ(common::exitText(3 << 8), "exit status 3");
  EXPECT_EQ(common::exitText(SIGKILL), "signal: killed");
  EXPECT_EQ(common::exitText(SIGABRT | 0x80), "signal: aborted (core dumped)");
}
