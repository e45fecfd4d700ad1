// The eventual-consistency window: after a write, the service may for a while still answer as
// if it had not happened. The retry policies of retry_policy.h retry the answers such a write
// can cause until the window ends, on a slower schedule.
#pragma once

#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/process_wide.h"
#include "base/result.h"

namespace zorvex::sdk {

// The end of the current eventual-consistency window, process-wide. Mode "inprocess" keeps it
// in memory; mode "file" reads it as the modification time of a file (missing: no window),
// under an advisory lock on the file name plus ".lock".
class EcContext {
 public:
  // From a KYV_LUM_SDK_EC_CONFIG value ("inprocess" or "file,/path").
  static std::shared_ptr<EcContext> FromConfig(std::string_view config);

  std::optional<base::SystemTime> GetEndOfWindow() const;
  // Only tests call it: the writes that open a window are an application's, and the updater
  // makes none; it stays as the writer of the shared file that GetEndOfWindow reads.
  base::Status SetEndOfWindow(std::optional<base::SystemTime> end);
  bool file_mode() const { return !path_.empty(); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
  mutable std::shared_mutex mu_;
  std::optional<base::SystemTime> end_;  // in-process mode, guarded by mu_
};

// The process-wide window that every call shares, made on first use from
// KYV_LUM_SDK_EC_CONFIG, and its accessor.
base::ProcessWide<EcContext>& ProcessEcContext();
inline std::shared_ptr<EcContext> GetEcContext() { return ProcessEcContext().Get(); }

}  // namespace zorvex::sdk
