// Tests of the shim's helper-program runs.
#include "shim/child.hpp"

#include <csignal>

#include <gtest/gtest.h>

namespace {

// A parent may start the shim with SIGCHLD ignored; the tool's exit status must still count,
// and the disposition handed on to runc stays the one the shim was given.
TEST(RunProgram, ExitStatusCountsWhenSigchldIsIgnored) {
  struct sigaction ignore {}, before {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  ASSERT_EQ(::sigaction(SIGCHLD, &ignore, &before), 0);

  shim::programResult failed = shim::runProgram("/bin/sh", {"/bin/sh", "-c", "exit 3"}, {});
  shim::programResult ok = shim::runProgram("/bin/sh", {"/bin/sh", "-c", "echo out"}, {});

  struct sigaction after {};
  ::sigaction(SIGCHLD, &before, &after);
  EXPECT_EQ(after.sa_handler, SIG_IGN);
  ASSERT_TRUE(failed.error.has_value());
  EXPECT_EQ(failed.error->text, "exit status 3");
  EXPECT_FALSE(ok.error.has_value());
  EXPECT_EQ(ok.out, "out\n");
}

}  // namespace
