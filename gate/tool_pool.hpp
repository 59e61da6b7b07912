// The pool that runs the tools' children: one child per run, bounded in number and in time. Runs
// wait for one of the pool's workers in a queue per tenant (container), taken round robin across
// the tenants, so no tenant waits behind another's backlog; a worker starts the child, watches
// it to its end on its own thread and hands the outcome on from there. What the runs mean to a
// consumer is tool_answers.hpp's.
#pragma once
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "common/child.hpp"
#include "common/fd.hpp"
#include "common/tools.hpp"
#include "gate/token.hpp"

namespace gate {

class toolPool;

struct runnerLimits {
  runnerLimits() = default;  // not an aggregate: see streamLimits
  std::chrono::steady_clock::duration toolTimeout = std::chrono::seconds(30);
  std::string resolveTool{common::kResolveTool};
  std::string setTool{common::kSetTool};
  // A get tool's output past this is not buffered: the tool is killed and the run fails.
  std::size_t outputCap = std::size_t{16} << 20;
  toolPool* pool = nullptr;  // where the runs go; must be set before the first run
};

// How a run ended when it did not succeed, in the child runner's words; a run whose token ended
// or whose deadline passed while it waited for a worker ends `cancelled` or `deadline` as one
// that was running does.
struct runError {
  common::childEnd end = common::childEnd::exited;
  int status = 0;  // exit status, signal number or errno; 0 for the ends of our making
  std::string message;
};

struct runResult {
  std::string output;
  // Empty when the child exited by itself with status 0 and closed its output.
  std::optional<runError> error;
};

// Called once per run, on the thread that finished it: a worker, or the pool's clock thread for
// a run that ended while it waited.
using runDone = std::function<void(runResult)>;

struct toolJob;

// A fixed number of workers, one run each at a time. A worker that frees up takes the oldest
// waiting run of the next tenant in turn; the pool itself bounds no tenant's waiting runs.
class toolPool {
 public:
  explicit toolPool(std::size_t workers);
  ~toolPool();  // runs still waiting end as cancelled
  toolPool(const toolPool&) = delete;
  toolPool& operator=(const toolPool&) = delete;

  void submit(std::shared_ptr<toolJob> job);
  std::size_t available() const;  // workers not running a job

 private:
  struct worker;
  void work(worker& w);
  void keepTime();
  void finishWaiting(const std::shared_ptr<toolJob>& job, common::childEnd why);

  // The waiting runs of one tenant, oldest first.
  struct tenantRuns {
    std::string tenant;
    std::deque<std::shared_ptr<toolJob>> runs;
  };
  void queue(std::shared_ptr<toolJob> job);
  std::shared_ptr<toolJob> next();

  mutable std::mutex mu_;
  // Tenants with waiting runs, the one whose turn is next first.
  std::list<tenantRuns> turns_;
  std::unordered_map<std::string_view, std::list<tenantRuns>::iterator> waiting_;
  // Idle workers, the latest last: a run goes to the one idle the shortest time, whose thread
  // and CPU are the likeliest to be warm.
  std::vector<worker*> idle_;
  std::size_t running_ = 0;
  bool stopping_ = false;
  bool spin_ = false;  // idle workers look for a run before they sleep
  steadyClock::time_point clockWake_ = steadyClock::time_point::max();
  common::uniqueFd clockFd_;  // wakes the clock thread: a cancel, an earlier deadline, an adoption
  std::vector<common::uniqueFd> adopted_;  // children that outlived their second kill
  std::vector<std::unique_ptr<worker>> workers_;
  std::thread clock_;
};

// Whether the gate's threads may look for work for a moment before they sleep: only with 4 CPUs
// or more to run on, where the look does not take the CPU a tool or a worker needs.
bool enoughCpusToLook();

// The gate's pool: this many workers.
inline constexpr std::size_t kToolWorkers = 24;

// Hands the run to the pool and returns at once; `done` gets the outcome. The token must
// outlive the run (the stream's does: `done` holds the stream), and so must `tenant`, the key
// of the queue the run waits in. The output is kept only when `keepOutput` holds, each piece of
// it first passed to `admitOutput` if given (false ends the run as past its cap).
void runCLI(cancelToken& token, const std::string& path, const std::vector<std::string>& args,
            std::optional<std::string> input, const runnerLimits& limits, bool keepOutput,
            runDone done, std::string_view tenant = {},
            std::function<bool(std::size_t)> admitOutput = {});

bool exitedWith(const runError& error, int status);
}  // namespace gate
