// The files install must write, line by line, written out independently of the code that
// renders them.
#pragma once

#include <string>
#include <vector>

namespace zorvex::service::testing {

// `exe` as it appears in the unit: blanks already written as \x20.
inline std::vector<std::string> ExpectedUnit(const std::string& exe) {
  // Each entry must match one rendered line in order, empty ones included, so a field added or
  // removed in the unit shifts every later comparison. The two dependency lines keep a trailing
  // blank after each entry.
  return {
      "[Unit]",
      "Description=Zorvex Cloud Infrastructure agent for management and monitoring.",
      "ConditionFileIsExecutable=" + exe,
      "",
      "Required=network.target ",
      "After=network.online.target syslog.target ",
      "",
      "[Service]",
      "StartLimitInterval=5",
      "StartLimitBurst=10",
      "ExecStart=" + exe,
      "",
      "",
      "",
      "",
      "",
      "",
      "",
      "Restart=always",
      "",
      "RestartSec=120",
      "EnvironmentFile=-/etc/sysconfig/ZorvexCloudAgentUpdater",
      "",
      "[Install]",
      "WantedBy=multi-user.target",
  };
}

// kill_signal_int chooses between "kill signal INT" and an empty line in the same place, so the
// job has the same number of lines either way. The service test reads index 4 of an installed job
// to check this line.
inline std::vector<std::string> ExpectedJob(const std::string& exe, bool kill_signal_int) {
  // Unlike the unit, exe goes in verbatim with its blanks, because the job test passes the same
  // unescaped path to both sides.
  return {
      "# Zorvex Cloud Infrastructure agent for management and monitoring.",
      "",
      "description    \"Zorvex Cloud agent Updater\"",
      "",
      kill_signal_int ? "kill signal INT" : "",
      "",
      "",
      "start on filesystem or runlevel [2345]",
      "stop on runlevel [!2345]",
      "",
      "",
      "",
      "respawn",
      "respawn limit 10 5",
      "umask 022",
      "",
      "console none",
      "",
      "pre-start script",
      "    test -x " + exe + " || { stop; exit 0; }",
      "end script",
      "",
      "# Start",
      "script",
      "\t",
      "",
      "\tif [ -f \"/etc/sysconfig/ZorvexCloudAgentUpdater\" ]; then",
      "\t\tset -a",
      "\t\tsource /etc/sysconfig/ZorvexCloudAgentUpdater",
      "\t\tset +a",
      "\tfi",
      "",
      "\texec " + exe,
      "end script",
  };
}

}  // namespace zorvex::service::testing
