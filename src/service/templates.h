// The files that install writes: the systemd unit, the upstart job and the System V script.
#pragma once

#include <string>

#include "service/service.h"

namespace zorvex::service {

// `exe` is the absolute path of the executable the service runs.
std::string SystemdUnit(const Config& config, const std::string& exe);
// `kill_signal_int`: the upstart version is unknown or newer than 0.6.5.
std::string UpstartJob(const Config& config, const std::string& exe, bool kill_signal_int);
std::string SysvScript(const Config& config, const std::string& exe);

// "initctl (upstart 1.12.1)" -> true when newer than 0.6.5 or when no version can be read.
bool UpstartKillsWithInt(const std::string& initctl_version_output);

}  // namespace zorvex::service
