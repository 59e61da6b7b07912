// Whole reads and writes, resumed after interruptions and partial transfers.
#include "common/io.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "common/fd.hpp"
#include "common/os_error.hpp"

namespace common {

int writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

result<std::string> readAll(const std::string& path) {
  uniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return failure{fileError("open", path, errno)};
  std::string text;
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return failure{fileError("read", path, errno)};
    }
    if (n == 0) return text;
    text.append(buf, static_cast<std::size_t>(n));
  }
}

}  // namespace common
