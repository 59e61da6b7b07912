// The exec into runc, with the environment it is handed.
#include "shim/runtime.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <unordered_set>

#include "common/os_error.hpp"
#include "shim/fatal.hpp"

extern char** environ;

namespace shim {

std::vector<char*> runtimeEnvironment(char** env) {
  std::vector<char*> out;
  std::unordered_set<std::string_view> seen;
  for (char** e = env; e && *e; ++e) {
    std::string_view entry(*e);
    std::string_view name = entry.substr(0, entry.find('='));
    if (seen.insert(name).second) out.push_back(*e);
  }
  out.push_back(nullptr);
  return out;
}

void execRuntime(const argList& args) {
  std::vector<char*> argv;
  argv.reserve(args.size() + 2);
  argv.push_back(const_cast<char*>(kRuntimePath));
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> env = runtimeEnvironment(environ);
  ::execve(kRuntimePath, argv.data(), env.data());
  int err = errno;
  fatal(args, std::string("zorv-oci-shim: cannot exec ") + kRuntimePath + ": " +
                  common::errnoText(err));
}

}  // namespace shim
