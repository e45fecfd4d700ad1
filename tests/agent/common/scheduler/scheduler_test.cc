#include "agent/common/scheduler/scheduler.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <stdexcept>

#include "base/random.h"
#include "testing/counter.h"
#include "testing/fake_clock.h"
#include "testing/log_capture.h"
#include "testing/scoped_process_wide.h"

namespace zorvex::scheduler {
namespace {

using std::chrono::seconds;
using testing::Counter;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// 2024-05-01 13:45:10.25 UTC: a start time with a fraction of a second, which the fixed-period
// schedule drops.
const base::SystemTime kStart =
    base::SystemTime(seconds(1714571110)) + std::chrono::milliseconds(250);
const base::SystemTime kStartWhole = base::SystemTime(seconds(1714571110));

// A gate a job can block on until the test opens it.
class Gate {
 public:
  void Open() {
    {
      std::lock_guard lock(mu_);
      open_ = true;
    }
    cv_.notify_all();
  }
  void Pass() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return open_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

// Keeps every entry, informational ones too, so a test can see a skipped run.
class RecordingLogger final : public Logger {
 public:
  void Info(std::string_view message,
            const std::vector<std::pair<std::string, std::string>>&) override {
    if (message == "skip") skips.Add();
  }
  void Error(std::string_view error, std::string_view message,
             const std::vector<std::pair<std::string, std::string>>& kvs) override {
    std::lock_guard lock(mu);
    errors.push_back(std::string(message) + ": " + std::string(error));
  }
  Counter skips;
  std::mutex mu;
  std::vector<std::string> errors;
};

class CaptureWriter final : public logger::Writer {
 public:
  void Write(std::string_view line) override {
    {
      std::lock_guard lock(mu);
      lines.emplace_back(line);
    }
    written.Add();
  }
  std::vector<std::string> Lines() {
    std::lock_guard lock(mu);
    return lines;
  }
  std::mutex mu;
  std::vector<std::string> lines;
  Counter written;
};

std::shared_ptr<Job> CountingJob(Counter& runs) {
  return std::make_shared<FuncJob>([&runs] { runs.Add(); });
}

struct Fixture {
  explicit Fixture(std::shared_ptr<Logger> log = nullptr) {
    clock = std::make_shared<testing::FakeClock>(kStart);
    Options options;
    options.clock = clock;
    options.jitter = [this](int64_t n) {
      last_jitter_bound = n;
      return jitter;
    };
    options.logger = log ? std::move(log) : NewErrorLogger();
    // The updater's chain, inside a wrapper that counts finished runs (skipped ones included):
    // a test waits for that before moving the clock on, or the next run could find the previous
    // one still giving back its run token and be skipped.
    JobWrapper count_completed =
        [c = completed_](std::shared_ptr<Job> job) -> std::shared_ptr<Job> {
      return std::make_shared<FuncJob>([c, job] {
        job->Run();
        c->Add();
      });
    };
    sched = std::make_shared<Scheduler>(
        options, std::vector<JobWrapper>{count_completed, SkipIfStillRunning(options.logger),
                                         Recover(options.logger)});
  }
  ~Fixture() { sched->Stop(); }
  std::shared_ptr<Counter> completed_ = std::make_shared<Counter>();  // runs may outlive the test
  Counter& completed = *completed_;
  std::shared_ptr<testing::FakeClock> clock;
  int64_t jitter = 0;
  std::atomic<int64_t> last_jitter_bound{0};  // written by the waiting threads
  std::shared_ptr<Scheduler> sched;
};

TEST(ScheduleTest, EveryDropsFractionsAndRaisesShortPeriods) {
  struct Case {
    base::Duration period;
    base::SystemTime from;
    base::SystemTime want;
  };
  const Case cases[] = {
      {seconds(10), kStart, kStartWhole + seconds(10)},
      {seconds(10), kStartWhole, kStartWhole + seconds(10)},
      {std::chrono::milliseconds(1500), kStart, kStartWhole + seconds(1)},
      {seconds(0), kStart, kStartWhole + seconds(1)},
      {seconds(-5), kStart, kStartWhole + seconds(1)},
      {seconds(3600), kStart, kStartWhole + seconds(3600)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Every(c.period)->Next(c.from), c.want) << base::FormatDuration(c.period);
  }
}

TEST(TimingParamsTest, InitialWaitIsDelayPlusJitterBelowTheBound) {
  TimingParams p{3600, 3600, 120, "upgrader"};
  int64_t bound = 0;
  auto wait = p.getInitDelayPlusJitter([&](int64_t n) {
    bound = n;
    return int64_t{37};
  });
  EXPECT_EQ(bound, 120);
  EXPECT_EQ(wait, seconds(3637));
  EXPECT_EQ(base::FormatDuration(wait), "1h0m37s");
  EXPECT_EQ(p.getPeriod(), seconds(3600));

  // The process source stays in range; a bound of one always gives no jitter.
  for (int i = 0; i < 100; ++i) {
    auto w = p.getInitDelayPlusJitter();
    EXPECT_GE(w, seconds(3600));
    EXPECT_LT(w, seconds(3720));
  }
  EXPECT_EQ((TimingParams{10, 0, 1, "x"}).getInitDelayPlusJitter(), seconds(0));
  // No positive bound: no jitter rather than a fault.
  EXPECT_EQ((TimingParams{10, 5, 0, "x"}).getInitDelayPlusJitter(), seconds(5));
}

// The default jitter draws from the process's one generator, and goes on along its sequence: two
// draws made at once differ as the generator's numbers do, not repeat one seed's first number.
TEST(TimingParamsTest, DefaultJitterGoesOnAlongTheProcessGenerator) {
  auto fixed = std::make_shared<base::RandomSource>();
  fixed->Seed(7);
  base::RandomSource same;
  same.Seed(7);
  testing::ScopedProcessWide<base::RandomSource> installed(base::ProcessRandom(), fixed);
  const TimingParams p{60, 0, 1000000, "heartbeater"};
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(p.getInitDelayPlusJitter(), seconds(same.Intn(1000000))) << "draw " << i;
  }
  Options options;
  EXPECT_EQ(options.jitter(1000000), same.Intn(1000000));
}

TEST(SchedulerTest, FiresOnePeriodAfterTheLastFiringAtWholeSeconds) {
  Fixture f;
  Counter runs;
  f.sched->AddJob(Every(seconds(10)), CountingJob(runs));
  f.sched->Start();

  // Registered before start: first due one period after start, fraction dropped. The loop waits
  // for exactly that time and nothing earlier.
  const auto first = kStartWhole + seconds(10);
  ASSERT_TRUE(f.clock->BlockUntilDeadline(first));
  EXPECT_THAT(f.clock->Deadlines(), ElementsAre(first));

  f.clock->Set(first);
  ASSERT_TRUE(f.completed.WaitFor(1));
  ASSERT_TRUE(f.clock->BlockUntilDeadline(first + seconds(10)));

  // A late wake-up counts from when it fired, again at a whole second.
  f.clock->Set(first + seconds(10) + std::chrono::milliseconds(400));
  ASSERT_TRUE(runs.WaitFor(2));
  ASSERT_TRUE(f.clock->BlockUntilDeadline(first + seconds(20)));
  auto entries = f.sched->Entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].prev, first + seconds(10));
  EXPECT_EQ(entries[0].next, first + seconds(20));
  f.sched->Stop();
  EXPECT_EQ(runs.value(), 2);
}

TEST(SchedulerTest, JobsAddedAfterStartJoinTheLoopAndRunSeparately) {
  Fixture f;
  Counter fast, slow;
  f.sched->Start();
  ASSERT_TRUE(f.clock->BlockUntilDeadline(base::SystemTime::max()));  // nothing to do yet

  f.sched->AddJob(Every(seconds(60)), CountingJob(slow));
  ASSERT_TRUE(f.clock->BlockUntilDeadline(kStartWhole + seconds(60)));
  f.clock->Advance(seconds(5));
  f.sched->AddJob(Every(seconds(20)), CountingJob(fast));
  ASSERT_TRUE(f.clock->BlockUntilDeadline(kStartWhole + seconds(25)));

  f.clock->Set(kStartWhole + seconds(25));
  ASSERT_TRUE(f.completed.WaitFor(1));
  f.clock->Set(kStartWhole + seconds(60));
  ASSERT_TRUE(slow.WaitFor(1));
  ASSERT_TRUE(fast.WaitFor(2));
  f.sched->Stop();
}

TEST(SchedulerTest, SkipsADueRunWhileThePreviousOneIsStillGoing) {
  auto log = std::make_shared<RecordingLogger>();
  Fixture f(log);
  Counter started, finished;
  Gate gate;
  bool first = true;
  f.sched->AddJob(Every(seconds(10)), std::make_shared<FuncJob>([&] {
                    started.Add();
                    if (first) {
                      first = false;
                      gate.Pass();
                    }
                    finished.Add();
                  }));
  f.sched->Start();

  ASSERT_TRUE(f.clock->BlockUntilDeadline(kStartWhole + seconds(10)));
  f.clock->Advance(seconds(10));
  ASSERT_TRUE(started.WaitFor(1));

  // Due again while the first run is blocked: skipped, with only an informational entry.
  ASSERT_TRUE(f.clock->BlockUntilDeadline(kStartWhole + seconds(20)));
  f.clock->Advance(seconds(10));
  ASSERT_TRUE(log->skips.WaitFor(1));
  EXPECT_EQ(started.value(), 1);

  gate.Open();
  ASSERT_TRUE(f.completed.WaitFor(2));  // the first run and the skipped one
  // The skipped firing counted: the next one is a period after it, and runs normally.
  ASSERT_TRUE(f.clock->BlockUntilDeadline(kStartWhole + seconds(30)));
  f.clock->Advance(seconds(10));
  ASSERT_TRUE(finished.WaitFor(2));
  f.sched->Stop();
  EXPECT_EQ(log->skips.value(), 1);
  std::lock_guard lock(log->mu);
  EXPECT_TRUE(log->errors.empty());
}

TEST(SchedulerTest, AFaultIsLoggedAsPanicAndTheJobRunsAgain) {
  auto out = std::make_shared<CaptureWriter>();
  Fixture f(NewErrorLogger(out));
  Counter runs;
  f.sched->AddJob(Every(seconds(10)), std::make_shared<FuncJob>([&] {
                    runs.Add();
                    throw std::runtime_error("index out of range");
                  }));
  f.sched->Start();
  ASSERT_TRUE(f.clock->BlockUntilDeadline(kStartWhole + seconds(10)));
  f.clock->Advance(seconds(10));
  ASSERT_TRUE(f.completed.WaitFor(1));

  auto lines = out->Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0], HasSubstr("scheduler.cc:"));
  EXPECT_THAT(lines[0], HasSubstr(": panic, error=index out of range, stack=...\n"));
  std::string stack = lines[0].substr(lines[0].find("stack=...\n") + 10);
  EXPECT_FALSE(stack.empty());
  EXPECT_LE(stack.size(), 65536u + 1);
  EXPECT_EQ(lines[0].back(), '\n');

  ASSERT_TRUE(f.clock->BlockUntilDeadline(kStartWhole + seconds(20)));
  f.clock->Advance(seconds(10));
  ASSERT_TRUE(runs.WaitFor(2));
  ASSERT_TRUE(out->written.WaitFor(2));
  f.sched->Stop();
}

TEST(SchedulerTest, ErrorLoggerDropsInformationAndFallsBackToStandardError) {
  auto out = std::make_shared<CaptureWriter>();
  auto log = NewErrorLogger(out);
  log->Info("skip", {});
  EXPECT_TRUE(out->Lines().empty());

  ASSERT_EQ(logger::RotatingWriterInstance(), nullptr);
  ::testing::internal::CaptureStderr();
  NewErrorLogger()->Error("boom", "panic", {{"stack", "...\ntrace\n"}});
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_THAT(err, HasSubstr("panic, error=boom, stack=...\ntrace\n"));
}

TEST(SchedulerTest, StopEndsTheLoopWithoutWaitingForRunsAndOutlivesItsRuns) {
  Counter started, finished;
  Gate gate;
  auto clock = std::make_shared<testing::FakeClock>(kStart);
  {
    Options options;
    options.clock = clock;
    auto sched = NewScheduler(options);
    sched->AddJob(Every(seconds(10)), std::make_shared<FuncJob>([&] {
                    started.Add();
                    gate.Pass();
                    finished.Add();
                  }));
    sched->Start();
    ASSERT_TRUE(clock->BlockUntilDeadline(kStartWhole + seconds(10)));
    clock->Advance(seconds(10));
    ASSERT_TRUE(started.WaitFor(1));

    sched->Stop();  // returns with the run still blocked
    EXPECT_EQ(finished.value(), 0);
    EXPECT_TRUE(clock->Deadlines().empty());  // the loop has ended
    clock->Advance(seconds(60));
    EXPECT_EQ(started.value(), 1);
  }
  // The scheduler is gone; the run it started finishes on what it holds itself.
  gate.Open();
  ASSERT_TRUE(finished.WaitFor(1));
}

TEST(SchedulerTest, RestartsAfterStop) {
  Fixture f;
  Counter runs;
  f.sched->AddJob(Every(seconds(10)), CountingJob(runs));
  f.sched->Start();
  ASSERT_TRUE(f.clock->BlockUntilWaiters(1));
  f.sched->Stop();
  f.clock->Advance(seconds(100));
  f.sched->Start();
  ASSERT_TRUE(f.clock->BlockUntilDeadline(kStartWhole + seconds(110)));
  f.clock->Advance(seconds(10));
  ASSERT_TRUE(runs.WaitFor(1));
  f.sched->Stop();
}

TEST(ScheduleCronJobTest, WaitsThenRunsAtOnceAndOnItsPeriod) {
  testing::LogCapture log;
  Fixture f;
  f.jitter = 37;
  Counter runs;
  auto stopping = std::make_shared<base::StopSignal>();
  f.sched->Start();
  ScheduleCronJob(stopping, f.sched, TimingParams{3600, 3600, 120, "upgrader"}, CountingJob(runs));

  const auto registered = kStart + seconds(3637);
  ASSERT_TRUE(f.clock->BlockUntilDeadline(registered));
  EXPECT_EQ(f.last_jitter_bound, 120);
  EXPECT_TRUE(f.sched->Entries().empty());
  f.clock->Advance(seconds(3637));

  ASSERT_TRUE(runs.WaitFor(1));  // the immediate run
  auto entries = f.sched->Entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].next, kStartWhole + seconds(3637 + 3600));
  ASSERT_TRUE(f.clock->BlockUntilDeadline(entries[0].next));
  f.clock->Set(entries[0].next);
  ASSERT_TRUE(runs.WaitFor(2));
  f.sched->Stop();

  EXPECT_THAT(log.Messages(), ElementsAre("Waiting 1h0m37s before scheduling upgrader",
                                          "Scheduling upgrader to run every 1h0m0s"));
}

// Time synchronisation steps a compute instance's wall clock after boot. Waits are measured on
// the monotonic clock: a step back of an hour must not stretch a wait by an hour, and a step
// forward of a day must not end every wait at once (a burst of runs).
TEST(ScheduleCronJobTest, WallClockStepsNeitherStretchTheWaitsNorBurstTheRuns) {
  testing::LogCapture log;
  Fixture f;
  Counter runs;
  auto stopping = std::make_shared<base::StopSignal>();
  f.sched->Start();
  ScheduleCronJob(stopping, f.sched, TimingParams{60, 100, 0, "heartbeater"}, CountingJob(runs));

  // The initial wait: stepped back an hour, it still ends 100 s after it began.
  const base::MonoTime begun = f.clock->Monotonic();
  ASSERT_TRUE(f.clock->BlockUntilDeadline(begun + seconds(100)));
  f.clock->StepWall(-std::chrono::hours(1));
  f.clock->Advance(seconds(99));
  EXPECT_TRUE(f.clock->BlockUntilDeadline(begun + seconds(100))) << "still waiting";
  EXPECT_EQ(runs.value(), 0);
  f.clock->Advance(seconds(1));
  ASSERT_TRUE(runs.WaitFor(1));  // the immediate run

  // The period: a day forward during the wait. Another entry wakes the loop, which must find
  // nothing due; the period still ends 60 s after registration (whole seconds of the wall
  // clock: 59.75 s), with one run.
  const base::MonoTime periodEnd = begun + seconds(100) + std::chrono::milliseconds(59750);
  ASSERT_TRUE(f.clock->BlockUntilDeadline(periodEnd));
  f.clock->StepWall(std::chrono::hours(24));
  Counter other;
  f.sched->AddJob(Every(seconds(3600)), CountingJob(other));
  ASSERT_TRUE(f.clock->BlockUntilDeadline(periodEnd));
  EXPECT_EQ(runs.value(), 1) << "a forward step fired the periodic run early";

  f.clock->Advance(periodEnd - f.clock->Monotonic());
  ASSERT_TRUE(runs.WaitFor(2));
  ASSERT_TRUE(f.completed.WaitFor(1));
  // The next period is planned from the new time of day: one period on, not a day of catch-up.
  const base::MonoTime nextEnd = periodEnd + seconds(60);
  ASSERT_TRUE(f.clock->BlockUntilDeadline(nextEnd));

  // And back an hour during that period: it ends 60 s later, not an hour and 60 s.
  f.clock->StepWall(-std::chrono::hours(1));
  f.clock->Advance(nextEnd - f.clock->Monotonic());
  ASSERT_TRUE(runs.WaitFor(3));
  ASSERT_TRUE(f.completed.WaitFor(2));
  f.sched->Stop();
  stopping->Raise();
  EXPECT_EQ(runs.value(), 3);
  EXPECT_EQ(other.value(), 0);
}

TEST(ScheduleCronJobTest, StopDuringTheWaitAbandonsTheJob) {
  testing::LogCapture log;
  Fixture f;
  Counter runs;
  auto stopping = std::make_shared<base::StopSignal>();
  f.sched->Start();
  f.jitter = 5;
  ScheduleCronJob(stopping, f.sched, TimingParams{10800, 0, 120, "heartbeater"}, CountingJob(runs));
  ScheduleCronJob(stopping, f.sched, TimingParams{3600, 3600, 120, "upgrader"}, CountingJob(runs));
  ASSERT_TRUE(f.clock->BlockUntilWaiters(3));  // two waiting threads and the loop

  f.clock->Advance(std::chrono::milliseconds(1500));
  stopping->Raise();
  ASSERT_TRUE(log.WaitFor("Stopping before scheduling heartbeater after 1.5s"));
  ASSERT_TRUE(log.WaitFor("Stopping before scheduling upgrader after 1.5s"));
  f.sched->Stop();
  EXPECT_EQ(runs.value(), 0);
  EXPECT_TRUE(f.sched->Entries().empty());
  EXPECT_FALSE(log.Contains("Scheduling "));
}

TEST(ScheduleCronJobTest, NoDelayAndPeriodZeroRunsAtOnceEverySecond) {
  testing::LogCapture log;
  Fixture f;
  Counter runs;
  f.sched->Start();
  ScheduleCronJob(std::make_shared<base::StopSignal>(), f.sched,
                  TimingParams{0, 0, 1, "heartbeater"}, CountingJob(runs));
  ASSERT_TRUE(runs.WaitFor(1));  // no clock movement needed
  ASSERT_TRUE(f.clock->BlockUntilDeadline(kStartWhole + seconds(1)));
  f.clock->Advance(seconds(1));
  ASSERT_TRUE(runs.WaitFor(2));
  f.sched->Stop();
  EXPECT_THAT(log.Messages(), ElementsAre("Waiting 0s before scheduling heartbeater",
                                          "Scheduling heartbeater to run every 0s"));
}

TEST(RunJobTest, TheImmediateRunIsGuarded) {
  testing::LogCapture log;
  ::testing::internal::CaptureStderr();
  FuncJob faulty([] { throw std::logic_error("nil map"); });
  runJob(faulty);
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_THAT(log.Messages(),
              ElementsAre("error in running a job, ignoring, it will be rerun by cron nil map"));
  EXPECT_FALSE(err.empty());  // the stack trace
}

// The immediate first run stands outside the skip-if-running guard: while it hangs, the first
// scheduled run goes out. The scheduled runs keep their own guard: one due while the previous
// scheduled run still goes is skipped, and the next one after it ends runs normally.
TEST(RunJobTest, TheFirstScheduledRunGoesOutWhileTheImmediateOneHangs) {
  auto log = std::make_shared<RecordingLogger>();
  Fixture f(log);
  Counter started;
  Gate immediate, scheduled;
  std::atomic<int> run{0};
  auto job = std::make_shared<FuncJob>([&] {
    const int n = ++run;
    started.Add();
    if (n == 1) immediate.Pass();
    if (n == 2) scheduled.Pass();
  });
  f.sched->Start();
  RunOnceAndSchedule(*f.sched, Every(seconds(10)), job);
  ASSERT_TRUE(started.WaitFor(1));  // the immediate run, now hanging

  ASSERT_TRUE(f.clock->BlockUntilDeadline(kStartWhole + seconds(10)));
  f.clock->Advance(seconds(10));
  ASSERT_TRUE(started.WaitFor(2));  // the first scheduled run, hanging too
  EXPECT_EQ(log->skips.value(), 0);

  // Due while the first scheduled run still goes: skipped, whatever the immediate one does.
  immediate.Open();
  ASSERT_TRUE(f.clock->BlockUntilDeadline(kStartWhole + seconds(20)));
  f.clock->Advance(seconds(10));
  ASSERT_TRUE(log->skips.WaitFor(1));
  ASSERT_TRUE(f.completed.WaitFor(1));  // the skipped firing
  EXPECT_EQ(started.value(), 2);

  scheduled.Open();
  ASSERT_TRUE(f.completed.WaitFor(2));  // the first scheduled run has given its token back
  ASSERT_TRUE(f.clock->BlockUntilDeadline(kStartWhole + seconds(30)));
  f.clock->Advance(seconds(10));
  ASSERT_TRUE(started.WaitFor(3));
  f.sched->Stop();
  EXPECT_EQ(log->skips.value(), 1);
}

// A job that takes OneRunAtATime has one run at a time, the immediate first run included: a
// scheduled run due while the immediate one is still going is skipped (a debug line says so),
// and the one after it runs normally. Two overlapping upgrade runs would share the package's
// pool directory, where one's clean-up removes the other's partial file.
TEST(RunJobTest, AOneRunAtATimeJobNeverOverlapsItsImmediateRun) {
  testing::LogCapture log;
  logger::SetDebug(true);
  Fixture f;
  Counter started, finished;
  std::atomic<int> running{0};
  std::atomic<int> most{0};
  Gate gate;
  std::atomic<bool> first{true};
  auto job = std::make_shared<FuncJob>([&] {
    most = std::max(most.load(), ++running);
    started.Add();
    if (first.exchange(false)) gate.Pass();
    --running;
    finished.Add();
  });
  // The guarded job gives its token back just after it returns: counting those returns is the
  // sync point before the clock moves on, so the next firing finds the token free.
  Counter released;
  auto guarded = OneRunAtATime(job, "upgrader");
  f.sched->Start();
  RunOnceAndSchedule(*f.sched, Every(seconds(10)), std::make_shared<FuncJob>([guarded, &released] {
    guarded->Run();
    released.Add();
  }));
  ASSERT_TRUE(started.WaitFor(1));  // the immediate run, now blocked

  // The first scheduled firing comes while the immediate run goes on: skipped.
  ASSERT_TRUE(f.clock->BlockUntilDeadline(kStartWhole + seconds(10)));
  f.clock->Advance(seconds(10));
  ASSERT_TRUE(log.WaitFor("Skipping a run of upgrader: the previous run has not ended"));
  ASSERT_TRUE(f.completed.WaitFor(1));  // the skipped firing, out of the scheduler's chain too
  EXPECT_EQ(started.value(), 1);

  // Once the immediate run has given its token back, the next firing runs.
  gate.Open();
  ASSERT_TRUE(released.WaitFor(2));
  ASSERT_TRUE(f.clock->BlockUntilDeadline(kStartWhole + seconds(20)));
  f.clock->Advance(seconds(10));
  ASSERT_TRUE(f.completed.WaitFor(2));
  EXPECT_EQ(finished.value(), 2);
  f.sched->Stop();
  logger::SetDebug(false);
  EXPECT_EQ(most.load(), 1);
  EXPECT_EQ(started.value(), 2);
}

TEST(FaultTextTest, NamesTheFault) {
  auto text = [](auto thrown) {
    try {
      throw thrown;
    } catch (...) {
      return CurrentFaultText();
    }
  };
  EXPECT_EQ(text(std::runtime_error("a")), "a");
  EXPECT_EQ(text(base::Error("b")), "b");
  EXPECT_EQ(text(std::string("c")), "c");
  EXPECT_EQ(text(42), "unknown fault");
  EXPECT_EQ(CurrentFaultText(), "");
}

}  // namespace
}  // namespace zorvex::scheduler
