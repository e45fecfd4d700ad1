/*
 * Sends the log to updater.log in the configured log directory; without a config or directory it
 * is left unchanged.
 */
#include "agent/common/logger/logger.h"
#include "base/strings.h"
#include "updater/config.h"

namespace zorvex::updater {

void initLogger(const UpdateConfig* config) {
  if (config == nullptr || config->getLogDir().empty()) return;
  logger::SetupLogger(base::JoinPath({config->getLogDir(), "updater.log"}));
}

}  // namespace zorvex::updater
