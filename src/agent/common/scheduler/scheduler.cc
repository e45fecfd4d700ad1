/*
 * Runs registered jobs on fixed periods: AddJob wraps each job in the wrapper chain and stores it
 * as an entry in the shared Core, and Start plans every entry and starts Loop on its own thread.
 * Loop sleeps on the Core's condition variable until the earliest monotonic due time, then
 * launches each due job on a detached thread and replans it. Start, Stop, AddJob, Entries and Loop
 * share the Core's entries and running flag under its mutex. The updater's layer (ScheduleCronJob,
 * RunOnceAndSchedule, OneRunAtATime) waits an initial delay plus jitter, registers the job, and
 * makes one immediate unwrapped run with its own fault guard.
 */
#include "agent/common/scheduler/scheduler.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <exception>

#include <system_error>

#include "base/random.h"
#include "base/result.h"
#include "base/stacktrace.h"
#include "base/strings.h"
#include "base/write.h"

namespace zorvex::scheduler {
namespace {

// Standard error is the last resort of error reports: a failure to write there is dropped.
void WriteStderr(std::string_view text) {
  (void)base::WriteAll(STDERR_FILENO, text, "/dev/stderr");
}

class StderrWriter final : public logger::Writer {
 public:
  void Write(std::string_view line) override { WriteStderr(line); }
};

class ErrorLogger final : public Logger {
 public:
  explicit ErrorLogger(std::shared_ptr<logger::Writer> out) : out_(std::move(out)) {}

  void Info(std::string_view, const std::vector<std::pair<std::string, std::string>>&) override {}

  void Error(std::string_view error, std::string_view message,
             const std::vector<std::pair<std::string, std::string>>& kvs) override {
    // The whole entry is built as one string and handed to the writer in a single Write, so its
    // parts cannot interleave with other writers' lines.
    std::string line = logger::LinePrefix(__FILE__, __LINE__, /*long_flags=*/true);
    line.append(message);
    line.append(", error=");
    // A fault's text may quote anything; the stack beside it is already bounded.
    line.append(base::CutText(error));
    for (const auto& [key, value] : kvs) {
      line.append(", ");
      line.append(key);
      line.push_back('=');
      line.append(value);
    }
    // The line is never empty here, because ", error=" was already appended, so back() is valid.
    if (line.back() != '\n') line.push_back('\n');
    Output()->Write(line);
  }

 private:
  // The rotating writer is looked up on every entry: it is made after the logger may have been.
  std::shared_ptr<logger::Writer> Output() const {
    // An explicit writer wins; otherwise the rotating writer, and failing that one standard-error
    // writer shared by every ErrorLogger and made on first need.
    if (out_) return out_;
    if (auto rotating = logger::RotatingWriterInstance()) return rotating;
    static const auto stderr_writer = std::make_shared<StderrWriter>();
    return stderr_writer;
  }

  std::shared_ptr<logger::Writer> out_;
};

// A job with one run token: a run that finds it taken (the previous run has not returned) is
// skipped, and `on_skip` says so. The scheduler's skip-if-running wrapper and OneRunAtATime are
// this job with their own line.
class RunTokenJob final : public Job {
 public:
  RunTokenJob(std::shared_ptr<Job> inner, std::function<void()> on_skip)
      : inner_(std::move(inner)), on_skip_(std::move(on_skip)) {}

  void Run() override {
    bool idle = false;
    // Only the caller that flips the token from false to true runs the job; a concurrent caller
    // sees true and is skipped.
    if (!running_.compare_exchange_strong(idle, true)) {
      on_skip_();
      return;
    }
    // The token is released on every way out of inner_->Run(), including a fault unwinding through
    // it, so one fault cannot leave every later run skipped.
    struct Release {
      std::atomic<bool>& token;
      ~Release() { token.store(false); }
    } release{running_};
    inner_->Run();
  }

 private:
  std::shared_ptr<Job> inner_;
  std::function<void()> on_skip_;
  std::atomic<bool> running_{false};
};

class RecoverJob final : public Job {
 public:
  RecoverJob(std::shared_ptr<Job> inner, std::shared_ptr<Logger> log)
      : inner_(std::move(inner)), log_(std::move(log)) {}

  void Run() override {
    try {
      inner_->Run();
    } catch (...) {
      std::string fault = CurrentFaultText();
      // The fault is caught here, so the entry stays registered and its next firing runs as usual.
      log_->Error(fault, "panic", {{"stack", "...\n" + base::StackTrace(65536)}});
    }
  }

 private:
  std::shared_ptr<Job> inner_;
  std::shared_ptr<Logger> log_;
};

// Periods and delays come from the configuration file; beyond a century they would only
// overflow the time arithmetic, so they are held there.
constexpr int64_t kLongestSeconds = int64_t{100} * 365 * 24 * 3600;

// Bounding each term to ±100 years means the sum of two bounded terms cannot overflow int64_t.
int64_t ClampSeconds(int64_t s) { return std::clamp(s, -kLongestSeconds, kLongestSeconds); }

}  // namespace

base::SystemTime ConstantDelaySchedule::Next(base::SystemTime t) const {
  auto since = t.time_since_epoch();
  // The fraction is dropped before the delay is added: t = 100.7 s past the epoch with a 60 s
  // delay gives 160 s.
  auto whole = std::chrono::floor<std::chrono::seconds>(since);
  return base::SystemTime(std::chrono::duration_cast<base::SystemTime::duration>(whole)) +
         std::chrono::duration_cast<base::SystemTime::duration>(delay_);
}

std::shared_ptr<ConstantDelaySchedule> Every(base::Duration period) {
  // For example, 500 ms becomes 1 s, and 2.5 s is floored to 2 s.
  if (period < std::chrono::seconds(1)) period = std::chrono::seconds(1);
  return std::make_shared<ConstantDelaySchedule>(std::chrono::floor<std::chrono::seconds>(period));
}

std::shared_ptr<Logger> NewErrorLogger(std::shared_ptr<logger::Writer> out) {
  return std::make_shared<ErrorLogger>(std::move(out));
}

JobWrapper SkipIfStillRunning(std::shared_ptr<Logger> log) {
  return [log = std::move(log)](std::shared_ptr<Job> job) -> std::shared_ptr<Job> {
    return std::make_shared<RunTokenJob>(std::move(job), [log] { log->Info("skip", {}); });
  };
}

JobWrapper Recover(std::shared_ptr<Logger> log) {
  return [log = std::move(log)](std::shared_ptr<Job> job) -> std::shared_ptr<Job> {
    return std::make_shared<RecoverJob>(std::move(job), log);
  };
}

JitterSource ProcessJitter() {
  // A non-positive bound yields 0 without drawing.
  return [](int64_t n) -> int64_t { return n <= 0 ? 0 : base::RandomIntn(n); };
}

struct Scheduler::Core {
  struct Entry {
    EntryID id;
    std::shared_ptr<Schedule> schedule;
    std::shared_ptr<Job> job;  // wrapped in the chain
    base::SystemTime next{};
    base::SystemTime prev{};
    // When `next` is due, on the monotonic clock: the scheduler waits for this, so that a step
    // of the wall clock neither stretches a period nor fires every entry at once.
    base::MonoTime due = base::MonoTime::max();
  };

  // Called with mu held: the entry's next firing, one schedule step from the moment read as
  // `wall` and `mono` (both read together, before any run of this round starts).
  void Plan(Entry& e, base::SystemTime wall, base::MonoTime mono) const {
    e.next = e.schedule->Next(wall);
    // An entry already due fires in the next round (due = mono). Otherwise the wall gap is moved
    // onto the monotonic clock: at wall 12:00:05.7 with Every(10s), next is 12:00:15 and due is
    // mono plus 9.3 s.
    e.due = e.next <= wall ? mono : base::MonoAfter(mono, e.next - wall);
  }

  Core(std::shared_ptr<base::WaitableClock> c, std::shared_ptr<Logger> l)
      : clock(std::move(c)), logger(std::move(l)) {}

  // Called with mu held.
  void Launch(const std::shared_ptr<Job>& job) {
    try {
      // The thread holds its own copy of the shared_ptr, so the job stays alive while it runs even
      // after the entry or scheduler is gone.
      std::thread([job] { job->Run(); }).detach();
    } catch (const std::system_error& e) {
      logger->Error(e.what(), "failed to start a run", {});
    }
  }

  const std::shared_ptr<base::WaitableClock> clock;
  const std::shared_ptr<Logger> logger;
  std::mutex mu;
  std::condition_variable cv;  // an entry was added, or the scheduler was stopped
  std::vector<Entry> entries;
  bool running = false;
  EntryID last_id = 0;
};

Scheduler::Scheduler(Options options, std::vector<JobWrapper> chain)
    : options_(std::move(options)), chain_(std::move(chain)) {
  // Null options are filled in so Core and the accessors can dereference them unconditionally.
  if (!options_.clock) options_.clock = base::RealWaitableClock();
  if (!options_.jitter) options_.jitter = ProcessJitter();
  if (!options_.logger) options_.logger = NewErrorLogger();
  core_ = std::make_shared<Core>(options_.clock, options_.logger);
}

Scheduler::~Scheduler() { Stop(); }

EntryID Scheduler::AddJob(std::shared_ptr<Schedule> schedule, std::shared_ptr<Job> job) {
  // Applied from the back so that chain_[0] ends up outermost: with {Skip, Recover}, the result is
  // Skip(Recover(job)).
  for (auto it = chain_.rbegin(); it != chain_.rend(); ++it) job = (*it)(std::move(job));
  EntryID id;
  {
    std::lock_guard lock(core_->mu);
    id = ++core_->last_id;
    Core::Entry entry{id, std::move(schedule), std::move(job)};
    // Before Start the entry keeps due = max, and Start plans it with all the others.
    if (core_->running) core_->Plan(entry, core_->clock->Now(), core_->clock->Monotonic());
    core_->entries.push_back(std::move(entry));
  }
  // Wakes Loop so it recomputes the earliest due time, which the new entry may have moved earlier.
  core_->cv.notify_all();
  return id;
}

void Scheduler::Start() {
  std::lock_guard control(control_mu_);
  {
    std::lock_guard lock(core_->mu);
    if (core_->running) return;
  }
  // Assigning a new thread to a joinable std::thread calls std::terminate, so any earlier loop
  // thread is joined first.
  if (loop_.joinable()) loop_.join();
  {
    std::lock_guard lock(core_->mu);
    core_->running = true;
    const base::SystemTime wall = core_->clock->Now();
    const base::MonoTime mono = core_->clock->Monotonic();
    for (auto& e : core_->entries) core_->Plan(e, wall, mono);
  }
  // std::thread copies core_, and Loop's reference binds to that copy, so Core outlives the
  // Scheduler if the thread is detached.
  loop_ = std::thread(&Scheduler::Loop, core_);
}

void Scheduler::Stop() {
  std::lock_guard control(control_mu_);
  {
    std::lock_guard lock(core_->mu);
    core_->running = false;
  }
  core_->cv.notify_all();
  if (!loop_.joinable()) return;
  // A thread joining itself throws std::system_error, so a Stop made on the loop thread detaches
  // it instead.
  if (loop_.get_id() == std::this_thread::get_id()) {
    loop_.detach();
  } else {
    loop_.join();
  }
}

std::vector<EntryInfo> Scheduler::Entries() const {
  std::lock_guard lock(core_->mu);
  std::vector<EntryInfo> out;
  for (const auto& e : core_->entries) out.push_back(EntryInfo{e.id, e.next, e.prev});
  return out;
}

void Scheduler::Loop(const std::shared_ptr<Core>& core) {
  std::unique_lock lock(core->mu);
  while (core->running) {
    base::MonoTime earliest = base::MonoTime::max();
    // With no entries, earliest stays at max and the wait lasts until AddJob or Stop notifies.
    for (const auto& e : core->entries) earliest = std::min(earliest, e.due);
    core->clock->WaitUntil(core->cv, lock, earliest);
    // Re-checked after the wait, because Stop may have been the reason for waking.
    if (!core->running) break;
    // Both clocks are read once per round, so every entry fired in this round is planned from the
    // same moment.
    const base::SystemTime wall = core->clock->Now();
    const base::MonoTime now = core->clock->Monotonic();
    for (auto& e : core->entries) {
      if (e.due > now) continue;
      core->Launch(e.job);
      // prev records the scheduled time that fired, not the moment of launch.
      e.prev = e.next;
      core->Plan(e, wall, now);
    }
  }
}

std::shared_ptr<Scheduler> NewScheduler(Options options) {
  if (!options.logger) options.logger = NewErrorLogger();
  // Skip sits outside Recover, so a skipped run never reaches Recover, and a fault is caught
  // inside the token hold before the token is released.
  std::vector<JobWrapper> chain = {SkipIfStillRunning(options.logger), Recover(options.logger)};
  return std::make_shared<Scheduler>(std::move(options), std::move(chain));
}

base::Duration TimingParams::getInitDelayPlusJitter() const {
  return getInitDelayPlusJitter(ProcessJitter());
}

base::Duration TimingParams::getInitDelayPlusJitter(const JitterSource& jitter) const {
  // The draw is clamped into [0, InitJitter-1] whatever the source returns: InitDelay 30,
  // InitJitter 10 and a draw of 7 give 37 s.
  int64_t extra = InitJitter > 0 ? std::clamp<int64_t>(jitter(InitJitter), 0, InitJitter - 1) : 0;
  return std::chrono::seconds(ClampSeconds(ClampSeconds(InitDelay) + ClampSeconds(extra)));
}

base::Duration TimingParams::getPeriod() const {
  return std::chrono::seconds(ClampSeconds(Period));
}

void ScheduleCronJob(std::shared_ptr<base::StopSignal> stopping,
                     std::shared_ptr<Scheduler> scheduler, TimingParams params,
                     std::shared_ptr<Job> job) {
  // The thread owns shared_ptrs to the signal, scheduler and job, so all of them stay alive for
  // the whole wait after this function returns.
  std::thread([stopping = std::move(stopping), scheduler = std::move(scheduler),
               params = std::move(params), job = std::move(job)] {
    const base::WaitableClock& clock = scheduler->clock();
    const base::MonoTime start = clock.Monotonic();
    const base::Duration wait = params.getInitDelayPlusJitter(scheduler->jitter());
    logger::Printf("Waiting %v before scheduling %v\n", wait, params.JobName);
    // The wait is measured on the monotonic clock from `start`. A true result means `stopping` was
    // raised first, and then the job is never registered.
    if (stopping->WaitUntil(clock, base::MonoAfter(start, wait))) {
      logger::Printf("Stopping before scheduling %s after %v\n", params.JobName,
                     std::chrono::duration_cast<base::Duration>(clock.Monotonic() - start));
      return;
    }
    logger::Printf("Scheduling %s to run every %v\n", params.JobName, params.getPeriod());
    RunOnceAndSchedule(*scheduler, Every(params.getPeriod()), job);
  }).detach();
}

void RunOnceAndSchedule(Scheduler& scheduler, std::shared_ptr<Schedule> schedule,
                        const std::shared_ptr<Job>& job) {
  // AddJob wraps its own reference in the chain, while the immediate run below uses the same job
  // unwrapped.
  scheduler.AddJob(std::move(schedule), job);
  std::thread([job] { runJob(*job); }).detach();
}

std::shared_ptr<Job> OneRunAtATime(std::shared_ptr<Job> job, std::string name) {
  // Every run, the immediate first one included, takes this job's token.
  return std::make_shared<RunTokenJob>(std::move(job), [name = std::move(name)] {
    logger::Debugf("Skipping a run of %s: the previous run has not ended", name);
  });
}

void runJob(Job& job) {
  try {
    job.Run();
  } catch (...) {
    // The fault text is read inside the catch, the only place CurrentFaultText has an exception to
    // describe.
    logger::Print("error in running a job, ignoring, it will be rerun by cron " +
                  CurrentFaultText());
    WriteStderr(base::StackTrace());
  }
}

std::string CurrentFaultText() {
  // std::current_exception gives the exception being handled, so this must be called from within a
  // catch block.
  return base::FaultText(std::current_exception(), "unknown fault");
}

}  // namespace zorvex::scheduler
