// The program: command line, configuration, logging, the agent, and then either one control
// action of the service manager or the service run until SIGTERM or SIGINT.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "agent/common/control/control.h"
#include "base/result.h"
#include "service/service.h"
#include "updater/agent.h"
#include "updater/config.h"
#include "updater/flags.h"

namespace zorvex::updater {

// The description handed to the service manager.
service::Config serviceConfig();

// What the start-up sequence uses; the defaults are the process's own.
struct MainDeps {
  std::function<base::Result<std::shared_ptr<const UpdateConfig>>()> loadConfig;  // GetAgentConfig
  std::function<void(const UpdateConfig*)> setupLogging;                          // initLogger
  AgentOptions agent;
  std::function<base::Result<std::unique_ptr<service::Service>>(service::Interface*,
                                                                const service::Config&)>
      newService;                                                 // service::New
  std::function<void(control::LoggerSource&)> initServiceLogger;  // control::InitServiceLogger
  std::function<void(const std::string&)> writeStderr;            // fatal start-up errors
};

MainDeps defaultMainDeps();

// Everything after parseFlags; returns the process's exit status: 0, or 2 when start-up or a
// control action failed.
int runUpdater(const CommandLine& flags, MainDeps deps);

// The entry point: parseFlags, then runUpdater; ends the process with runUpdater's status.
[[noreturn]] void ServiceMain(int argc, char** argv);

}  // namespace zorvex::updater
