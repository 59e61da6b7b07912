// An owned file descriptor: closed exactly once, on every way out.
#pragma once
#include <unistd.h>

#include <utility>

namespace common {

class uniqueFd {
 public:
  uniqueFd() = default;
  explicit uniqueFd(int fd) noexcept : fd_(fd) {}
  uniqueFd(const uniqueFd&) = delete;
  uniqueFd& operator=(const uniqueFd&) = delete;
  uniqueFd(uniqueFd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  uniqueFd& operator=(uniqueFd&& o) noexcept {
    if (this != &o) reset(std::exchange(o.fd_, -1));
    return *this;
  }
  ~uniqueFd() { reset(); }

  int get() const noexcept { return fd_; }
  explicit operator bool() const noexcept { return fd_ >= 0; }
  int release() noexcept { return std::exchange(fd_, -1); }
  void reset(int fd = -1) noexcept {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

}  // namespace common
