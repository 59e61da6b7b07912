// Becoming runc: the environment it is handed, and the exec.
#pragma once
#include <string_view>
#include <vector>

#include "shim/args.hpp"

namespace shim {

inline constexpr const char* kRuntimePath = "/usr/bin/runc";

// The environment with each repeated name passed once, its first value kept, order kept.
// The pointers are the entries' own; the list ends with a null pointer.
std::vector<char*> runtimeEnvironment(char** environ);

// Replaces the process with runc; returns only through fatal.
[[noreturn]] void execRuntime(const argList& args);

}  // namespace shim
