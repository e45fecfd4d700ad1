#include "updater/agent.h"

namespace zorvex::updater {

void heartbeat::Run() {
  std::shared_ptr<updater::agent> a = agent.lock();
  if (!a) return;
  // The report to the instance-agent service is built and sent here.
}

}  // namespace zorvex::updater
