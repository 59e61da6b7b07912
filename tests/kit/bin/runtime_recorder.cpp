// A stand-in for /usr/bin/runc and the resolve tool in black-box tests of the shim. Each run
// appends one JSON line to $ZORV_STUB_DIR/<name>.calls, <name> being the file name it was
// installed under:
//   {"pid":N,"argv":[...],"env":[...],"fds":[{"fd":0,"target":"/dev/null","cloexec":false},...],
//    "staged":{"/proc/self/fd/N":"content",...}}
// argv is the vector as exec'd, argv[0] included; "staged" holds what each /proc/self/fd
// path among the arguments (alone or after "=") reads back. Then it plays a canned part from the same directory, the files of
// <name>.state.* when "state" is among its arguments, else of <name>.*: .stderr and .stdout
// are written as they are, .sleep holds seconds to sleep, .status the exit status (else 0).
// The record also holds "ppid", and "sigign"/"sigblk" (the masks of ignored and blocked signals
// as /proc/self/status shows them). With <name>.census present, each run holds a lock on a
// file of its own for as long as it lives and records in "live" how many runs (itself
// included) were alive when it started: the kernel drops a killed run's lock at once.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/json.hpp"

extern char** environ;

namespace {

std::optional<std::string> slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void writeFully(int fd, const std::string& s) {
  std::size_t done = 0;
  while (done < s.size()) {
    ssize_t n = ::write(fd, s.data() + done, s.size() - done);
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

std::string fdList() {
  std::string out = "[";
  DIR* d = ::opendir("/proc/self/fd");
  if (!d) return "[]";
  const int own = ::dirfd(d);
  bool first = true;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;
    int fd = std::atoi(e->d_name);
    if (fd == own) continue;
    char target[4096];
    std::string link = std::string("/proc/self/fd/") + e->d_name;
    ssize_t n = ::readlink(link.c_str(), target, sizeof target);
    if (!first) out += ',';
    first = false;
    out += "{\"fd\":" + std::to_string(fd) + ",\"target\":";
    common::json::appendString(out, std::string_view(target, n > 0 ? static_cast<std::size_t>(n) : 0));
    out += ",\"cloexec\":";
    out += (::fcntl(fd, F_GETFD) & FD_CLOEXEC) ? "true" : "false";
    out += '}';
  }
  ::closedir(d);
  return out + "]";
}

std::string statusField(const std::string& name) {
  std::istringstream lines(slurp("/proc/self/status").value_or(""));
  for (std::string l; std::getline(lines, l);)
    if (l.rfind(name + ":\t", 0) == 0) return l.substr(name.size() + 2);
  return "";
}

// The parent pid and the flags of a process, from /proc/<pid>/stat; false when it is gone.
bool statOf(const std::string& pid, long& ppid, unsigned long& flags) {
  const std::string stat = slurp("/proc/" + pid + "/stat").value_or("");
  std::size_t at = stat.rfind(')');
  if (at == std::string::npos) return false;
  std::istringstream fields(stat.substr(at + 1));
  std::string state, field;
  fields >> state >> ppid;
  for (int i = 2; i < 7 && fields >> field;) ++i;  // pgrp .. tpgid, then flags
  flags = std::strtoul(field.c_str(), nullptr, 10);
  return state != "Z" && state != "X";
}

// Whether the run with this pid can no longer execute anything of its own: a SIGKILL waits
// for it, it is already inside its exit, or its parent (the shim) is: a killed shim's slot
// lock drops a moment before the kernel sends the run its death signal, so the next shim's
// run can start while this one is as good as gone.
bool dying(const std::string& pid) {
  constexpr unsigned long kExiting = 0x4;  // PF_EXITING
  std::istringstream lines(slurp("/proc/" + pid + "/status").value_or(""));
  for (std::string l; std::getline(lines, l);) {
    if (l.rfind("SigPnd:\t", 0) == 0 || l.rfind("ShdPnd:\t", 0) == 0) {
      unsigned long long mask = std::strtoull(l.c_str() + 8, nullptr, 16);
      if (mask & (1ULL << (SIGKILL - 1))) return true;
    }
  }
  long ppid = 0;
  unsigned long flags = 0;
  if (!statOf(pid, ppid, flags) || (flags & kExiting)) return true;
  long grandparent = 0;
  unsigned long parentFlags = 0;
  if (!statOf(std::to_string(ppid), grandparent, parentFlags)) return true;
  return (parentFlags & kExiting) != 0;
}

// Counts the runs alive now, this one included, and stays counted until it ends. A run that is
// only waiting for its SIGKILL to take effect is not counted: it cannot run on.
int census(const std::string& dir) {
  const std::string live = dir + ".live";
  ::mkdir(live.c_str(), 0700);
  int guard = ::open((live + "/.guard").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ::flock(guard, LOCK_EX);
  int own = ::open((live + "/" + std::to_string(::getpid())).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ::flock(own, LOCK_EX);  // kept until the process ends
  int count = 1;
  if (DIR* d = ::opendir(live.c_str())) {
    while (dirent* e = ::readdir(d)) {
      if (e->d_name[0] == '.' || std::atoi(e->d_name) == ::getpid()) continue;
      int fd = ::open((live + "/" + e->d_name).c_str(), O_RDWR | O_CLOEXEC);
      if (fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) != 0 && !dying(e->d_name)) ++count;
      if (fd >= 0) ::close(fd);
    }
    ::closedir(d);
  }
  ::close(guard);
  return count;
}

}  // namespace

int main(int argc, char** argv) {
  const char* dirEnv = std::getenv("ZORV_STUB_DIR");
  if (!dirEnv) return 125;
  const std::string dir = dirEnv;
  char exe[4096];
  ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (n <= 0) return 125;
  std::string name(exe, static_cast<std::size_t>(n));
  name = name.substr(name.find_last_of('/') + 1);

  // What the call must be recorded with is read before anything else opens descriptors.
  std::string fds = fdList();
  std::string record = "{\"pid\":" + std::to_string(::getpid()) + ",\"argv\":[";
  std::string staged = "{";
  bool isState = false;
  for (int i = 0; i < argc; ++i) {
    std::string_view a = argv[i];
    if (i) record += ',';
    common::json::appendString(record, a);
    if (i > 0 && a == "state") isState = true;
    if (auto at = a.find("/proc/self/fd/"); at != std::string_view::npos) {
      std::string path(a.substr(at));
      if (staged.size() > 1) staged += ',';
      common::json::appendString(staged, path);
      staged += ':';
      common::json::appendString(staged, slurp(path).value_or("<unreadable>"));
    }
  }
  record += "],\"env\":[";
  for (char** e = environ; *e; ++e) {
    if (e != environ) record += ',';
    common::json::appendString(record, *e);
  }
  record += "],\"fds\":" + fds + ",\"staged\":" + staged + "}";
  record += ",\"ppid\":" + std::to_string(::getppid());
  record += ",\"sigign\":\"" + statusField("SigIgn") + "\",\"sigblk\":\"" + statusField("SigBlk") + "\"";
  if (!isState && slurp(dir + "/" + name + ".census"))
    record += ",\"live\":" + std::to_string(census(dir + "/" + name));
  record += "}\n";
  int log = ::open((dir + "/" + name + ".calls").c_str(),
                   O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (log < 0) return 125;
  writeFully(log, record);
  ::close(log);

  const std::string part = dir + "/" + name + (isState ? ".state" : "");
  if (auto s = slurp(part + ".stderr")) writeFully(2, *s);
  if (auto s = slurp(part + ".stdout")) writeFully(1, *s);
  if (auto s = slurp(part + ".sleep")) std::this_thread::sleep_for(std::chrono::seconds(std::atoi(s->c_str())));
  if (auto s = slurp(part + ".status")) return std::atoi(s->c_str());
  return 0;
}
