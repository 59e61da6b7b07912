// Tests of the tool pool and the answers run on it: the queues taken in turn, deadlines, kills,
// output budgets and reply classes.
#include "gate/tool_answers.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <mutex>

#include <gtest/gtest.h>

#include "tests/kit/gate_component.hpp"

namespace {

using namespace kit;
using common::childEnd;

class RunnerTest : public ::testing::Test {
 protected:
  RunnerTest() {
    limits.toolTimeout = 2s;
    limits.pool = &workers;
    limits.resolveTool = stubs.file("resolve");
    limits.setTool = stubs.file("set");
  }

  // A run handed to the pool; its outcome comes through the future.
  std::future<gate::runResult> start(gate::cancelToken& t, const std::string& tool,
                                     const gate::runnerLimits& l,
                                     const std::optional<std::string>& input = {}) {
    auto p = std::make_shared<std::promise<gate::runResult>>();
    auto f = p->get_future();
    gate::runCLI(t, tool, {"a b", "c"}, input, l, true,
                 [p](gate::runResult r) { p->set_value(std::move(r)); });
    return f;
  }
  gate::runResult run(const std::string& tool, const std::optional<std::string>& input = {}) {
    return start(token, tool, limits, input).get();
  }
  std::future<gate::streamReply> answer(bool get, gate::cancelToken& t,
                                        const std::optional<std::string>& fields = {}) {
    auto p = std::make_shared<std::promise<gate::streamReply>>();
    auto f = p->get_future();
    auto done = [p](gate::streamReply r) { p->set_value(std::move(r)); };
    gate::streamRequest request{get ? "get" : "set", fields, "id-1"};
    if (get)
      gate::answerGet({t, identity, limits}, request, done);
    else
      gate::answerSet({t, identity, limits}, request, done);
    return f;
  }
  gate::streamReply get(const std::optional<std::string>& fields = {}) {
    return answer(true, token, fields).get();
  }
  gate::streamReply set(const std::optional<std::string>& fields = {}) {
    return answer(false, token, fields).get();
  }

  stubDir stubs;
  gate::toolPool workers{24};
  gate::runnerLimits limits;
  gate::cancelToken token;
  std::string identity = "team \"a\"";
};

TEST_F(RunnerTest, OutcomesAndTheirWordsAndLogLines) {
  struct outcome {
    std::string body;  // of both tools
    std::string getWord, setWord;
  };
  const outcome table[] = {
      {"exit 0", "", ""},
      {"exit 6", "refused", "error"},
      {"exit 1", "error", "refused"},
      {"exit 3", "error", "error"},
      {"kill -9 $$", "error", "error"},
      {"kill -6 $$", "error", "error"},
  };
  for (const auto& o : table) {
    SCOPED_TRACE(o.body);
    stubs.tool("resolve", o.body);
    stubs.tool("set", o.body);
    logCapture log;
    auto g = get();
    auto s = set();
    EXPECT_EQ(g.reply, "get");
    EXPECT_EQ(g.id, "id-1");
    EXPECT_EQ(g.failed, o.getWord);
    EXPECT_EQ(s.reply, "set");
    EXPECT_EQ(s.id, "id-1");
    EXPECT_EQ(s.failed, o.setWord);
    std::vector<std::string> expected;
    if (!o.getWord.empty()) expected.push_back("zorv-config-gate: identity=\"team \\\"a\\\"\" get " + o.getWord);
    if (!o.setWord.empty()) expected.push_back("zorv-config-gate: identity=\"team \\\"a\\\"\" set " + o.setWord);
    EXPECT_EQ(log.lines(), expected);
  }
}

TEST_F(RunnerTest, MissingToolIsAnErrorWithItsLogLine) {
  logCapture log;
  auto r = run(stubs.file("absent"));
  EXPECT_EQ(r.error->end, childEnd::notStarted);
  EXPECT_EQ(r.error->message, "fork/exec " + stubs.file("absent") + ": no such file or directory");
  EXPECT_EQ(get().failed, "error");
  EXPECT_EQ(log.lines(), std::vector<std::string>{"zorv-config-gate: identity=\"team \\\"a\\\"\" get error"});
}

TEST_F(RunnerTest, ArgumentVectorsAndInputs) {
  const std::string record = R"(for a in "$0" "$@"; do printf '[%s]' "$a"; done > "$STUBS/$(basename "$0").argv"
cat > "$STUBS/$(basename "$0").stdin")";
  stubs.tool("resolve", record + "\nprintf '{\"x\": 1}'");
  stubs.tool("set", record);
  auto g = get();
  EXPECT_EQ(g.fields, "{\"x\": 1}");
  EXPECT_EQ(stubs.read("resolve.argv"), "[" + stubs.file("resolve") +
                                           "][--schema-dir][/opt/zorv-sdk/schema/modules]"
                                           "[--fields-stdin][team \"a\"]");
  EXPECT_EQ(stubs.read("resolve.stdin"), "");
  auto s = set("null");
  EXPECT_EQ(s.failed, "");
  EXPECT_EQ(s.fields, "");
  EXPECT_EQ(stubs.read("set.argv"), "[" + stubs.file("set") +
                                       "][--identity][team \"a\"][--stdin-json][--schema-dir]"
                                       "[/opt/zorv-sdk/schema/modules]");
  EXPECT_EQ(stubs.read("set.stdin"), "null");
  get("[ 1 , 2 ]");
  EXPECT_EQ(stubs.read("resolve.stdin"), "[ 1 , 2 ]");
}

TEST_F(RunnerTest, ChildSeesOnlyItsStandardStreamsTheEnvironmentAndOurProcessGroup) {
  ::setenv("ZORV_RUNNER_MARK", "m1", 1);
  auto tool = stubs.tool("probe", R"sh(echo "pgid $(cut -d' ' -f5 /proc/$$/stat)"
echo "mark $ZORV_RUNNER_MARK"
exec ls /proc/self/fd)sh");
  auto r = run(tool, "in");
  ASSERT_FALSE(r.error) << r.error->message;
  // ls itself holds 3 open on the directory it lists.
  EXPECT_EQ(r.output, "pgid " + std::to_string(::getpgrp()) + "\nmark m1\n0\n1\n2\n3\n");
}

TEST_F(RunnerTest, LargeOutputAndUnreadLargeInput) {
  auto chatty = stubs.tool("chatty", "cat >/dev/null; head -c 3000000 /dev/zero | tr '\\0' a");
  auto r = run(chatty, std::string(2000000, 'i'));
  ASSERT_FALSE(r.error) << r.error->message;
  EXPECT_EQ(r.output, std::string(3000000, 'a'));
  auto deaf = stubs.tool("deaf", "echo ok");
  r = run(deaf, std::string(2000000, 'i'));
  EXPECT_FALSE(r.error) << r.error->message;
  EXPECT_EQ(r.output, "ok\n");
}

TEST_F(RunnerTest, DeadlineKillsTheChild) {
  limits.toolTimeout = 300ms;
  stubs.tool("resolve", "echo $$ > \"$STUBS/pid\"; exec sleep 30");
  logCapture log;
  auto g = get();
  EXPECT_EQ(g.failed, "error");
  pid_t pid = std::stoi(stubs.read("pid"));
  EXPECT_FALSE(pidAlive(pid));
  EXPECT_EQ(log.lines(), std::vector<std::string>{"zorv-config-gate: identity=\"team \\\"a\\\"\" get error"});
}

TEST_F(RunnerTest, CancelledTokenKillsTheChildWithoutALogLine) {
  stubs.tool("resolve", "echo $$ > \"$STUBS/pid\"; exec sleep 30");
  logCapture log;
  std::thread canceller([&] {
    eventually([&] { return stubs.exists("pid") && !stubs.read("pid").empty(); });
    token.cancel();
  });
  auto g = get();
  canceller.join();
  EXPECT_EQ(g.failed, "error");
  EXPECT_FALSE(pidAlive(std::stoi(stubs.read("pid"))));
  EXPECT_TRUE(log.lines().empty());
  // A run that starts after the end never starts its child.
  auto r = run(stubs.tool("never", "touch \"$STUBS/never.ran\""));
  EXPECT_EQ(r.error->end, childEnd::cancelled);
  EXPECT_FALSE(stubs.exists("never.ran"));
}

TEST_F(RunnerTest, OutputHeldByADescendantIsAnErrorAfterTheWait) {
  limits.toolTimeout = 300ms;
  auto tool = stubs.tool("forker", "sleep 30 & echo $! > \"$STUBS/pid\"; echo '{}'; exit 0");
  auto r = run(tool);
  pid_t grandchild = std::stoi(stubs.read("pid"));
  ::kill(grandchild, SIGKILL);
  EXPECT_EQ(r.error->end, childEnd::outputHeld);
  EXPECT_EQ(gate::readClass(*r.error), "failed");
  // The same tool with its descendant detached from stdout succeeds.
  auto quiet = stubs.tool("quiet", "sleep 30 >/dev/null 2>&1 & echo $! > \"$STUBS/pid\"; echo '{}'");
  r = run(quiet);
  ::kill(std::stoi(stubs.read("pid")), SIGKILL);
  EXPECT_FALSE(r.error) << r.error->message;
  EXPECT_EQ(r.output, "{}\n");
}

TEST_F(RunnerTest, EveryExitIsReapedAndReadUnderConcurrency) {
  // Many short runs at once catch a reaper that loses an exit (wrong verdicts, zombies).
  auto tool = stubs.tool("quick", "exit 0");
  constexpr int kRuns = 400;
  std::atomic<int> done{0}, failed{0};
  std::vector<std::string> errors;
  std::mutex mu;
  for (int i = 0; i < kRuns; ++i)
    gate::runCLI(token, tool, {}, {}, limits, true, [&](gate::runResult r) {
      if (r.error) {
        ++failed;
        std::lock_guard lock(mu);
        errors.push_back(r.error->message);
      }
      ++done;
    });
  ASSERT_TRUE(eventually([&] { return done == kRuns; }, 60s));
  EXPECT_EQ(failed.load(), 0) << (errors.empty() ? "" : errors.front());
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);  // no child left unreaped
}

// The budget of a run starts when it begins to wait for a worker: a run that waits most of it
// and then starts its child has only the rest left.
TEST_F(RunnerTest, TheDeadlineCountsTheWaitForAPermit) {
  gate::toolPool one(1);
  limits.pool = &one;
  limits.toolTimeout = 1s;
  gate::cancelToken holderToken;
  auto holder = start(holderToken, stubs.tool("long", "exec sleep 30"), limits);
  ASSERT_TRUE(eventually([&] { return one.available() == 0; }));
  auto begin = std::chrono::steady_clock::now();
  auto waiter = start(token, stubs.tool("late", "touch \"$STUBS/late.ran\"; exec sleep 30"), limits);
  std::this_thread::sleep_for(600ms);
  holderToken.cancel();
  ASSERT_TRUE(eventually([&] { return stubs.exists("late.ran"); }, 5s)) << "the waiter never started";
  auto r = waiter.get();
  auto took = std::chrono::steady_clock::now() - begin;
  EXPECT_EQ(r.error->end, childEnd::deadline);
  EXPECT_GE(took, limits.toolTimeout);
  // A fresh budget from the worker's start on would end it near 1.6 s.
  EXPECT_LT(took, limits.toolTimeout + 400ms);
  EXPECT_EQ(holder.get().error->end, childEnd::cancelled);
}

TEST_F(RunnerTest, PermitsBoundConcurrentChildrenAndWaitersKeepTheirDeadline) {
  gate::toolPool one(1);
  limits.pool = &one;
  // Fails if another run of the same tool is inside it at the same time.
  auto tool = stubs.tool("exclusive", R"(mkdir "$STUBS/inside" || exit 3
sleep 0.2
rmdir "$STUBS/inside")");
  std::vector<std::future<gate::runResult>> runs;
  for (int i = 0; i < 3; ++i) runs.push_back(start(token, tool, limits));
  for (auto& f : runs) EXPECT_FALSE(f.get().error);
  EXPECT_EQ(one.available(), 1u);

  // A waiter whose deadline passes gives up when it passes, without starting its child.
  gate::cancelToken holderToken;
  auto holder = start(holderToken, stubs.tool("long", "sleep 30"), limits);
  ASSERT_TRUE(eventually([&] { return one.available() == 0; }));
  gate::runnerLimits shortLimits = limits;
  shortLimits.toolTimeout = 300ms;
  auto begin = std::chrono::steady_clock::now();
  auto waiter = start(token, stubs.tool("late", "touch \"$STUBS/late.ran\""), shortLimits).get();
  auto took = std::chrono::steady_clock::now() - begin;
  EXPECT_EQ(waiter.error->end, childEnd::deadline);
  EXPECT_GE(took, shortLimits.toolTimeout);
  EXPECT_LT(took, limits.toolTimeout);
  EXPECT_FALSE(stubs.exists("late.ran"));
  holderToken.cancel();
  EXPECT_EQ(holder.get().error->end, childEnd::cancelled);
  EXPECT_EQ(one.available(), 1u);
}

TEST_F(RunnerTest, WaitingRunsStartInOrderAndACancelledOneGivesUpAtOnce) {
  gate::toolPool one(1);
  limits.pool = &one;
  limits.toolTimeout = 20s;
  gate::cancelToken holderToken;
  auto holder = start(holderToken, stubs.tool("long", "exec sleep 30"), limits);
  ASSERT_TRUE(eventually([&] { return one.available() == 0; }));
  auto tool = stubs.tool("append", R"(echo "$1" >> "$STUBS/order")");
  std::vector<std::future<gate::runResult>> waiting;
  std::vector<std::unique_ptr<gate::cancelToken>> tokens;
  for (int i = 0; i < 6; ++i) {
    tokens.push_back(std::make_unique<gate::cancelToken>());
    auto p = std::make_shared<std::promise<gate::runResult>>();
    waiting.push_back(p->get_future());
    gate::runCLI(*tokens.back(), tool, {std::to_string(i)}, {}, limits, true,
                 [p](gate::runResult r) { p->set_value(std::move(r)); });
  }
  // A stream that ends while its run waits: the run ends now, with the worker still busy.
  tokens[2]->cancel();
  ASSERT_EQ(waiting[2].wait_for(5s), std::future_status::ready);
  EXPECT_EQ(waiting[2].get().error->end, childEnd::cancelled);
  EXPECT_EQ(one.available(), 0u);
  holderToken.cancel();
  for (int i : {0, 1, 3, 4, 5}) EXPECT_FALSE(waiting[static_cast<std::size_t>(i)].get().error) << i;
  EXPECT_EQ(stubs.read("order"), "0\n1\n3\n4\n5\n");
  EXPECT_EQ(holder.get().error->end, childEnd::cancelled);
}

// A worker that frees up takes the oldest run of the next tenant in turn: one tenant's backlog
// does not hold up another's run, and each tenant's own runs keep their order.
TEST_F(RunnerTest, WaitingRunsAreTakenRoundRobinAcrossTenants) {
  gate::toolPool one(1);
  limits.pool = &one;
  gate::cancelToken holderToken;
  auto holder = start(holderToken, stubs.tool("long", "exec sleep 30"), limits);
  ASSERT_TRUE(eventually([&] { return one.available() == 0; }));
  auto tool = stubs.tool("append", R"(echo "$1" >> "$STUBS/order")");
  const std::pair<const char*, const char*> runs[] = {
      {"a", "a1"}, {"a", "a2"}, {"a", "a3"}, {"b", "b1"}, {"c", "c1"}, {"b", "b2"}, {"", "none"}};
  std::vector<std::future<gate::runResult>> waiting;
  for (const auto& [tenant, tag] : runs) {
    auto p = std::make_shared<std::promise<gate::runResult>>();
    waiting.push_back(p->get_future());
    gate::runCLI(token, tool, {tag}, {}, limits, true,
                 [p](gate::runResult r) { p->set_value(std::move(r)); }, tenant);
  }
  holderToken.cancel();
  for (auto& w : waiting) EXPECT_FALSE(w.get().error);
  EXPECT_EQ(stubs.read("order"), "a1\nb1\nc1\nnone\na2\nb2\na3\n");
  EXPECT_EQ(holder.get().error->end, childEnd::cancelled);
}

// What a get's output is charged to as it arrives is handed on with a successful reply's fields
// and given back otherwise; a refused piece ends the run.
TEST_F(RunnerTest, OutputIsChargedAsItArrives) {
  struct budget : gate::outputBudget {
    bool take(std::size_t n) override {
      if (held + n > limit) return false;
      held += n;
      return true;
    }
    void giveBack(std::size_t n) override { held -= n; }
    std::size_t held = 0, limit = 5000;
  } b;
  logCapture log;
  auto answer = [&] {
    std::promise<gate::streamReply> p;
    gate::answerGet({token, identity, limits, &b}, gate::streamRequest{"get", {}, "g"},
                    [&p](gate::streamReply r) { p.set_value(std::move(r)); });
    return p.get_future().get();
  };
  stubs.tool("resolve", "printf '\"%04000d\"' 0");
  EXPECT_EQ(answer().fields.size(), 4002u);
  EXPECT_EQ(b.held, 4002u);
  b.held = 0;
  stubs.tool("resolve", "printf '\"%04000d\"' 0; exit 3");
  EXPECT_EQ(answer().failed, "error");
  EXPECT_EQ(b.held, 0u);
  stubs.tool("resolve", "echo $$ > \"$STUBS/pid\"; printf '\"%06000d\"' 0; exec sleep 30");
  EXPECT_EQ(answer().failed, "error");
  EXPECT_EQ(b.held, 0u);
  EXPECT_FALSE(pidAlive(std::stoi(stubs.read("pid"))));
}

TEST_F(RunnerTest, OutputPastTheCapKillsTheToolAndAnswersError) {
  limits.outputCap = 1000;
  logCapture log;
  stubs.tool("resolve", "printf '\"%0998d\"' 0");
  EXPECT_EQ(get().fields.size(), 1000u);
  stubs.tool("resolve", "echo $$ > \"$STUBS/pid\"; printf '\"%0999d\"' 0; exec sleep 30");
  EXPECT_EQ(get().failed, "error");
  EXPECT_FALSE(pidAlive(std::stoi(stubs.read("pid"))));
  // The set tool's output is never used, so it is not kept and not capped.
  stubs.tool("set", "head -c 100000 /dev/zero");
  EXPECT_EQ(set().failed, "");
  EXPECT_EQ(log.lines(), std::vector<std::string>{"zorv-config-gate: identity=\"team \\\"a\\\"\" get error"});
}

}  // namespace
