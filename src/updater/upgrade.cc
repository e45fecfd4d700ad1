#include "updater/agent.h"

namespace zorvex::updater {

void upgrade::Run() {
  std::shared_ptr<updater::agent> a = agent.lock();
  if (!a) return;
}

}  // namespace zorvex::updater
