// A get and a set answered by running the host's tools.
#include "gate/tool_answers.hpp"

#include <optional>
#include <utility>
#include <vector>

#include "common/log_quote.hpp"
#include "common/tools.hpp"
#include "gate/log.hpp"

namespace gate {

std::string_view readClass(const runError& error) {
  return exitedWith(error, common::kGetRefused) ? "refused" : "failed";
}

std::string_view writeClass(const runError& error) {
  return exitedWith(error, common::kSetRefused) ? "refused" : "failed";
}

std::string_view failedWord(std::string_view runClass) {
  return runClass == "refused" ? "refused" : "error";
}

void answerGet(answerContext stream, streamRequest request, replyDone done) {
  std::vector<std::string> args = common::getArgs(stream.identity);
  std::function<bool(std::size_t)> admit;
  if (stream.output) admit = [budget = stream.output](std::size_t n) { return budget->take(n); };
  runCLI(stream.token, stream.limits.resolveTool, args, std::move(request.fields), stream.limits,
         true, [stream, id = std::move(request.id), done = std::move(done)](runResult r) mutable {
           if (!r.error) return done(streamReply{"get", std::move(id), std::move(r.output), {}});
           if (stream.output) stream.output->giveBack(r.output.size());
           std::string word(failedWord(readClass(*r.error)));
           if (!stream.gone())
             logf("identity={} get {}", common::logQuote(stream.identity), word);
           done(streamReply{"get", std::move(id), {}, std::move(word)});
         },
         stream.tenant, std::move(admit));
}

void answerSet(answerContext stream, streamRequest request, replyDone done) {
  std::vector<std::string> args = common::setArgs(stream.identity);
  runCLI(stream.token, stream.limits.setTool, args, std::move(request.fields), stream.limits,
         false, [stream, id = std::move(request.id), done = std::move(done)](runResult r) mutable {
           if (!r.error) return done(streamReply{"set", std::move(id), {}, {}});
           std::string word(failedWord(writeClass(*r.error)));
           if (!stream.gone())
             logf("identity={} set {}", common::logQuote(stream.identity), word);
           done(streamReply{"set", std::move(id), {}, std::move(word)});
         },
         stream.tenant);
}

}  // namespace gate
