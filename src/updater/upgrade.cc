#include "updater/agent.h"

namespace zorvex::updater {

void upgrade::Run() {
  std::shared_ptr<updater::agent> a = agent.lock();
  if (!a) return;
  // The search for a newer agent package, its download, checks and installation go here.
}

}  // namespace zorvex::updater
