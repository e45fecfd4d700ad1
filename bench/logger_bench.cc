// Cost of one log line through the process-wide logger into the rotating file, rotations and
// compression included (they run on the writer's clean-up thread).
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>

#include "agent/common/logger/logger.h"
#include "agent/common/logger/rotating_writer.h"

namespace {

using namespace zorvex;

void BM_LogLineToRotatingFile(benchmark::State& state) {
  char tmpl[] = "/tmp/zorvex-logger-bench-XXXXXX";
  std::string dir = ::mkdtemp(tmpl);
  auto writer = std::make_shared<logger::RotatingWriter>(
      logger::RotatingOptions{.filename = dir + "/updater.log"});
  auto previous = logger::SetOutput(writer);
  logger::SetLongFlags(true);
  int64_t i = 0;
  for (auto _ : state) {
    logger::Printf("heartbeat sent: instance %s, status %v, run %d", "ocid1.instance.example", 200,
                   ++i);
  }
  logger::SetOutput(previous);
  writer->WaitForCleanup();
  writer.reset();
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_LogLineToRotatingFile);

void BM_DebugfSwitchedOff(benchmark::State& state) {
  logger::SetDebug(false);
  for (auto _ : state) logger::Debugf("not formatted %v %v", 1, "two");
}
BENCHMARK(BM_DebugfSwitchedOff);

}  // namespace

BENCHMARK_MAIN();
