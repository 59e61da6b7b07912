#pragma once
// Runs the configuration tools: one child per request, bounded in number and in time.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "gate/protocol.hpp"
#include "gate/semaphore.hpp"
#include "gate/token.hpp"

namespace gate {

// The process's one limit on configuration-tool children.
asyncSemaphore& toolSemaphore();

struct runnerLimits {
  std::chrono::steady_clock::duration toolTimeout = std::chrono::seconds(30);
  std::string resolveTool = "/usr/bin/zorv-config-resolve";
  std::string setTool = "/usr/bin/zorv-config-set";
  asyncSemaphore* permits = nullptr;  // the process's toolSemaphore() when null
};

// How a run ended when it did not succeed.
enum class runEnd {
  none,       // the child exited by itself with status 0 and closed its output
  exited,     // a normal exit with a non-zero status
  signaled,   // death by a signal
  notStarted, // the program could not be started
  cancelled,  // the stream's token ended
  deadline,   // toolTimeout passed
  pipesHeld,  // output still open toolTimeout after the exit (or the kill)
};

struct runError {
  runEnd end = runEnd::none;
  int status = 0;  // exit status or signal number
  std::string message;
  explicit operator bool() const { return end != runEnd::none; }
};

struct runResult {
  std::string output;
  runError error;
};

// Call it on a strand: the run's own pumps are started on the caller's executor.
boost::asio::awaitable<runResult> runCLI(cancelToken& token, const std::string& path,
                                         const std::vector<std::string>& args,
                                         const std::optional<std::string>& input,
                                         const runnerLimits& limits = {});

bool exitedWith(const runError& error, int status);
std::string_view readClass(const runError& error);
std::string_view writeClass(const runError& error);
std::string_view failedWord(std::string_view runClass);

// What an answer needs of its stream.
struct answerContext {
  cancelToken& ctx;
  const std::string& identity;
  const runnerLimits& limits;
  bool gone() const { return ctx.gone(); }
};

boost::asio::awaitable<streamReply> answerGet(answerContext stream, const streamRequest& request);
boost::asio::awaitable<streamReply> answerSet(answerContext stream, const streamRequest& request);

}  // namespace gate
