// Keeps the process logs of a fuzz target out of its output: a target runs millions of inputs,
// and the lines would only slow it down. The lines are still formatted (debug included), so the
// formatting of hostile values is exercised too.
#pragma once

#include <memory>
#include <string_view>

#include "agent/common/logger/logger.h"

namespace zorvex::fuzz {

class DiscardWriter final : public logger::Writer {
 public:
  void Write(std::string_view) override {}
};

inline void QuietProcessLog() {
  logger::SetOutput(std::make_shared<DiscardWriter>());
  logger::SetDebug(true);
}

}  // namespace zorvex::fuzz
