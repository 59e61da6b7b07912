// The resolver's real deadline, waited out once.
#include <signal.h>
#include <sys/file.h>

#include "tests/kit/shim_rig.hpp"

namespace {

using namespace kit;

using ShimSlow = shimRig;

TEST_F(ShimSlow, HungResolverIsKilledAfterThirtySeconds) {
  std::string bundle = tmp_ + "/bundle";
  fs::create_directories(bundle);
  const std::string config = R"({"annotations":{"se.zorv.config-id":"i"},"process":{}})";
  kit::replaceFile(bundle + "/config.json", config);
  part("zorv-config-resolve", ".sleep", "3600");
  shimOutcome o = shim({"create", "--bundle", bundle, "c1"});
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.err,
            "zorv-oci-shim: cannot resolve this container's configuration: the configuration "
            "lookup did not finish within 30s, most likely because too many containers are "
            "starting at once; retry with 'zorv start'\n");
  EXPECT_EQ(kit::readFile(bundle + "/config.json"), config);
  EXPECT_TRUE(handOvers().empty());
  auto tool = calls("zorv-config-resolve");
  ASSERT_EQ(tool.size(), 1u);
  EXPECT_NE(::kill(static_cast<pid_t>(tool[0].pid), 0), 0) << "the tool outlived the shim";
  for (const auto& e : fs::directory_iterator("/run/zorv-sdk/resolver-slots")) {
    common::uniqueFd fd(::open(e.path().c_str(), O_RDWR | O_CLOEXEC));
    EXPECT_EQ(::flock(fd.get(), LOCK_EX | LOCK_NB), 0) << e.path() << " still held";
  }
}

// A tool that answers and exits while something it started keeps its output open: after the
// real 30-second wait the user hears what happened, not that containers start too fast.
TEST_F(ShimSlow, OutputHeldOpenAfterTheToolExitedIsNamedAsSuch) {
  std::string bundle = tmp_ + "/bundle";
  fs::create_directories(bundle);
  const std::string config = R"({"annotations":{"se.zorv.config-id":"i"},"process":{}})";
  kit::replaceFile(bundle + "/config.json", config);
  const std::string pidFile = tmp_ + "/left-behind";
  kit::writeStub(kResolve, "echo '{}'; sleep 100 & echo $! > " + pidFile + "\n");
  shimOutcome o = shim({"create", "--bundle", bundle, "c1"});
  if (fs::exists(pidFile)) ::kill(std::stoi(kit::readFile(pidFile)), SIGKILL);
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.err,
            "zorv-oci-shim: cannot resolve this container's configuration: the configuration "
            "tool exited, but its output stayed open after it (a process it left behind holds "
            "it); run 'zorv config' on the host to see why\n");
  EXPECT_EQ(kit::readFile(bundle + "/config.json"), config);
  EXPECT_TRUE(handOvers().empty());
}

}  // namespace
