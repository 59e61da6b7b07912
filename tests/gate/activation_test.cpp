// Tests of taking over the activated listener, hostile inheritances included.
#include "gate/activation.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "tests/kit/io.hpp"

namespace {

class Activation : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/zorv-activation.XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    ::setenv("LISTEN_PID", std::to_string(::getpid()).c_str(), 1);
    ::setenv("LISTEN_FDS", "1", 1);
    ::setenv("LISTEN_FDNAMES", "zorv-config-gate.socket", 1);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // A descriptor as socket activation passes it: inherited, so not close-on-exec.
  int passed(common::uniqueFd fd) {
    ::fcntl(fd.get(), F_SETFD, 0);
    return fd.release();
  }
  static bool isOpen(int fd) { return ::fcntl(fd, F_GETFD) != -1; }
  static bool activationEnvGone() {
    return !::getenv("LISTEN_PID") && !::getenv("LISTEN_FDS") && !::getenv("LISTEN_FDNAMES");
  }

  std::string dir_;
};

TEST_F(Activation, TakesOverAUnixListener) {
  int fd = passed(kit::listenUnix(dir_ + "/gate.sock"));
  auto l = gate::activationListener(fd);
  ASSERT_TRUE(l) << l.error();
  EXPECT_TRUE(activationEnvGone());
  EXPECT_FALSE(isOpen(fd)) << "the inherited descriptor is closed";
  EXPECT_EQ(::fcntl(l->get(), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
  common::uniqueFd client = kit::connectUnix(dir_ + "/gate.sock");
  ASSERT_TRUE(client);
  common::uniqueFd served(::accept4(l->get(), nullptr, nullptr, SOCK_CLOEXEC));
  EXPECT_TRUE(served);
}

// The variables are checked before they are removed, and removed before the descriptor is
// looked at; the family is judged only after the inherited descriptor was closed.
TEST_F(Activation, StepsInTheirOrder) {
  ::setenv("LISTEN_FDS", "2", 1);
  int fd = passed(kit::listenUnix(dir_ + "/a.sock"));
  EXPECT_EQ(gate::activationListener(fd).error(), "LISTEN_FDS=\"2\", want exactly one listening socket");
  EXPECT_EQ(std::string(::getenv("LISTEN_FDS")), "2");
  EXPECT_TRUE(isOpen(fd));
  ::close(fd);

  ::setenv("LISTEN_FDS", "1", 1);
  int tcp = passed(kit::listenTcpLoopback());
  EXPECT_EQ(gate::activationListener(tcp).error(), "the activated socket is not a unix socket");
  EXPECT_TRUE(activationEnvGone());
  EXPECT_FALSE(isOpen(tcp));
}

TEST_F(Activation, RefusesWhatCannotListen) {
  int dgram = ::socket(AF_UNIX, SOCK_DGRAM, 0);
  EXPECT_EQ(gate::activationListener(dgram).error(),
            "the activated descriptor is not a listening socket: protocol wrong type for socket");
  ::close(dgram);
  // A stream socket that does not listen would fail every accept.
  ::setenv("LISTEN_PID", std::to_string(::getpid()).c_str(), 1);
  ::setenv("LISTEN_FDS", "1", 1);
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  EXPECT_EQ(gate::activationListener(fds[0]).error(),
            "the activated descriptor is not a listening socket: invalid argument");
  EXPECT_TRUE(isOpen(fds[0])) << "a refused descriptor is left as it was";
  ::close(fds[0]);
  ::close(fds[1]);
}

}  // namespace
