// Platform texts for the causes of messages, built without fmt (the shim links this).
#include "common/os_error.hpp"

#include <sys/wait.h>

#include <cctype>
#include <cstring>

// No fmt here: the shim links this file, and it must start without loading shared libraries.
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
  return std::string(op) + " " + std::string(path) + ": " + errnoText(err);
}

std::string renameError(std::string_view from, std::string_view to, int err) {
  return "rename " + std::string(from) + " " + std::string(to) + ": " + errnoText(err);
}

std::string signalText(int sig) {
  const char* d = sigdescr_np(sig);
  if (!d) return "signal " + std::to_string(sig);
  return lowered(d);
}

std::string exitText(int st) {
  if (WIFEXITED(st)) return "exit status " + std::to_string(WEXITSTATUS(st));
  if (WIFSIGNALED(st)) {
    std::string s = "signal: " + signalText(WTERMSIG(st));
    if (WCOREDUMP(st)) s += " (core dumped)";
    return s;
  }
  return "wait status " + std::to_string(st);
}

std::string startError(std::string_view path, int err) {
  return "fork/exec " + std::string(path) + ": " + errnoText(err);
}

}  // namespace common
