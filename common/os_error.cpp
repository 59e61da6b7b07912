#include "common/os_error.hpp"

#include <sys/wait.h>

#include <cctype>
#include <cstring>

#include <fmt/format.h>

namespace common {

namespace {
std::string lowered(const char* text) {
  std::string s = text ? text : "unknown error";
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}
}  // namespace

std::string errnoText(int err) {
  char buf[256];
  return lowered(strerror_r(err, buf, sizeof buf));
}

std::string fileError(std::string_view op, std::string_view path, int err) {
  return fmt::format("{} {}: {}", op, path, errnoText(err));
}

std::string renameError(std::string_view from, std::string_view to, int err) {
  return fmt::format("rename {} {}: {}", from, to, errnoText(err));
}

std::string signalText(int sig) {
  const char* d = sigdescr_np(sig);
  if (!d) return fmt::format("signal {}", sig);
  return lowered(d);
}

std::string exitText(int st) {
  if (WIFEXITED(st)) return fmt::format("exit status {}", WEXITSTATUS(st));
  if (WIFSIGNALED(st)) {
    std::string s = "signal: " + signalText(WTERMSIG(st));
    if (WCOREDUMP(st)) s += " (core dumped)";
    return s;
  }
  return fmt::format("wait status {}", st);
}

std::string startError(std::string_view path, int err) {
  return fmt::format("fork/exec {}: {}", path, errnoText(err));
}

}  // namespace common
