// Gate log lines: "zorv-config-gate: " + message + "\n", one write(2) each on standard error,
// so lines of concurrent tasks never interleave. No timestamp, no level.
#pragma once
#include <string_view>

#include <boost/system/error_code.hpp>
#include <fmt/format.h>

namespace gate {

void logLine(std::string_view message);
[[noreturn]] void fatalLine(std::string_view message);

template <typename... argList>
void logf(fmt::format_string<argList...> format, argList&&... args) {
  logLine(fmt::format(format, std::forward<argList>(args)...));
}

// Writes the line and ends the process at once with status 1; no other task gets to finish.
template <typename... argList>
[[noreturn]] void fatalf(fmt::format_string<argList...> format, argList&&... args) {
  fatalLine(fmt::format(format, std::forward<argList>(args)...));
}

// One word for a connection error: "timeout", "EOF", "connection-reset" or "other".
std::string_view errKind(const boost::system::error_code& ec);

}  // namespace gate
