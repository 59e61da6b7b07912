// The test kit's isolation check, files, sockets and bounded waits.
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <fmt/format.h>

#include "tests/kit/io.hpp"

namespace kit {
namespace {

[[noreturn]] void fail(const std::string& what) {
  throw std::runtime_error(what + ": " + std::strerror(errno));
}

}  // namespace

std::vector<mountEntry> mountEntries() {
  std::ifstream in("/proc/self/mountinfo");
  std::vector<mountEntry> out;
  for (std::string line; std::getline(in, line);) {
    std::istringstream f(line);
    std::string id, parent, dev, root;
    mountEntry e;
    f >> id >> parent >> dev >> root >> e.point;
    auto dash = line.find(" - ");
    if (dash == std::string::npos) continue;
    std::istringstream tail(line.substr(dash + 3));
    tail >> e.type >> e.source >> e.options;
    out.push_back(std::move(e));
  }
  return out;
}

std::string cgroupOf(pid_t pid, const std::string& key) {
  std::ifstream cg(pid == 0 ? std::string("/proc/self/cgroup") : fmt::format("/proc/{}/cgroup", pid));
  for (std::string line; std::getline(cg, line);) {
    auto c1 = line.find(':');
    auto c2 = c1 == std::string::npos ? c1 : line.find(':', c1 + 1);
    if (c2 == std::string::npos) continue;
    std::string controllers = line.substr(c1 + 1, c2 - c1 - 1);
    bool names = key.empty() ? controllers.empty()
                             : ("," + controllers + ",").find("," + key + ",") != std::string::npos;
    if (names) return line.substr(c2 + 1);
  }
  return {};
}

bool isolated() {
  bool privateRun = false;
  // The last mount on /run is the one in effect; nsrun names its tmpfs "zorv-run".
  for (const mountEntry& m : mountEntries())
    if (m.point == "/run") privateRun = m.type == "tmpfs" && m.source == "zorv-run";
  return privateRun && std::getenv("ZORV_TEST_TMP") != nullptr;
}

void requireIsolation() {
  if (!isolated())
    throw std::runtime_error(
        "testkit: not inside tests/kit/bin/nsrun; refusing to touch fixed system paths");
}

std::string testTmp() {
  requireIsolation();
  std::string dir = std::getenv("ZORV_TEST_TMP");
  ::chmod(dir.c_str(), 0755);
  return dir;
}

std::string gateBinary() { return ZORV_GATE_BINARY; }

std::string socketActivateBinary() {
  const char* path = std::getenv("PATH");
  std::istringstream dirs(path ? path : "/usr/bin:/bin");
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    std::string p = dir + "/systemd-socket-activate";
    if (::access(p.c_str(), X_OK) == 0) return p;
  }
  for (const char* p : {"/usr/lib/systemd/systemd-socket-activate",
                        "/lib/systemd/systemd-socket-activate"})
    if (::access(p, X_OK) == 0) return p;
  throw std::runtime_error("testkit: systemd-socket-activate not found (Debian package systemd)");
}

std::string containerId(unsigned n) {
  std::uint64_t x = n + 0x9e3779b97f4a7c15ULL;
  std::string id;
  for (int i = 0; i < 4; ++i) {
    x += 0x9e3779b97f4a7c15ULL;
    std::uint64_t z = x;
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    z ^= z >> 31;
    id += fmt::format("{:016x}", z);
  }
  return id;
}

void replaceFile(const std::string& path, std::string_view content, mode_t mode) {
  std::string tmp = path + ".testkit-new";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    if (!out) throw std::runtime_error("testkit: cannot write " + tmp);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
  }
  ::chmod(tmp.c_str(), mode);
  // A rename keeps a running reader of the old file (and a busy executable) undisturbed.
  if (::rename(tmp.c_str(), path.c_str()) != 0)
    throw std::runtime_error(fmt::format("testkit: rename to {}: {}", path, std::strerror(errno)));
}

void writeStub(const std::string& path, std::string_view scriptBody) {
  requireIsolation();
  replaceFile(path, "#!/bin/sh\n" + std::string(scriptBody), 0755);
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

bool writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == ENOTSOCK) n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

namespace {
using steadyClock = std::chrono::steady_clock;

// Waits for readability until the deadline: 1 readable, 0 timeout, -1 error.
int waitReadable(int fd, steadyClock::time_point deadline) {
  for (;;) {
    auto left = std::chrono::duration_cast<millis>(deadline - steadyClock::now()).count();
    if (left < 0) left = 0;
    pollfd p{fd, POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(left));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return -1;
    return r;
  }
}
}  // namespace

readResult readLine(int fd, millis timeout) {
  readResult r;
  auto deadline = steadyClock::now() + timeout;
  for (;;) {
    int w = waitReadable(fd, deadline);
    if (w == 0) {
      r.status = readStatus::timeout;
      return r;
    }
    if (w < 0) {
      r.status = readStatus::error;
      return r;
    }
    char c;
    ssize_t n = ::read(fd, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      r.status = errno == ECONNRESET ? readStatus::eof : readStatus::error;
      return r;
    }
    if (n == 0) {
      r.status = readStatus::eof;
      return r;
    }
    if (c == '\n') {
      r.status = readStatus::line;
      return r;
    }
    r.text.push_back(c);
  }
}

std::optional<std::string> lineReader::next(millis timeout) {
  auto deadline = steadyClock::now() + timeout;
  for (;;) {
    if (auto lf = buf_.find('\n', scanned_); lf != std::string::npos) {
      std::string line = buf_.substr(0, lf);
      buf_.erase(0, lf + 1);
      scanned_ = 0;
      return line;
    }
    scanned_ = buf_.size();
    if (closed_ || waitReadable(fd_, deadline) != 1) return std::nullopt;
    char chunk[1 << 16];
    ssize_t n = ::read(fd_, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      closed_ = true;
      return std::nullopt;
    }
    buf_.append(chunk, static_cast<std::size_t>(n));
  }
}

bool expectClosed(int fd, millis timeout) {
  auto deadline = steadyClock::now() + timeout;
  for (;;) {
    if (waitReadable(fd, deadline) != 1) return false;
    char c;
    ssize_t n = ::read(fd, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n == 0 || (n < 0 && errno == ECONNRESET)) return true;
    return false;
  }
}

namespace {
sockaddr_un unixAddress(const std::string& path, socklen_t& len) {
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  if (path.size() >= sizeof a.sun_path) throw std::runtime_error("testkit: socket path too long");
  std::memcpy(a.sun_path, path.data(), path.size());
  len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + 1);
  return a;
}
}  // namespace

common::uniqueFd connectUnix(const std::string& path) {
  common::uniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return fd;
  socklen_t len;
  sockaddr_un a = unixAddress(path, len);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&a), len) != 0) {
    int e = errno;
    fd.reset();
    errno = e;
  }
  return fd;
}

common::uniqueFd listenUnix(const std::string& path, bool cloexec) {
  ::unlink(path.c_str());
  common::uniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | (cloexec ? SOCK_CLOEXEC : 0), 0));
  socklen_t len;
  sockaddr_un a = unixAddress(path, len);
  if (!fd || ::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), len) != 0 ||
      ::listen(fd.get(), SOMAXCONN) != 0)
    throw std::runtime_error(fmt::format("testkit: listen on {}: {}", path, std::strerror(errno)));
  return fd;
}

common::uniqueFd listenTcpLoopback(bool cloexec) {
  common::uniqueFd fd(::socket(AF_INET, SOCK_STREAM | (cloexec ? SOCK_CLOEXEC : 0), 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (!fd || ::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::listen(fd.get(), 16) != 0)
    throw std::runtime_error(fmt::format("testkit: tcp listen: {}", std::strerror(errno)));
  return fd;
}

std::vector<fdInfo> openFds(pid_t pid) {
  std::vector<fdInfo> fds;
  std::string dir = fmt::format("/proc/{}/fd", pid);
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
    fdInfo info;
    info.fd = std::atoi(e.path().filename().c_str());
    std::error_code lec;
    info.target = std::filesystem::read_symlink(e.path(), lec).string();
    std::ifstream fdinfo(fmt::format("/proc/{}/fdinfo/{}", pid, info.fd));
    // A descriptor closed between the listing and these reads is no longer open.
    if (lec || !fdinfo) continue;
    std::string key, value;
    while (fdinfo >> key >> value) {
      if (key == "flags:") {
        info.cloexec = (std::strtoul(value.c_str(), nullptr, 8) & O_CLOEXEC) != 0;
        break;
      }
    }
    fds.push_back(std::move(info));
  }
  std::sort(fds.begin(), fds.end(), [](const fdInfo& a, const fdInfo& b) { return a.fd < b.fd; });
  return fds;
}

void writeFile(const std::string& path, const std::string& content, mode_t mode) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) fail("open " + path);
  const char* p = content.data();
  std::size_t left = content.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      ::close(fd);
      fail("write " + path);
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  ::fchmod(fd, mode);
  ::close(fd);
}

bool exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

std::string quotedString(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

std::vector<std::string> listDir(const std::string& path) {
  std::vector<std::string> names;
  DIR* d = ::opendir(path.c_str());
  if (!d) return names;
  while (dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") names.push_back(n);
  }
  ::closedir(d);
  std::sort(names.begin(), names.end());
  return names;
}

std::string lastLine(const std::string& text) {
  auto t = text;
  while (!t.empty() && (t.back() == '\n' || t.back() == '\r')) t.pop_back();
  auto nl = t.rfind('\n');
  return nl == std::string::npos ? t : t.substr(nl + 1);
}

std::string scratchDir() {
  if (const char* t = std::getenv("ZORV_TEST_TMP"); t && *t) return t;
  char tmpl[] = "/tmp/zorv-e2e.XXXXXX";
  if (!::mkdtemp(tmpl)) fail("mkdtemp");
  return tmpl;
}

std::string caseDir() {
  std::string dir = scratchDir() + "/case-" + randomHex(8);
  if (::mkdir(dir.c_str(), 0755) != 0) fail("mkdir " + dir);
  return dir;
}

std::string randomHex(std::size_t n) {
  static std::mt19937_64 rng{std::random_device{}()};
  static const char* digits = "0123456789abcdef";
  std::string s;
  for (std::size_t i = 0; i < n; ++i) s += digits[rng() % 16];
  return s;
}

bool binaryContains(const std::string& path, const std::string& needle) {
  return readFile(path).find(needle) != std::string::npos;
}

std::string isolationProblem() {
  bool runTmpfs = false, usrBinOverlay = false;
  std::istringstream m(readFile("/proc/self/mounts"));
  for (std::string line; std::getline(m, line);) {
    std::istringstream f(line);
    std::string dev, target, type;
    f >> dev >> target >> type;
    // The last mount on a path is the one in effect.
    if (target == "/run") runTmpfs = type == "tmpfs";
    if (target == "/usr/bin") usrBinOverlay = type == "overlay";
  }
  if (!runTmpfs || !usrBinOverlay || !std::getenv("ZORV_TEST_TMP")) {
    return "not isolated (no tmpfs on /run or no overlay on /usr/bin): run it through tests/kit/bin/nsrun";
  }
  return "";
}

void installExecutable(const std::string& path, const std::string& content) {
  if (!isolationProblem().empty()) throw std::runtime_error("refusing to write " + path + " outside nsrun");
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) fail("unlink " + path);
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0755);
  if (fd < 0) fail("create " + path);
  std::size_t done = 0;
  while (done < content.size()) {
    ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n < 0) {
      ::close(fd);
      fail("write " + path);
    }
    done += static_cast<std::size_t>(n);
  }
  ::close(fd);
}

std::string shimBinary() { return ZORV_SHIM_BINARY; }
std::string stubResolveBin() { return ZORV_E2E_STUB_RESOLVE; }
std::string probeBin() { return ZORV_E2E_PROBE; }
std::string execThroughBin() { return ZORV_E2E_EXEC_THROUGH; }

std::string slotFloorBin() { return ZORV_E2E_SLOT_FLOOR; }

std::vector<std::string> splitNul(const std::string& s) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (std::size_t i = 0; i < s.size(); ++i)
    if (s[i] == '\0') {
      out.push_back(s.substr(start, i - start));
      start = i + 1;
    }
  return out;
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream s(text);
  for (std::string l; std::getline(s, l);) out.push_back(l);
  return out;
}

std::string joined(const std::vector<std::string>& v) {
  std::string s;
  for (const auto& a : v) s += "[" + a + "] ";
  return s;
}

}  // namespace kit
