// A small program with the updater's service definition and control path, but no agent: the
// system tests drive the service layer through it inside a private mount namespace.
//
//   control_driver -service=<action>   one control action; usage line and exit 2 on failure
//   control_driver                     run until SIGTERM or SIGINT
#include <cstdio>
#include <string>

#include "agent/common/control/control.h"
#include "agent/common/logger/logger.h"
#include "base/format.h"
#include "base/strings.h"
#include "service/service.h"

namespace {

using namespace zorvex;  // NOLINT

class Handler final : public service::Interface {
 public:
  base::Status Start(service::Service& s) override {
    logger::Printf("driver started on %s, interactive %v", s.Platform(), s.Interactive());
    return base::OkStatus();
  }
  base::Status Stop(service::Service&) override {
    logger::Print("driver stopping");
    return base::OkStatus();
  }
};

}  // namespace

int main(int argc, char** argv) {
  std::string action;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    for (const char* prefix : {"-service=", "--service="}) {
      if (base::HasPrefix(arg, prefix)) action = arg.substr(std::string(prefix).size());
    }
  }
  service::Config config;
  config.Name = "ZorvexCloudAgentUpdater";
  config.DisplayName = "Zorvex Cloud agent Updater";
  config.Description = "Zorvex Cloud Infrastructure agent for management and monitoring.";
  config.Dependencies = {"Required=network.target", "After=network.online.target syslog.target"};

  Handler handler;
  auto svc = service::New(&handler, config);
  if (!svc.ok()) {
    std::fprintf(stderr, "%s\n", svc.error().message().c_str());
    return 2;
  }
  control::InitServiceLogger(**svc);
  if (!action.empty()) {
    auto st = (*svc)->Control(action);
    if (st.ok()) return 0;
    logger::Printf("Usage: %q\n", service::ControlActions());
    std::fprintf(stderr, "%s\n", st.error().message().c_str());
    return 2;
  }
  logger::Print("updateInfo service started running, blocking wait..");
  auto st = (*svc)->Run();
  logger::Print("Exiting.");
  if (!st.ok()) logger::Print(st.error().message());
  return 0;
}
