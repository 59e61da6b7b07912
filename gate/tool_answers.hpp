// The gate's knowledge of its tools: the command line of a get and a set, the exit statuses
// that mean "refused", the words a failed run is answered with, and the log line of each.
#pragma once
#include <functional>
#include <string>
#include <string_view>

#include "gate/protocol.hpp"
#include "gate/token.hpp"
#include "gate/tool_pool.hpp"

namespace gate {

std::string_view readClass(const runError& error);
std::string_view writeClass(const runError& error);
std::string_view failedWord(std::string_view runClass);

// Bytes of a get's output, charged as a worker reads them; what is not handed on in a reply is
// given back. Called from the workers' threads.
class outputBudget {
 public:
  virtual ~outputBudget() = default;
  virtual bool take(std::size_t n) = 0;
  virtual void giveBack(std::size_t n) = 0;
};

// What an answer needs of its stream. A successful get hands the bytes charged to `output` on
// in its reply's `fields`.
struct answerContext {
  cancelToken& token;
  const std::string& identity;
  const runnerLimits& limits;
  outputBudget* output = nullptr;
  std::string_view tenant = {};
  bool gone() const { return token.gone(); }
};

using replyDone = std::function<void(streamReply)>;

// Each calls `done` once with the reply, from the thread that finished the run.
void answerGet(answerContext stream, streamRequest request, replyDone done);
void answerSet(answerContext stream, streamRequest request, replyDone done);

}  // namespace gate
