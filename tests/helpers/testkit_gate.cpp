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
#include <stdexcept>

#include <fmt/format.h>

#include "tests/helpers/testkit.hpp"

extern char** environ;

namespace testkit {

struct GateProcess::Log {
  mutable std::mutex mu;
  mutable std::condition_variable changed;
  std::string text;
  bool eof = false;
  std::atomic<bool> stop{false};
  int fd = -1;
};

namespace {

using Clock = std::chrono::steady_clock;

void makeRuntimeDirectory() {
  if (::mkdir(std::string(kRuntimeDir).c_str(), 0755) != 0 && errno != EEXIST)
    throw std::runtime_error(fmt::format("testkit: mkdir {}: {}", kRuntimeDir, std::strerror(errno)));
}

// The environment of this process without any activation variable, plus `extra`.
std::vector<std::string> childEnvironment(const std::vector<std::string>& extra) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string_view v(*e);
    if (v.starts_with("LISTEN_PID=") || v.starts_with("LISTEN_FDS=") ||
        v.starts_with("LISTEN_FDNAMES="))
      continue;
    env.emplace_back(v);
  }
  env.insert(env.end(), extra.begin(), extra.end());
  return env;
}

std::vector<char*> pointers(std::vector<std::string>& v) {
  std::vector<char*> p;
  for (auto& s : v) p.push_back(s.data());
  p.push_back(nullptr);
  return p;
}

void readerLoop(GateProcess::Log* log) {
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

// Formats a decimal without allocating: the forked child of a threaded process may not.
char* formatPid(char* out, pid_t pid) {
  char digits[16];
  int n = 0;
  do {
    digits[n++] = static_cast<char>('0' + pid % 10);
    pid /= 10;
  } while (pid > 0);
  while (n > 0) *out++ = digits[--n];
  return out;
}
}  // namespace

GateProcess::GateProcess(GateProcess&& o) noexcept
    : pid_(std::exchange(o.pid_, -1)),
      reaped_(std::exchange(o.reaped_, true)),
      status_(o.status_),
      socketPath_(std::move(o.socketPath_)),
      log_(std::move(o.log_)),
      reader_(std::move(o.reader_)) {}

GateProcess::~GateProcess() {
  kill();
  if (log_) {
    log_->stop = true;
    if (reader_.joinable()) reader_.join();
    if (log_->fd >= 0) ::close(log_->fd);
  }
}

GateProcess GateProcess::activated(std::string socketPath, bool makeRuntimeDir) {
  std::string tmp = testTmp();
  if (socketPath.empty()) socketPath = tmp + "/gate.sock";
  if (makeRuntimeDir) makeRuntimeDirectory();
  std::string activate = socketActivateBinary();
  std::string gate = gateBinary();

  std::vector<std::string> args = {activate, "-l", socketPath, gate};
  std::vector<std::string> env = childEnvironment({});
  auto argv = pointers(args);
  auto envp = pointers(env);

  int pipefd[2];
  if (::pipe2(pipefd, O_CLOEXEC) != 0) throw std::runtime_error("testkit: pipe");
  pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("testkit: fork");
  if (pid == 0) {
    int devnull = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ::dup2(devnull, 0);
    ::dup2(pipefd[1], 1);
    ::dup2(pipefd[1], 2);
    ::close_range(3, ~0U, 0);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(pipefd[1]);

  GateProcess g;
  g.pid_ = pid;
  g.socketPath_ = socketPath;
  g.log_ = std::make_shared<Log>();
  g.log_->fd = pipefd[0];
  g.reader_ = std::thread(readerLoop, g.log_.get());
  if (!g.waitForLog("Listening on", 10s))
    throw std::runtime_error("testkit: systemd-socket-activate did not listen: " + g.stderrText());
  ::chmod(socketPath.c_str(), 0777);
  return g;
}

GateProcess GateProcess::direct(const DirectLaunch& launch, bool makeRuntimeDir) {
  requireIsolation();
  if (makeRuntimeDir) makeRuntimeDirectory();
  std::string gate = gateBinary();

  std::vector<std::string> extra;
  if (launch.listenFds) extra.push_back("LISTEN_FDS=" + *launch.listenFds);
  if (launch.listenFdNames) extra.push_back("LISTEN_FDNAMES=" + *launch.listenFdNames);
  std::vector<std::string> env = childEnvironment(extra);
  std::string pidPrefix, pidSuffix;
  bool hasPid = launch.listenPid.has_value();
  bool pidTemplate = false;
  if (hasPid) {
    auto at = launch.listenPid->find("{pid}");
    pidTemplate = at != std::string::npos;
    pidPrefix = "LISTEN_PID=" + launch.listenPid->substr(0, at);
    if (pidTemplate) pidSuffix = launch.listenPid->substr(at + 5);
  }
  // Room for the pid, filled in by the child, which alone knows it before exec.
  std::vector<char> pidVar(pidPrefix.size() + pidSuffix.size() + 24, '\0');
  std::vector<std::string> args = {gate};
  auto argv = pointers(args);
  auto envp = pointers(env);
  if (hasPid) envp.insert(envp.end() - 1, pidVar.data());

  int pipefd[2];
  if (::pipe2(pipefd, O_CLOEXEC) != 0) throw std::runtime_error("testkit: pipe");
  pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("testkit: fork");
  if (pid == 0) {
    if (hasPid) {
      char* p = pidVar.data();
      std::memcpy(p, pidPrefix.data(), pidPrefix.size());
      p += pidPrefix.size();
      if (pidTemplate) p = formatPid(p, ::getpid());
      std::memcpy(p, pidSuffix.data(), pidSuffix.size());
      p[pidSuffix.size()] = '\0';
    }
    int devnull = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ::dup2(devnull, 0);
    ::dup2(pipefd[1], 1);
    ::dup2(pipefd[1], 2);
    if (launch.fd3 == 3) {
      ::fcntl(3, F_SETFD, 0);
    } else if (launch.fd3 >= 0) {
      ::dup2(launch.fd3, 3);
    } else {
      ::close(3);
    }
    ::close_range(4, ~0U, 0);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(pipefd[1]);

  GateProcess g;
  g.pid_ = pid;
  g.log_ = std::make_shared<Log>();
  g.log_->fd = pipefd[0];
  g.reader_ = std::thread(readerLoop, g.log_.get());
  return g;
}

void GateProcess::activate(Millis timeout) {
  {
    common::UniqueFd c = connectUnix(socketPath_);
    if (!c) throw std::runtime_error(fmt::format("testkit: connect {}: {}", socketPath_, std::strerror(errno)));
  }
  auto deadline = Clock::now() + timeout;
  struct stat st;
  while (::stat(std::string(kInternalSocket).c_str(), &st) != 0) {
    if (Clock::now() > deadline || !running())
      throw std::runtime_error("testkit: the gate did not open its internal leg: " + stderrText());
    std::this_thread::sleep_for(10ms);
  }
  waitForLog("no identity attested", std::chrono::duration_cast<Millis>(deadline - Clock::now()));
}

pid_t GateProcess::triggerPid() const { return ::getpid(); }

bool GateProcess::waitForLog(std::string_view substring, Millis timeout) const {
  std::unique_lock lock(log_->mu);
  return log_->changed.wait_for(lock, timeout, [&] {
    return log_->text.find(substring) != std::string::npos || log_->eof;
  }) && log_->text.find(substring) != std::string::npos;
}

std::string GateProcess::stderrText() const {
  std::lock_guard lock(log_->mu);
  return log_->text;
}

std::vector<std::string> GateProcess::logLines() const {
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

std::vector<std::string> GateProcess::gateLines() const {
  std::vector<std::string> out;
  for (auto& l : logLines())
    if (l.starts_with(kLogPrefix)) out.push_back(l.substr(kLogPrefix.size()));
  return out;
}

std::optional<int> GateProcess::waitExit(Millis timeout) {
  if (reaped_) return status_;
  auto deadline = Clock::now() + timeout;
  for (;;) {
    int st;
    pid_t r = ::waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      reaped_ = true;
      status_ = st;
      // Let the reader drain what the process wrote before it ended.
      std::unique_lock lock(log_->mu);
      log_->changed.wait_for(lock, 2s, [&] { return log_->eof; });
      return st;
    }
    if (Clock::now() > deadline) return std::nullopt;
    std::this_thread::sleep_for(5ms);
  }
}

bool GateProcess::running() { return !waitExit(0ms).has_value(); }

void GateProcess::pause() {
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

void GateProcess::resume() {
  if (!reaped_) ::kill(pid_, SIGCONT);
}

void GateProcess::kill() {
  if (pid_ < 0 || reaped_) return;
  ::kill(pid_, SIGKILL);
  int st;
  while (::waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
  }
  reaped_ = true;
  status_ = st;
}

}  // namespace testkit
