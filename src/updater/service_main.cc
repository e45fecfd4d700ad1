#include "updater/service_main.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "agent/common/logger/logger.h"
#include "base/format.h"
#include "base/memory.h"

namespace zorvex::updater {
namespace {

void writeToStderr(const std::string& text) {
  std::fputs(text.c_str(), stderr);
  std::fflush(stderr);
}

}  // namespace

service::Config serviceConfig() {
  service::Config c;
  c.Name = "ZorvexCloudAgentUpdater";
  c.DisplayName = "Zorvex Cloud agent Updater";
  c.Description = "Zorvex Cloud Infrastructure agent for management and monitoring.";
  c.Dependencies = {"Required=network.target", "After=network.online.target syslog.target"};
  return c;
}

MainDeps defaultMainDeps() {
  MainDeps deps;
  deps.loadConfig = [] { return GetAgentConfig(); };
  deps.setupLogging = initLogger;
  deps.newService = [](service::Interface* handler, const service::Config& config) {
    return service::New(handler, config);
  };
  deps.initServiceLogger = control::InitServiceLogger;
  deps.writeStderr = writeToStderr;
  return deps;
}

int runUpdater(const CommandLine& flags, MainDeps deps) {
  auto config = deps.loadConfig();
  if (!config.ok()) {
    deps.writeStderr(config.error().message() + "\n");
    return 2;
  }
  deps.setupLogging(config->get());
  logger::Print("updateInfo agent main starting");
  logger::Printf("current updater version %v", kUpdaterVersion);

  std::shared_ptr<agent> updater = newAgent(*config, std::move(deps.agent));
  auto svc = deps.newService(updater.get(), serviceConfig());
  if (!svc.ok()) {
    deps.writeStderr(svc.error().message() + "\n");
    return 2;
  }
  service::Service& s = **svc;
  deps.initServiceLogger(s);

  if (!flags.service.empty()) {
    base::Status done = s.Control(flags.service);
    if (done.ok()) return 0;
    logger::Printf("Usage: %q\n", service::ControlActions());
    deps.writeStderr(done.error().message() + "\n");
    return 2;
  }

  logger::Print("updateInfo service started running, blocking wait..");
  base::Status ran = s.Run();
  logger::Print("Exiting.");
  if (!ran.ok()) {
    logger::Print(ran.error().message());
    if (auto serviceLogger = control::ServiceLogger()) {
      (void)serviceLogger->Error(base::Sprintf("service exiting with err: %v", ran.error()));
    }
  }
  return 0;
}

void ServiceMain(int argc, char** argv) {
  // Before any thread: one allocator arena for every thread. The job runs are short and rare
  // and allocate little on their hot paths (the download copies through one fixed buffer), so
  // a second arena saved no measurable wait, while it kept about 200 kB resident between runs
  // (its free pages scattered among the few blocks a job thread left in it); large buffers are
  // mapped per use.
  base::LimitAllocatorArenas(1);
  base::MapLargeAllocations(128 * 1024);
  parseFlags(argc, argv);
  int status = runUpdater(Flags(), defaultMainDeps());
  // Job runs may still be going on detached threads: end here without running the destructors
  // of process-wide objects they could be using.
  std::fflush(nullptr);
  std::_Exit(status);
}

}  // namespace zorvex::updater
