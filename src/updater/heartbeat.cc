#include "updater/agent.h"

namespace zorvex::updater {

void heartbeat::Run() {
  std::shared_ptr<updater::agent> a = agent.lock();
  if (!a) return;
}

}  // namespace zorvex::updater
