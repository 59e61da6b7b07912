// Platform texts that fill the causes of messages: short, lower-case, operation first.
#pragma once
#include <string>
#include <string_view>

namespace common {

// strerror text with its first letter lowered: ENOENT -> "no such file or directory".
std::string errnoText(int err);

// "open /b/config.json: no such file or directory"
std::string fileError(std::string_view op, std::string_view path, int err);

// "rename A B: reason"
std::string renameError(std::string_view from, std::string_view to, int err);

// The end of a child from its wait status: "exit status 3", "signal: killed",
// "signal: aborted (core dumped)".
std::string exitText(int waitStatus);

// The lower-case description of a signal: SIGKILL -> "killed".
std::string signalText(int sig);

// A failure to start a program: "fork/exec /usr/bin/x: no such file or directory".
std::string startError(std::string_view path, int err);

}  // namespace common
