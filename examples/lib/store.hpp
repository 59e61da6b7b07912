// The example configuration store: one JSON object of string values per identity, in
// $ZORV_EXAMPLE_STORE (default /var/lib/zorv-example-config), file IDENTITY.json.
#pragma once
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "examples/lib/json_lite.hpp"

namespace example::store {

inline std::string directory() {
  const char* dir = std::getenv("ZORV_EXAMPLE_STORE");
  return dir && *dir ? dir : "/var/lib/zorv-example-config";
}

// Identities come from container annotations, i.e. from whoever starts containers: only
// names that stay a single file inside the store are accepted.
inline bool validIdentity(std::string_view id) {
  if (id.empty() || id.size() > 200 || id.front() == '.') return false;
  for (unsigned char c : id)
    if (c == '/' || c < 0x20 || c == 0x7F) return false;
  return true;
}

inline std::string pathOf(std::string_view id) { return directory() + "/" + std::string(id) + ".json"; }

// Reads a whole file; on failure returns false with errno set.
inline bool readAll(int fd, std::string& out) {
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n == 0) return true;
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    out.append(buf, static_cast<std::size_t>(n));
  }
}

inline bool readFile(const std::string& path, std::string& out) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = readAll(fd, out);
  int saved = errno;
  ::close(fd);
  errno = saved;
  return ok;
}

inline bool writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// An object whose members are all strings: the only shape the store holds.
inline bool isObjectOfStrings(const json::Value& v) {
  if (!v.isObject()) return false;
  for (const auto& m : v.members)
    if (m.second.kind != json::Value::Kind::string) return false;
  return true;
}

// Serialises writers of one identity, so two concurrent sets never lose each other's fields.
class Lock {
 public:
  explicit Lock(std::string_view id) {
    std::string path = directory() + "/." + std::string(id) + ".lock";
    fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd_ >= 0 && ::flock(fd_, LOCK_EX) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~Lock() {
    if (fd_ >= 0) ::close(fd_);
  }
  Lock(const Lock&) = delete;
  Lock& operator=(const Lock&) = delete;
  bool held() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// Readers see the old or the new file, never a torn one.
inline bool replaceFile(const std::string& path, std::string_view data) {
  std::string tmp = path + ".tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  bool ok = writeAll(fd, data) && ::fsync(fd) == 0;
  int saved = errno;
  ::close(fd);
  if (ok && ::rename(tmp.c_str(), path.c_str()) == 0) return true;
  saved = ok ? errno : saved;
  ::unlink(tmp.c_str());
  errno = saved;
  return false;
}

}  // namespace example::store
