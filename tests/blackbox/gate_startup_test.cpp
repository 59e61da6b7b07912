// Start-up of the real gate binary: activation, its refusals, the internal leg.
#include <gtest/gtest.h>

#include "tests/helpers/testkit.hpp"

using namespace testkit;

namespace {

TEST(GateStartup, WithoutActivationExitsWithOneLine) {
  DirectLaunch none;
  none.listenPid.reset();
  none.listenFds.reset();
  none.listenFdNames.reset();
  GateProcess gate = GateProcess::direct(none);
  auto status = gate.waitExit();
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 1) << *status;
  EXPECT_EQ(gate.stderrText(),
            "zorv-config-gate: no listening socket (run via zorv-config-gate.socket): "
            "LISTEN_PID=\"\" is not this process\n");
}

}  // namespace

namespace {

TEST(GateStartup, ActivatedGateRefusesAHostPeer) {
  GateProcess gate = GateProcess::activated();
  gate.activate();
  std::string want = "no identity attested (refused): peer pid " + std::to_string(gate.triggerPid()) +
                     " uid 0 is not a container process; host tools invoke the CLI directly";
  EXPECT_TRUE(gate.waitForLog(want)) << gate.stderrText();
  EXPECT_TRUE(gate.running());
}

}  // namespace
