// Starting the real gate for black-box tests, activated or direct, and reading its log.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <condition_variable>
#include <mutex>
#include <stdexcept>

#include <fmt/format.h>

#include "tests/kit/io.hpp"
#include "tests/kit/gate_process.hpp"

extern char** environ;

namespace kit {

struct gateProcess::logCapture {
  mutable std::mutex mu;
  mutable std::condition_variable changed;
  std::string text;
  bool eof = false;
  std::atomic<bool> stop{false};
  int fd = -1;
};

namespace {

using steadyClock = std::chrono::steady_clock;

void makeRuntimeDirectory() {
  if (::mkdir(std::string(kRuntimeDir).c_str(), 0755) != 0 && errno != EEXIST)
    throw std::runtime_error(fmt::format("testkit: mkdir {}: {}", kRuntimeDir, std::strerror(errno)));
}

// Activation variables of ours must never reach a gate: it would take them for its own.
const std::vector<std::string> kActivationVars = {"LISTEN_PID=", "LISTEN_FDS=", "LISTEN_FDNAMES="};

void readerLoop(gateProcess::logCapture* log) {
  char buf[4096];
  while (!log->stop) {
    pollfd p{log->fd, POLLIN, 0};
    int r = ::poll(&p, 1, 50);
    if (r <= 0) continue;
    ssize_t n = ::read(log->fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    std::lock_guard lock(log->mu);
    if (n <= 0) {
      log->eof = true;
      log->changed.notify_all();
      return;
    }
    log->text.append(buf, static_cast<std::size_t>(n));
    log->changed.notify_all();
  }
}

}  // namespace

gateProcess::gateProcess(gateProcess&& o) noexcept
    : pid_(std::exchange(o.pid_, -1)),
      reaped_(std::exchange(o.reaped_, true)),
      status_(o.status_),
      socketPath_(std::move(o.socketPath_)),
      log_(std::move(o.log_)),
      reader_(std::move(o.reader_)) {}

gateProcess::~gateProcess() {
  kill();
  if (log_) {
    log_->stop = true;
    if (reader_.joinable()) reader_.join();
    if (log_->fd >= 0) ::close(log_->fd);
  }
}

gateProcess gateProcess::activated(std::string socketPath, bool makeRuntimeDir) {
  std::string tmp = testTmp();
  if (socketPath.empty()) socketPath = tmp + "/gate.sock";
  if (makeRuntimeDir) makeRuntimeDirectory();
  std::string activate = socketActivateBinary();
  std::string gate = gateBinary();

  int pipefd[2];
  if (::pipe2(pipefd, O_CLOEXEC) != 0) throw std::runtime_error("testkit: pipe");
  common::uniqueFd readEnd(pipefd[0]), writeEnd(pipefd[1]);
  common::uniqueFd devnull(openForChild("/dev/null", O_RDONLY));
  launchSpec spec;
  spec.argv = {activate, "-l", socketPath, gate};
  spec.dropEnv = kActivationVars;
  spec.fds = {{0, devnull.get()}, {1, writeEnd.get()}, {2, writeEnd.get()}};
  spec.closeFrom = 3;
  child proc = launch(spec);

  gateProcess g;
  g.pid_ = proc.release();
  g.socketPath_ = socketPath;
  g.log_ = std::make_shared<logCapture>();
  g.log_->fd = readEnd.release();
  g.reader_ = std::thread(readerLoop, g.log_.get());
  if (!g.waitForLog("Listening on", 10s))
    throw std::runtime_error("testkit: systemd-socket-activate did not listen: " + g.stderrText());
  ::chmod(socketPath.c_str(), 0777);
  return g;
}

gateProcess gateProcess::direct(const directLaunch& launch, bool makeRuntimeDir) {
  requireIsolation();
  if (makeRuntimeDir) makeRuntimeDirectory();
  std::string gate = gateBinary();

  launchSpec spec;
  spec.argv = {gate};
  spec.dropEnv = kActivationVars;
  if (launch.listenFds) spec.addEnv.push_back("LISTEN_FDS=" + *launch.listenFds);
  if (launch.listenFdNames) spec.addEnv.push_back("LISTEN_FDNAMES=" + *launch.listenFdNames);
  // "{pid}" is the gate's own pid, which only the child knows before exec.
  if (launch.listenPid) spec.pidEnv = "LISTEN_PID=" + *launch.listenPid;

  int pipefd[2];
  if (::pipe2(pipefd, O_CLOEXEC) != 0) throw std::runtime_error("testkit: pipe");
  common::uniqueFd readEnd(pipefd[0]), writeEnd(pipefd[1]);
  common::uniqueFd devnull(openForChild("/dev/null", O_RDONLY));
  spec.fds = {{0, devnull.get()}, {1, writeEnd.get()}, {2, writeEnd.get()}, {3, launch.fd3 >= 0 ? launch.fd3 : -1}};
  spec.closeFrom = 4;
  child proc = kit::launch(spec);

  gateProcess g;
  g.pid_ = proc.release();
  g.log_ = std::make_shared<logCapture>();
  g.log_->fd = readEnd.release();
  g.reader_ = std::thread(readerLoop, g.log_.get());
  return g;
}

void gateProcess::activate(millis timeout) {
  {
    common::uniqueFd c = connectUnix(socketPath_);
    if (!c) throw std::runtime_error(fmt::format("testkit: connect {}: {}", socketPath_, std::strerror(errno)));
  }
  auto deadline = steadyClock::now() + timeout;
  struct stat st;
  while (::stat(std::string(kInternalSocket).c_str(), &st) != 0) {
    if (steadyClock::now() > deadline || !running())
      throw std::runtime_error("testkit: the gate did not open its internal leg: " + stderrText());
    std::this_thread::sleep_for(10ms);
  }
  waitForLog("no identity attested", std::chrono::duration_cast<millis>(deadline - steadyClock::now()));
}

pid_t gateProcess::triggerPid() const { return ::getpid(); }

bool gateProcess::waitForLog(std::string_view substring, millis timeout) const {
  std::unique_lock lock(log_->mu);
  return log_->changed.wait_for(lock, timeout, [&] {
    return log_->text.find(substring) != std::string::npos || log_->eof;
  }) && log_->text.find(substring) != std::string::npos;
}

std::string gateProcess::stderrText() const {
  std::lock_guard lock(log_->mu);
  return log_->text;
}

std::vector<std::string> gateProcess::logLines() const {
  std::string text = stderrText();
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (;;) {
    auto nl = text.find('\n', start);
    if (nl == std::string::npos) break;
    lines.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  if (start < text.size()) lines.push_back(text.substr(start));
  return lines;
}

std::vector<std::string> gateProcess::gateLines() const {
  std::vector<std::string> out;
  for (auto& l : logLines())
    if (l.starts_with(kLogPrefix)) out.push_back(l.substr(kLogPrefix.size()));
  return out;
}

std::optional<int> gateProcess::waitExit(millis timeout) {
  if (reaped_) return status_;
  auto deadline = steadyClock::now() + timeout;
  for (;;) {
    if (auto r = waitFor(pid_, 0ms)) {
      int st = *r;
      reaped_ = true;
      status_ = st;
      // Let the reader drain what the process wrote before it ended.
      std::unique_lock lock(log_->mu);
      log_->changed.wait_for(lock, 2s, [&] { return log_->eof; });
      return st;
    }
    if (steadyClock::now() > deadline) return std::nullopt;
    std::this_thread::sleep_for(5ms);
  }
}

bool gateProcess::running() { return !waitExit(0ms).has_value(); }

void gateProcess::pause() {
  if (reaped_) return;
  ::kill(pid_, SIGSTOP);
  // The signal takes effect on each thread at its next trip through the kernel: wait until
  // every thread shows as stopped, or a connection made now could still be served at once.
  for (int tries = 0; tries < 2000; ++tries) {
    bool allStopped = true;
    std::error_code ec;
    for (const auto& t : std::filesystem::directory_iterator(fmt::format("/proc/{}/task", pid_), ec)) {
      std::string stat = readFile(t.path().string() + "/stat");
      auto close = stat.rfind(')');
      char state = close != std::string::npos && close + 2 < stat.size() ? stat[close + 2] : '?';
      if (state != 'T' && state != 't') allStopped = false;
    }
    if (allStopped && !ec) return;
    std::this_thread::sleep_for(1ms);
  }
  throw std::runtime_error("testkit: the gate did not stop");
}

void gateProcess::resume() {
  if (!reaped_) ::kill(pid_, SIGCONT);
}

void gateProcess::kill() {
  if (pid_ < 0 || reaped_) return;
  status_ = killAndReap(pid_, SIGKILL);
  reaped_ = true;
}

}  // namespace kit
