// Stand-in for the host configuration tools in black-box runs of the gate. Installed under the
// tools' fixed paths inside a test namespace, it records what the gate handed it and then does
// what the test asked for, so a test can see argv, environment, descriptors and input, and can
// make a run succeed, fail, hang, die or leave its output open.
//
// Directives come from the input (the text of a "stub" member: {"stub":"exit=6 sleep=50"}) or,
// when the input names none, from /run/gbb-stub/<tool name>.ctl. That directory is fixed
// because the tool sees only the gate's environment, which socket activation has pared down to
// a few variables; /run is the test namespace's own. Space separated, in any
// order; they take effect in this order:
//   tag=NAME     record under runs/NAME instead of runs/<pid>
//   norecord     record nothing (load runs)
//   wait=NAME    wait until /run/gbb-stub/NAME exists
//   sleep=MS     sleep
//   hold=MS      leave a child that keeps stdout and stderr open for MS ms (pid in holder)
//   out=HEX      write these bytes to stdout
//   outfile=NAME write the file's bytes to stdout
//   push         deliver the input to the identity's live streams through the internal leg,
//                as a root host tool would after a write; the answer line goes to runs/<tag>/answer
//   signal=N     die by signal N
//   exit=N       exit status (default 0)
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

extern char** environ;

namespace {

std::string base;

void sleepMs(long ms) {
  timespec ts{ms / 1000, (ms % 1000) * 1000000L};
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

bool writeAll(int fd, const std::string& s) {
  std::size_t off = 0;
  while (off < s.size()) {
    ssize_t n = ::write(fd, s.data() + off, s.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    off += static_cast<std::size_t>(n);
  }
  return true;
}

void putFile(const std::string& path, const std::string& content) {
  std::string tmp = path + ".part";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return;
  writeAll(fd, content);
  ::close(fd);
  ::rename(tmp.c_str(), path.c_str());
}

std::string readFd(int fd) {
  std::string s;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    s.append(buf, static_cast<std::size_t>(n));
  }
  return s;
}

std::string readPath(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  std::string s = readFd(fd);
  ::close(fd);
  return s;
}

// Taken before the stub opens anything itself, so the list is what the gate left open.
std::string openDescriptors() {
  DIR* d = ::opendir("/proc/self/fd");
  if (d == nullptr) return "?";
  std::vector<int> fds;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;
    int fd = std::atoi(e->d_name);
    if (fd != ::dirfd(d)) fds.push_back(fd);
  }
  ::closedir(d);
  std::string out;
  for (std::size_t i = 0; i < fds.size(); ++i) {
    // readdir order is numeric on procfs, but keep the record independent of it.
    for (std::size_t j = i + 1; j < fds.size(); ++j)
      if (fds[j] < fds[i]) std::swap(fds[i], fds[j]);
    if (i) out.push_back(' ');
    out.append(std::to_string(fds[i]));
  }
  return out;
}

std::string directivesFrom(const std::string& input, const std::string& tool) {
  static const std::string key = "\"stub\":\"";
  if (auto at = input.find(key); at != std::string::npos) {
    auto from = at + key.size();
    auto to = input.find('"', from);
    if (to != std::string::npos) return input.substr(from, to - from);
  }
  return readPath(base + "/" + tool + ".ctl");
}

std::string unhex(const std::string& hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

// The identity the gate passed: the argument after --identity, else the last argument.
std::string identityOf(int argc, char** argv) {
  for (int i = 1; i + 1 < argc; ++i)
    if (std::strcmp(argv[i], "--identity") == 0) return argv[i + 1];
  return argc > 1 ? argv[argc - 1] : "";
}

std::string pushThroughInternalLeg(const std::string& identity, const std::string& payload) {
  int s = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strncpy(a.sun_path, "/run/zorv-config-gate/internal.sock", sizeof a.sun_path - 1);
  if (s < 0 || ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return "connect failed";
  // The identities tests use need no escaping.
  writeAll(s, "{\"deliver\":\"" + identity + "\",\"payload\":" + payload + "}\n");
  ::shutdown(s, SHUT_WR);
  std::string answer = readFd(s);
  ::close(s);
  return answer;
}

std::string joinNul(char* const* v) {
  std::string s;
  for (; *v != nullptr; ++v) s.append(*v).push_back('\0');
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  std::string fds = openDescriptors();
  base = "/run/gbb-stub";
  std::string tool = argv[0];
  if (auto slash = tool.rfind('/'); slash != std::string::npos) tool = tool.substr(slash + 1);

  std::string input = readFd(0);
  std::string directives = directivesFrom(input, tool);

  std::string tag = std::to_string(::getpid()), waitFor, outBytes;
  long sleepFor = 0, holdFor = -1;
  int sig = 0, status = 0;
  bool record = true, push = false;
  std::size_t pos = 0;
  while (pos < directives.size()) {
    auto end = directives.find_first_of(" \n", pos);
    if (end == std::string::npos) end = directives.size();
    std::string word = directives.substr(pos, end - pos);
    pos = end + 1;
    auto eq = word.find('=');
    std::string k = word.substr(0, eq), v = eq == std::string::npos ? "" : word.substr(eq + 1);
    if (k == "tag") tag = v;
    else if (k == "norecord") record = false;
    else if (k == "push") push = true;
    else if (k == "wait") waitFor = v;
    else if (k == "sleep") sleepFor = std::atol(v.c_str());
    else if (k == "hold") holdFor = std::atol(v.c_str());
    else if (k == "out") outBytes += unhex(v);
    else if (k == "outfile") outBytes += readPath(base + "/" + v);
    else if (k == "signal") sig = std::atoi(v.c_str());
    else if (k == "exit") status = std::atoi(v.c_str());
  }

  std::string dir = base + "/runs/" + tag;
  if (record) {
    ::mkdir((base + "/runs").c_str(), 0755);
    ::mkdir(dir.c_str(), 0755);
    char cwd[4096] = "";
    if (::getcwd(cwd, sizeof cwd) == nullptr) cwd[0] = '\0';
    putFile(dir + "/tool", tool);
    putFile(dir + "/argv", joinNul(argv));
    putFile(dir + "/env", joinNul(environ));
    putFile(dir + "/fds", fds);
    putFile(dir + "/stdin", input);
    putFile(dir + "/cwd", cwd);
    putFile(dir + "/pgid", std::to_string(::getpgid(0)));
    // Last of the start records: a test that sees it knows all the others are in place.
    putFile(dir + "/pid", std::to_string(::getpid()));
  }

  if (!waitFor.empty()) {
    std::string path = base + "/" + waitFor;
    while (::access(path.c_str(), F_OK) != 0) sleepMs(5);
  }
  if (sleepFor > 0) sleepMs(sleepFor);
  if (push) {
    std::string answer = pushThroughInternalLeg(identityOf(argc, argv), input);
    if (record) putFile(dir + "/answer", answer);
  }
  if (holdFor >= 0) {
    pid_t child = ::fork();
    if (child == 0) {
      sleepMs(holdFor);
      _exit(0);
    }
    if (record) putFile(dir + "/holder", std::to_string(child));
  }
  if (!outBytes.empty()) writeAll(1, outBytes);
  if (record) putFile(dir + "/ended", "");
  if (sig != 0) {
    ::signal(sig, SIG_DFL);
    ::raise(sig);
  }
  return status;
}
