// The periodic job scheduler: a small cron-style core (fixed-period schedules, job wrappers, a
// loop thread and one thread per run) and the updater's layer on top of it (an initial delay
// plus jitter before a job is registered, an immediate first run, fault guards).
//
// Nothing here polls: the loop thread sleeps on a condition variable until the next entry is
// due, and the waiting threads sleep on the stopping signal until their delay has passed.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "agent/common/logger/logger.h"
#include "base/clock.h"
#include "base/format.h"

namespace zorvex::scheduler {

// Anything the scheduler can run.
class Job {
 public:
  virtual ~Job() = default;
  virtual void Run() = 0;
};

// A job made of a function.
class FuncJob final : public Job {
 public:
  explicit FuncJob(std::function<void()> fn) : fn_(std::move(fn)) {}
  void Run() override { fn_(); }

 private:
  std::function<void()> fn_;
};

// When an entry is due next, given the time of its previous firing (or of its registration).
class Schedule {
 public:
  virtual ~Schedule() = default;
  virtual base::SystemTime Next(base::SystemTime t) const = 0;
};

// Fires every `delay`, a whole number of seconds of at least one; the next time is the given
// time plus the delay with the given time's fraction of a second dropped.
class ConstantDelaySchedule final : public Schedule {
 public:
  explicit ConstantDelaySchedule(base::Duration delay) : delay_(delay) {}
  base::SystemTime Next(base::SystemTime t) const override;
  base::Duration delay() const { return delay_; }

 private:
  base::Duration delay_;
};

// A fixed-period schedule: periods under a second become one second, and a fraction of a second
// is cut off.
std::shared_ptr<ConstantDelaySchedule> Every(base::Duration period);

// The scheduler's logger: entries are a message followed by key/value pairs.
class Logger {
 public:
  virtual ~Logger() = default;
  virtual void Info(std::string_view message,
                    const std::vector<std::pair<std::string, std::string>>& kvs) = 0;
  virtual void Error(std::string_view error, std::string_view message,
                     const std::vector<std::pair<std::string, std::string>>& kvs) = 0;
};

// A logger that writes error entries only, as one line each: the long line prefix, the message,
// ", error=<error>", then ", <key>=<value>" per pair. Lines go to `out` when given, else to the
// process's rotating log writer when there is one, else to standard error. Informational
// entries are dropped.
std::shared_ptr<Logger> NewErrorLogger(std::shared_ptr<logger::Writer> out = nullptr);

// Wraps a job in another; a chain applies its wrappers outermost first.
using JobWrapper = std::function<std::shared_ptr<Job>(std::shared_ptr<Job>)>;

// Each wrapped job has one run token; a run that finds it taken (the previous run has not
// returned) is skipped with an informational entry.
JobWrapper SkipIfStillRunning(std::shared_ptr<Logger> log);

// Catches a fault (an exception escaping Run) and logs the error entry "panic" with the fault
// and a stack trace of at most 65536 bytes; the job stays registered.
JobWrapper Recover(std::shared_ptr<Logger> log);

// Draws a whole number uniformly from [0, n); n is positive.
using JitterSource = std::function<int64_t(int64_t n)>;

// Draws from the process's generator (base::ProcessRandom), seeded once when it is made: one
// seeded afresh from the clock on every draw gives draws made in the same instant (the jobs
// scheduled together at start) the same jitter.
JitterSource ProcessJitter();

struct Options {
  std::shared_ptr<base::WaitableClock> clock = base::RealWaitableClock();
  JitterSource jitter = ProcessJitter();
  // Null: NewErrorLogger() (error entries to the rotating log file or standard error).
  std::shared_ptr<Logger> logger;
};

using EntryID = int;

// What a test may want to see of an entry.
struct EntryInfo {
  EntryID id = 0;
  base::SystemTime next;  // zero until the scheduler has started
  base::SystemTime prev;  // zero until the entry has fired
};

class Scheduler {
 public:
  Scheduler(Options options, std::vector<JobWrapper> chain);
  ~Scheduler();
  Scheduler(const Scheduler&) = delete;
  Scheduler& operator=(const Scheduler&) = delete;

  // Registers a job (wrapped in the chain), before or after Start. Its first firing is one
  // schedule step after registration, or after Start when registered before it.
  EntryID AddJob(std::shared_ptr<Schedule> schedule, std::shared_ptr<Job> job);

  // Runs the loop on a thread of its own; each due entry's wrapped job runs on a new thread.
  // Does nothing when already running.
  void Start();

  // No further runs start; runs in progress go on and are not waited for (they keep what they
  // use alive themselves). Does nothing when not running.
  void Stop();

  std::vector<EntryInfo> Entries() const;
  const base::WaitableClock& clock() const { return *options_.clock; }
  const JitterSource& jitter() const { return options_.jitter; }
  const std::shared_ptr<Logger>& logger() const { return options_.logger; }

 private:
  struct Core;
  static void Loop(const std::shared_ptr<Core>& core);

  Options options_;
  std::vector<JobWrapper> chain_;
  std::shared_ptr<Core> core_;
  std::mutex control_mu_;  // serialises Start and Stop
  std::thread loop_;
};

// The updater's scheduler: the error-only logger and the chain skip-if-running (outer) around
// recovery (inner).
std::shared_ptr<Scheduler> NewScheduler(Options options = {});

// The timing of one job; all values are whole seconds.
struct TimingParams {
  int64_t Period = 0;
  int64_t InitDelay = 0;
  int64_t InitJitter = 0;  // exclusive upper bound of the random part of the first wait
  std::string JobName;

  // InitDelay plus a random whole number of seconds below InitJitter (none when InitJitter is
  // not positive).
  base::Duration getInitDelayPlusJitter() const;
  base::Duration getInitDelayPlusJitter(const JitterSource& jitter) const;
  base::Duration getPeriod() const;
};

// Starts a thread that waits the job's initial delay plus jitter (given up when `stopping` is
// raised), then registers the job on its period and runs it once at once. Returns at once.
void ScheduleCronJob(std::shared_ptr<base::StopSignal> stopping,
                     std::shared_ptr<Scheduler> scheduler, TimingParams params,
                     std::shared_ptr<Job> job);

// Registers the job and starts one run of it at once on a thread of its own; that first run is
// not subject to the wrappers and has its own fault guard (runJob). So the scheduled runs never
// overlap one another, but the first scheduled run goes out while the immediate one still runs.
void RunOnceAndSchedule(Scheduler& scheduler, std::shared_ptr<Schedule> schedule,
                        const std::shared_ptr<Job>& job);

// The job with one run token of its own, taken by every run whoever starts it (the immediate
// first run included): a run that finds it taken is skipped, with the debug line "Skipping a
// run of NAME: the previous run has not ended". For a job whose runs must never overlap.
std::shared_ptr<Job> OneRunAtATime(std::shared_ptr<Job> job, std::string name);

// Runs the job once; a fault is logged with its stack trace on standard error, and swallowed.
void runJob(Job& job);

// The text of the exception in flight (call from a catch block).
std::string CurrentFaultText();

}  // namespace zorvex::scheduler
