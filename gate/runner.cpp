// GCC 12 at -O3 reports null dereferences inside Asio's inlined scheduler code that cannot
// happen.
#pragma GCC diagnostic ignored "-Wnull-dereference"
#include "gate/runner.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/readable_pipe.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/writable_pipe.hpp>
#include <boost/asio/write.hpp>

#include "common/fd.hpp"
#include "common/json.hpp"
#include "common/os_error.hpp"
#include "gate/log.hpp"

extern char** environ;

namespace gate {

namespace asio = boost::asio;
using common::UniqueFd;

asyncSemaphore& toolSemaphore() {
  static asyncSemaphore semaphore(24);
  return semaphore;
}

namespace {

constexpr std::string_view kSchemaDir = "/opt/zorv-sdk/schema/modules";

// Writing a tool's input must not kill the gate when the tool stops reading early.
void ignoreSigpipe() {
  static std::once_flag once;
  std::call_once(once, [] { ::signal(SIGPIPE, SIG_IGN); });
}

struct spawnedChild {
  pid_t pid = -1;
  UniqueFd pidfd, in, out, err;
};

// Starts the child with only 0, 1 and 2 open; returns the errno of a failed start.
int spawnChild(const std::string& path, const std::vector<std::string>& args, bool withInput,
               spawnedChild& child) {
  int inPipe[2] = {-1, -1}, outPipe[2] = {-1, -1}, errPipe[2] = {-1, -1};
  if (withInput && ::pipe2(inPipe, O_CLOEXEC) != 0) return errno;
  UniqueFd inR(inPipe[0]), inW(inPipe[1]);
  if (::pipe2(outPipe, O_CLOEXEC) != 0) return errno;
  UniqueFd outR(outPipe[0]), outW(outPipe[1]);
  if (::pipe2(errPipe, O_CLOEXEC) != 0) return errno;
  UniqueFd errR(errPipe[0]), errW(errPipe[1]);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (withInput)
    posix_spawn_file_actions_adddup2(&fa, inR.get(), 0);
  else
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, outW.get(), 1);
  posix_spawn_file_actions_adddup2(&fa, errW.get(), 2);
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);

  // The gate ignores SIGPIPE for itself; its tools get the ordinary disposition and mask.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, pipe;
  sigemptyset(&none);
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &pipe);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<char*> argv;
  argv.reserve(args.size() + 2);
  argv.push_back(const_cast<char*>(path.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, path.c_str(), &fa, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return rc;

  int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (pidfd < 0) {
    int e = errno;
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    return e;
  }
  child.pid = pid;
  child.pidfd.reset(pidfd);
  child.in = std::move(inW);
  child.out = std::move(outR);
  child.err = std::move(errR);
  return 0;
}

// One child's descriptors, shared by the run and its completion handlers. Everything runs on
// the caller's strand (the stream's), so the state needs no locks. The run sleeps on `signal`,
// which every event it waits for notifies: the child's exit, an output pipe's end, and the
// `wake` timer, which carries the current limit and which the stream's token cancels.
struct childRun : std::enable_shared_from_this<childRun> {
  explicit childRun(const asio::any_io_executor& ex)
      : pidfd(ex), in(ex), out(ex), err(ex),
        wake(std::make_shared<asio::steady_timer>(ex, steadyClock::time_point::max())) {}

  asio::posix::stream_descriptor pidfd;
  asio::writable_pipe in;
  asio::readable_pipe out, err;
  wakeTimer wake;
  strandSignal signal;
  std::uint64_t armed = 0;  // generation of the pending wait on `wake`, 0 when none
  std::uint64_t generation = 0;
  bool exited = false;
  siginfo_t status{};
  int openPipes = 2;
  std::string output;
  char outChunk[16384];
  char errChunk[4096];

  // Ends the run's own waits; only the exit handler may outlive it, until the child is reaped.
  void finish() {
    boost::system::error_code ignored;
    if (in.is_open()) in.close(ignored);
    if (out.is_open()) out.close(ignored);
    if (err.is_open()) err.close(ignored);
    wake->cancel();
  }

  void arm(steadyClock::time_point until) {
    if (armed != 0 && wake->expiry() == until) return;
    wake->expires_at(until);
    armed = ++generation;
    wake->async_wait([self = shared_from_this(), g = armed](const boost::system::error_code&) {
      if (self->armed == g) self->armed = 0;
      self->signal.notify();
    });
  }

  // Sleeps until `done()` holds or `until` passes; false when the time ran out first.
  template <typename Done>
  asio::awaitable<bool> sleepUntil(steadyClock::time_point until, Done done) {
    while (!done()) {
      if (steadyClock::now() >= until) co_return false;
      arm(until);
      co_await signal.wait(asio::use_awaitable);
    }
    co_return true;
  }
};

void drain(const std::shared_ptr<childRun>& run, bool keep) {
  asio::readable_pipe& p = keep ? run->out : run->err;
  char* chunk = keep ? run->outChunk : run->errChunk;
  std::size_t size = keep ? sizeof run->outChunk : sizeof run->errChunk;
  p.async_read_some(asio::buffer(chunk, size),
                    [run, keep, chunk](const boost::system::error_code& ec, std::size_t n) {
                      if (keep) run->output.append(chunk, n);
                      if (!ec) return drain(run, keep);
                      --run->openPipes;
                      run->signal.notify();
                    });
}

void feed(const std::shared_ptr<childRun>& run, std::string_view input) {
  asio::async_write(run->in, asio::buffer(input),
                    [run](const boost::system::error_code&, std::size_t) {
                      boost::system::error_code ignored;
                      if (run->in.is_open()) run->in.close(ignored);
                    });
}

// Reaps the child as soon as it ends, whether or not the run still waits for it.
void awaitExit(const std::shared_ptr<childRun>& run) {
  run->pidfd.async_wait(
      asio::posix::descriptor_base::wait_read, [run](const boost::system::error_code& ec) {
        if (!ec) {
          // The reactor keeps the pidfd non-blocking, and a pidfd turns readable a moment
          // before its process can be reaped: then waitid says EAGAIN, and we wait again.
          int rc = ::waitid(P_PIDFD, static_cast<id_t>(run->pidfd.native_handle()),
                            &run->status, WEXITED);
          if (rc != 0 && (errno == EAGAIN || errno == EINTR)) return awaitExit(run);
        }
        run->exited = true;
        run->signal.notify();
      });
}

void killChild(childRun& run) {
  ::syscall(SYS_pidfd_send_signal, run.pidfd.native_handle(), SIGKILL, nullptr, 0);
}

runError tokenEnd(const boost::system::error_code& ec) {
  if (ec == asio::error::timed_out) return {runEnd::deadline, 0, "tool deadline passed"};
  return {runEnd::cancelled, 0, "cancelled"};
}

struct permitHold {
  asyncSemaphore& sem;
  ~permitHold() { sem.release(); }
};

struct subscription {
  cancelToken& token;
  const wakeTimer& timer;
  ~subscription() { token.unsubscribe(timer); }
};

asio::awaitable<runResult> runChild(cancelToken& token, const std::string& path,
                                    const std::vector<std::string>& args,
                                    const std::optional<std::string>& input,
                                    const runnerLimits& limits) {
  const auto timeout = limits.toolTimeout;
  const auto deadline = steadyClock::now() + timeout;
  asyncSemaphore& sem = limits.permits ? *limits.permits : toolSemaphore();
  if (auto ec = co_await sem.acquire(token, deadline)) co_return runResult{{}, tokenEnd(ec)};
  permitHold hold{sem};

  spawnedChild child;
  if (int e = spawnChild(path, args, input.has_value(), child))
    co_return runResult{{}, {runEnd::notStarted, e, common::startError(path, e)}};

  auto run = std::make_shared<childRun>(co_await asio::this_coro::executor);
  run->pidfd.assign(child.pidfd.release());
  run->out.assign(child.out.release());
  run->err.assign(child.err.release());
  awaitExit(run);
  drain(run, true);
  drain(run, false);
  if (input) {
    run->in.assign(child.in.release());
    feed(run, *input);
  }

  runError killedBy;
  auto waitFrom = steadyClock::now();
  {
    subscription sub{token, run->wake};
    token.subscribe(run->wake);
    bool ended = co_await run->sleepUntil(deadline, [&] { return run->exited || token.gone(); });
    if (!run->exited) {
      killedBy = tokenEnd(ended ? asio::error::operation_aborted : asio::error::timed_out);
    }
  }
  if (killedBy) {
    killChild(*run);
    waitFrom = steadyClock::now();
    if (!co_await run->sleepUntil(waitFrom + timeout, [&] { return run->exited; })) {
      // The child is reaped by its exit handler whenever it goes.
      killChild(*run);
      run->finish();
      co_return runResult{std::move(run->output), killedBy};
    }
  } else {
    waitFrom = steadyClock::now();
  }

  // A descendant may still hold the output open; wait for it, but only so long.
  bool held = !co_await run->sleepUntil(waitFrom + timeout, [&] { return run->openPipes == 0; });
  run->finish();
  std::string output = held ? run->output : std::move(run->output);

  if (killedBy) co_return runResult{std::move(output), killedBy};
  const siginfo_t& info = run->status;
  runError error;
  if (info.si_code == CLD_EXITED) {
    if (info.si_status != 0)
      error = {runEnd::exited, info.si_status, fmt::format("exit status {}", info.si_status)};
    else if (held)
      error = {runEnd::pipesHeld, 0, "output pipes held open after the exit"};
  } else {
    error = {runEnd::signaled, info.si_status,
             "signal: " + common::signalText(info.si_status) +
                 (info.si_code == CLD_DUMPED ? " (core dumped)" : "")};
  }
  co_return runResult{std::move(output), std::move(error)};
}

}  // namespace

asio::awaitable<runResult> runCLI(cancelToken& token, const std::string& path,
                                  const std::vector<std::string>& args,
                                  const std::optional<std::string>& input,
                                  const runnerLimits& limits) {
  ignoreSigpipe();
  co_return co_await runChild(token, path, args, input, limits);
}

bool exitedWith(const runError& error, int status) {
  return error.end == runEnd::exited && error.status == status;
}

std::string_view readClass(const runError& error) {
  return exitedWith(error, 6) ? "refused" : "failed";
}

std::string_view writeClass(const runError& error) {
  return exitedWith(error, 1) ? "refused" : "failed";
}

std::string_view failedWord(std::string_view runClass) {
  return runClass == "refused" ? "refused" : "error";
}

asio::awaitable<streamReply> answerGet(answerContext stream, const streamRequest& request) {
  std::vector<std::string> args{"--schema-dir", std::string(kSchemaDir), "--fields-stdin",
                                stream.identity};
  runResult r = co_await runCLI(stream.ctx, stream.limits.resolveTool, args, request.fields,
                                stream.limits);
  if (!r.error) co_return streamReply{"get", request.id, std::move(r.output), {}};
  std::string word(failedWord(readClass(r.error)));
  if (!stream.gone()) logf("identity={} get {}", common::json::quote(stream.identity), word);
  co_return streamReply{"get", request.id, {}, std::move(word)};
}

asio::awaitable<streamReply> answerSet(answerContext stream, const streamRequest& request) {
  std::vector<std::string> args{"--identity", stream.identity, "--stdin-json", "--schema-dir",
                                std::string(kSchemaDir)};
  runResult r =
      co_await runCLI(stream.ctx, stream.limits.setTool, args, request.fields, stream.limits);
  if (!r.error) co_return streamReply{"set", request.id, {}, {}};
  std::string word(failedWord(writeClass(r.error)));
  if (!stream.gone()) logf("identity={} set {}", common::json::quote(stream.identity), word);
  co_return streamReply{"set", request.id, {}, std::move(word)};
}

}  // namespace gate
