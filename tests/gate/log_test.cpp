// Tests of the gate's log lines and error words.
#include "gate/log.hpp"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include <boost/asio/error.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/http/error.hpp>
#include <gtest/gtest.h>

namespace {

TEST(ErrKind, OneWordPerCondition) {
  namespace ae = boost::asio::error;
  using boost::system::error_code;
  struct testCase {
    error_code ec;
    std::string_view kind;
  } cases[] = {
      {ae::timed_out, "timeout"},
      {boost::beast::error::timeout, "timeout"},
      {error_code(ETIMEDOUT, boost::system::generic_category()), "timeout"},
      {ae::eof, "EOF"},
      {boost::beast::http::error::end_of_stream, "EOF"},
      {ae::connection_reset, "connection-reset"},
      {ae::broken_pipe, "connection-reset"},
      {error_code(ECONNRESET, boost::system::generic_category()), "connection-reset"},
      {error_code(EPIPE, boost::system::system_category()), "connection-reset"},
      {ae::operation_aborted, "other"},
      {ae::bad_descriptor, "other"},
      {boost::beast::http::error::partial_message, "other"},
  };
  for (const auto& c : cases) EXPECT_EQ(gate::errKind(c.ec), c.kind) << c.ec.message();
}

// What a child wrote to standard error and how it ended.
std::pair<std::string, int> inChild(void (*body)()) {
  int p[2];
  EXPECT_EQ(::pipe2(p, O_CLOEXEC), 0);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(p[1], 2);
    body();
    ::_exit(0);
  }
  ::close(p[1]);
  std::string out;
  char buf[256];
  ssize_t n;
  while ((n = ::read(p[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
  ::close(p[0]);
  int st = 0;
  ::waitpid(pid, &st, 0);
  return {out, st};
}

TEST(logCapture, LinesAndTheFatalEnd) {
  auto [logged, st] = inChild([] { gate::logf("identity={} {}", "\"a\"", 7); });
  EXPECT_EQ(logged, "zorv-config-gate: identity=\"a\" 7\n");
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);

  auto [fatal, fst] = inChild([] {
    gate::fatalf("{}: cannot accept a connection: {}", "gate socket", "too many open files");
    gate::logf("never");
  });
  EXPECT_EQ(fatal, "zorv-config-gate: gate socket: cannot accept a connection: too many open files\n");
  EXPECT_TRUE(WIFEXITED(fst) && WEXITSTATUS(fst) == 1);
}

}  // namespace
