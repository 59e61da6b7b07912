// The tool pool: the runs waiting per tenant, taken in turn, and the worker threads that carry
// them out.
#include "gate/tool_pool.hpp"

#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <stdexcept>

#include "common/child.hpp"
#include "common/os_error.hpp"

namespace gate {

using common::uniqueFd;

namespace {
constexpr auto kLookBeforeSleeping = std::chrono::microseconds(200);

// Writing a tool's input must not kill the gate when the tool stops reading early.
void ignoreSigpipe() {
  static std::once_flag once;
  std::call_once(once, [] { ::signal(SIGPIPE, SIG_IGN); });
}

uniqueFd newEventfd() {
  uniqueFd fd(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
  if (!fd) throw std::runtime_error("eventfd: " + common::errnoText(errno));
  return fd;
}

void kick(int fd) {
  if (fd >= 0) ::eventfd_write(fd, 1);
}

int msUntil(steadyClock::time_point t) {
  if (t == steadyClock::time_point::max()) return -1;
  auto left = std::chrono::ceil<std::chrono::milliseconds>(t - steadyClock::now()).count();
  return static_cast<int>(std::clamp<long long>(left, 0, 1 << 30));
}

// What the gate says of a run that did not succeed: the child runner's description, but for the
// two ends the gate names in its own words.
runError failureOf(const common::childResult& c, const std::string& path) {
  using common::childEnd;
  switch (c.end) {
    case childEnd::deadline: return {c.end, 0, "tool deadline passed"};
    case childEnd::outputHeld: return {c.end, 0, "output pipes held open after the exit"};
    case childEnd::exited:
    case childEnd::signaled:
    case childEnd::notStarted: return {c.end, c.status, common::describe(c, path)};
    case childEnd::cancelled:
    case childEnd::outputCapped:
    case childEnd::lost: break;
  }
  return {c.end, 0, common::describe(c, path)};
}

std::optional<runError> classify(const common::childResult& c, const std::string& path) {
  if (c.ok()) return std::nullopt;
  return failureOf(c, path);
}

// A run its token or its deadline ended before its child was started.
runError tokenEnd(common::childEnd why) {
  common::childResult ended;
  ended.end = why;
  return failureOf(ended, {});
}
}  // namespace

// One run from submit to done. Its token hook wakes whoever watches the run at the moment:
// the clock thread while it waits, its worker while it runs.
struct toolJob {
  explicit toolJob(cancelToken& t) : token(t) {
    hook.fn = [](void* self) { kick(static_cast<toolJob*>(self)->wakeFd.load()); };
    hook.arg = this;
  }

  cancelToken& token;
  std::string_view tenant;
  common::childSpec spec;
  std::optional<std::string> input;
  steadyClock::duration timeout{};
  steadyClock::time_point deadline;
  runDone done;
  std::atomic<int> wakeFd{-1};
  cancelToken::hook hook;

  void finish(runResult r) {
    token.unsubscribe(hook);
    runDone d = std::move(done);
    d(std::move(r));
  }
};

struct toolPool::worker {
  common::childRunner runner;
  uniqueFd wake = newEventfd();
  std::thread thread;
  std::condition_variable handedOver;
  std::shared_ptr<toolJob> next;  // set, under the pool's lock, when it is handed a run
  std::atomic<bool> handed{false};
};

toolPool::toolPool(std::size_t workers) : clockFd_(newEventfd()) {
  spin_ = enoughCpusToLook();
  for (std::size_t i = 0; i < workers; ++i) workers_.push_back(std::make_unique<worker>());
  for (auto& w : workers_) w->thread = std::thread([this, &w = *w] { work(w); });
  clock_ = std::thread([this] { keepTime(); });
}

toolPool::~toolPool() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  for (auto& w : workers_) w->handedOver.notify_all();
  kick(clockFd_.get());
  for (auto& w : workers_) w->thread.join();
  clock_.join();
  for (auto& t : turns_)
    for (auto& job : t.runs) job->finish({{}, tokenEnd(common::childEnd::cancelled)});
  for (auto& pidfd : adopted_) ::waitid(P_PIDFD, static_cast<id_t>(pidfd.get()), nullptr, WEXITED);
}

std::size_t toolPool::available() const {
  std::lock_guard lock(mu_);
  return workers_.size() - running_;
}

bool enoughCpusToLook() {
  cpu_set_t cpus;
  CPU_ZERO(&cpus);
  return ::sched_getaffinity(0, sizeof cpus, &cpus) == 0 && CPU_COUNT(&cpus) >= 4;
}

void toolPool::submit(std::shared_ptr<toolJob> job) {
  job->wakeFd.store(clockFd_.get());
  if (!job->token.subscribe(job->hook)) return job->finish({{}, tokenEnd(common::childEnd::cancelled)});
  worker* w = nullptr;
  bool tellClock = false;
  {
    std::lock_guard lock(mu_);
    if (!idle_.empty()) {
      w = idle_.back();
      idle_.pop_back();
      w->next = std::move(job);
      w->handed.store(true, std::memory_order_release);
      ++running_;
    } else {
      queue(job);
      // A waiting run needs the clock only when it comes due before the clock would wake, or
      // when its token ended while it was on its way here (the hook found no queued run).
      if (job->deadline < clockWake_ || job->token.gone()) {
        clockWake_ = std::min(clockWake_, job->deadline);
        tellClock = true;
      }
    }
  }
  if (w) w->handedOver.notify_one();
  if (tellClock) kick(clockFd_.get());
}

void toolPool::work(worker& w) {
  for (;;) {
    std::shared_ptr<toolJob> job;
    {
      std::unique_lock lock(mu_);
      if (stopping_) return;
      if (!turns_.empty()) {
        job = next();
        ++running_;
      } else {
        idle_.push_back(&w);
        w.handed.store(false, std::memory_order_relaxed);
        // A consumer's next request often comes within a round trip of its last reply: the
        // worker that sent that reply looks for a moment before it sleeps, and takes the run
        // without a wake-up through the scheduler, which on an idle machine is what costs.
        // On a machine of two or three CPUs the look would take the CPU the request needs.
        if (spin_) {
          lock.unlock();
          auto until = steadyClock::now() + kLookBeforeSleeping;
          while (!w.handed.load(std::memory_order_acquire) && steadyClock::now() < until)
            __builtin_ia32_pause();
          lock.lock();
        }
        w.handedOver.wait(lock, [&] { return stopping_ || w.next; });
        if (!w.next) return;
        job = std::move(w.next);
      }
    }
    // From here a cancel wakes this worker; one that came before is seen by gone() below.
    job->wakeFd.store(w.wake.get());
    runResult r;
    if (job->token.gone()) {
      r.error = tokenEnd(common::childEnd::cancelled);
    } else if (steadyClock::now() >= job->deadline) {
      r.error = tokenEnd(common::childEnd::deadline);
    } else {
      common::childSpec& spec = job->spec;
      if (job->input) spec.input = *job->input;
      spec.deadline = job->deadline;
      spec.killWait = job->timeout;
      spec.outputWait = job->timeout;
      spec.cancelFd = w.wake.get();
      spec.cancelled = [&token = job->token] { return token.gone(); };
      spec.adopt = [this](uniqueFd pidfd) {
        {
          std::lock_guard lock(mu_);
          adopted_.push_back(std::move(pidfd));
        }
        kick(clockFd_.get());
      };
      common::childResult c = w.runner.run(spec);
      r.error = classify(c, spec.path);
      r.output = std::move(c.out);
    }
    {
      std::lock_guard lock(mu_);
      --running_;
    }
    job->finish(std::move(r));
  }
}

// Under mu_. A tenant that had nothing waiting joins the end of the turns.
void toolPool::queue(std::shared_ptr<toolJob> job) {
  auto found = waiting_.find(job->tenant);
  if (found == waiting_.end()) {
    turns_.push_back(tenantRuns{std::string(job->tenant), {}});
    auto t = std::prev(turns_.end());
    found = waiting_.emplace(std::string_view(t->tenant), t).first;
  }
  found->second->runs.push_back(std::move(job));
}

// Under mu_, with a run waiting: the oldest run of the tenant whose turn it is, and that
// tenant's next run, if any, waits for the turn after all the others.
std::shared_ptr<toolJob> toolPool::next() {
  auto t = turns_.begin();
  std::shared_ptr<toolJob> job = std::move(t->runs.front());
  t->runs.pop_front();
  if (t->runs.empty()) {
    waiting_.erase(t->tenant);
    turns_.erase(t);
  } else {
    turns_.splice(turns_.end(), turns_, t);
  }
  return job;
}

void toolPool::finishWaiting(const std::shared_ptr<toolJob>& job, common::childEnd why) {
  job->finish({{}, tokenEnd(why)});
}

// The queue's clock: ends the runs whose token ends or whose deadline passes while they wait,
// and reaps the children that outlived their second kill.
void toolPool::keepTime() {
  std::vector<pollfd> polls;
  for (;;) {
    steadyClock::time_point wake = steadyClock::time_point::max();
    polls.assign(1, {clockFd_.get(), POLLIN, 0});
    {
      std::lock_guard lock(mu_);
      if (stopping_) return;
      for (const auto& t : turns_)
        for (const auto& job : t.runs) wake = std::min(wake, job->deadline);
      clockWake_ = wake;
      for (const auto& pidfd : adopted_) polls.push_back({pidfd.get(), POLLIN, 0});
    }
    int ready = ::poll(polls.data(), polls.size(), msUntil(wake));
    if (ready < 0 && errno != EINTR) continue;
    if (ready > 0 && polls[0].revents) {
      std::uint64_t drained;
      ::eventfd_read(clockFd_.get(), &drained);
    }
    std::vector<std::pair<std::shared_ptr<toolJob>, common::childEnd>> ended;
    {
      std::lock_guard lock(mu_);
      for (std::size_t i = 1; i < polls.size(); ++i) {
        if (!polls[i].revents) continue;
        auto it = std::find_if(adopted_.begin(), adopted_.end(),
                               [&](const uniqueFd& fd) { return fd.get() == polls[i].fd; });
        if (it == adopted_.end()) continue;
        siginfo_t info{};
        int rc = ::waitid(P_PIDFD, static_cast<id_t>(it->get()), &info, WEXITED | WNOHANG);
        if ((rc == 0 && info.si_pid != 0) || (rc < 0 && errno == ECHILD)) adopted_.erase(it);
      }
      auto now = steadyClock::now();
      for (auto t = turns_.begin(); t != turns_.end();) {
        auto& runs = t->runs;
        for (auto it = runs.begin(); it != runs.end();) {
          std::optional<common::childEnd> why;
          if ((*it)->token.gone())
            why = common::childEnd::cancelled;
          else if (now >= (*it)->deadline)
            why = common::childEnd::deadline;
          if (!why) {
            ++it;
            continue;
          }
          ended.emplace_back(std::move(*it), *why);
          it = runs.erase(it);
        }
        if (runs.empty()) {
          waiting_.erase(t->tenant);
          t = turns_.erase(t);
        } else {
          ++t;
        }
      }
    }
    for (auto& [job, why] : ended) finishWaiting(job, why);
  }
}

void runCLI(cancelToken& token, const std::string& path, const std::vector<std::string>& args,
            std::optional<std::string> input, const runnerLimits& limits, bool keepOutput,
            runDone done, std::string_view tenant, std::function<bool(std::size_t)> admitOutput) {
  ignoreSigpipe();
  auto job = std::make_shared<toolJob>(token);
  job->tenant = tenant;
  job->spec.path = path;
  job->spec.argv.reserve(args.size() + 1);
  job->spec.argv.push_back(path);
  job->spec.argv.insert(job->spec.argv.end(), args.begin(), args.end());
  job->spec.keepOutput = keepOutput;
  job->spec.outputCap = keepOutput ? limits.outputCap : 0;
  if (keepOutput) job->spec.admitOutput = std::move(admitOutput);
  job->input = std::move(input);
  job->timeout = limits.toolTimeout;
  job->deadline = steadyClock::now() + limits.toolTimeout;
  job->done = std::move(done);
  limits.pool->submit(std::move(job));
}

bool exitedWith(const runError& error, int status) {
  return error.end == common::childEnd::exited && error.status == status;
}

}  // namespace gate
