/*
 * Builds the text of the three service definitions that install writes (a systemd unit, an upstart
 * job and a System V init script) from the Config and the executable's absolute path. Each format
 * appends the arguments to its command through WithArguments, with its own escaping: systemd turns
 * blanks into \x20, the init script shell-quotes, and upstart takes them as they stand. Blank
 * lines hold the places of settings the updater leaves unset. UpstartKillsWithInt reads initctl's
 * version output to decide whether the upstart job asks for SIGINT.
 */
#include "service/templates.h"

#include <cctype>
#include <string_view>

#include "base/strings.h"

namespace zorvex::service {
namespace {

// An empty DisplayName falls back to Name; both the upstart description and the init script's
// Short-Description use this.
std::string DisplayNameOf(const Config& config) {
  return config.DisplayName.empty() ? config.Name : config.DisplayName;
}

// systemd splits ExecStart= at blanks; "\x20" keeps a blank inside one word.
std::string SystemdEscape(std::string_view s) {
  // Only the blank is rewritten and every other character passes through, so "/opt/my app" becomes
  // "/opt/my\x20app".
  std::string out;
  for (char c : s) {
    if (c == ' ') {
      out += "\\x20";
    } else {
      out += c;
    }
  }
  return out;
}

// Each argument gets one leading blank, and a null escape appends it unchanged; for example,
// command "x" with argument "a b" under SystemdEscape gives "x a\x20b".
std::string WithArguments(std::string command, const std::vector<std::string>& args,
                          std::string (*escape)(std::string_view)) {
  for (const auto& a : args) {
    command += ' ';
    command += escape ? escape(a) : a;
  }
  return command;
}

// Only the first occurrence is replaced, and a string without the placeholder is left unchanged.
void ReplaceOnce(std::string& s, std::string_view placeholder, const std::string& text) {
  size_t at = s.find(placeholder);
  if (at != std::string::npos) s.replace(at, placeholder.size(), text);
}

}  // namespace

std::string SystemdUnit(const Config& config, const std::string& exe) {
  // The escaped path serves both as the executable condition and as the first word of ExecStart.
  const std::string path = SystemdEscape(exe);
  std::string unit;
  unit += "[Unit]\n";
  unit += "Description=" + config.Description + "\n";
  unit += "ConditionFileIsExecutable=" + path + "\n";
  // Each dependency line is written as it stands, after a newline and followed by a blank; with
  // none, the Unit section ends right after the condition line.
  for (const auto& dep : config.Dependencies) unit += "\n" + dep + " ";
  unit += "\n\n";
  unit += "[Service]\n";
  unit += "StartLimitInterval=5\n";
  unit += "StartLimitBurst=10\n";
  unit += "ExecStart=" + WithArguments(path, config.Arguments, SystemdEscape) + "\n";
  // Places of the root directory, working directory, user, reload command, PID file, output
  // files and open-file limit, none of which the updater sets.
  unit += "\n\n\n\n\n\n\n";
  unit += "Restart=always\n";
  unit += "\n";  // place of the success exit status
  unit += "RestartSec=120\n";
  // The leading "-" makes systemd accept a missing sysconfig file instead of failing the start.
  unit += "EnvironmentFile=-/etc/sysconfig/" + config.Name + "\n";
  unit += "\n";
  unit += "[Install]\n";
  unit += "WantedBy=multi-user.target\n";
  return unit;
}

std::string UpstartJob(const Config& config, const std::string& exe, bool kill_signal_int) {
  // No escaping here: upstart's exec line takes the path and arguments as they stand.
  const std::string command = WithArguments(exe, config.Arguments, nullptr);
  const std::string sysconfig = "/etc/sysconfig/" + config.Name;
  std::string job;
  job += "# " + config.Description + "\n";
  job += "\n";
  job += "description    \"" + DisplayNameOf(config) + "\"\n";
  job += "\n";
  // When false, a blank line keeps the job's layout the same.
  job += kill_signal_int ? "kill signal INT\n" : "\n";
  job += "\n\n";  // places of the root directory and working directory
  job += "start on filesystem or runlevel [2345]\n";
  job += "stop on runlevel [!2345]\n";
  job += "\n\n\n";  // the middle one is the place of the user
  job += "respawn\n";
  job += "respawn limit 10 5\n";
  job += "umask 022\n";
  job += "\n";
  job += "console none\n";
  job += "\n";
  job += "pre-start script\n";
  // If the executable is missing or not executable, the job stops itself and exits 0 instead of
  // respawning a failing command.
  job += "    test -x " + exe + " || { stop; exit 0; }\n";
  job += "end script\n";
  job += "\n";
  job += "# Start\n";
  job += "script\n";
  job += "\t\n";
  job += "\n";
  job += "\tif [ -f \"" + sysconfig + "\" ]; then\n";
  // set -a exports every variable the sysconfig file defines to the command that exec starts.
  job += "\t\tset -a\n";
  job += "\t\tsource " + sysconfig + "\n";
  job += "\t\tset +a\n";
  job += "\tfi\n";
  job += "\n";
  job += "\texec " + command + "\n";
  job += "end script\n";
  return job;
}

namespace {

// The init script's header: the chkconfig lines of RedHat and its cousins, then the LSB block.
std::string SysvHeader(const Config& config, const std::string& exe) {
  std::string h;
  h += "#!/bin/sh\n";
  h += "# For RedHat and cousins:\n";
  h += "# chkconfig: - 99 01\n";
  h += "# description: " + config.Description + "\n";
  h += "# processname: " + exe + "\n";
  h += "\n";
  h += "### BEGIN INIT INFO\n";
  h += "# Provides:          " + exe + "\n";
  h += "# Required-Start:\n";
  h += "# Required-Stop:\n";
  h += "# Default-Start:     2 3 4 5\n";
  h += "# Default-Stop:      0 1 6\n";
  h += "# Short-Description: " + DisplayNameOf(config) + "\n";
  h += "# Description:       " + config.Description + "\n";
  h += "### END INIT INFO\n";
  return h;
}

// The pieces of the script's body, each after a blank line. The settings: the command (@CMD@),
// its PID file and logs named after the script, and the service's sysconfig file.
constexpr std::string_view kSysvSettings = R"sh(
cmd=@CMD@

name=$(basename "$(readlink -f "$0")")
pid_file="/var/run/$name.pid"
stdout_log="/var/log/$name.log"
stderr_log="/var/log/$name.err"

[ -e "/etc/sysconfig/$name" ] && . "/etc/sysconfig/$name"
)sh";

// The script's functions; @COMMAND@ is the command with its arguments.
constexpr std::string_view kSysvFunctions = R"sh(
get_pid() {
    cat "$pid_file"
}

is_running() {
    [ -f "$pid_file" ] && kill -0 "$(get_pid)" > /dev/null 2>&1
}

do_start() {
    if is_running; then
        echo "Already started"
    else
        echo "Starting $name"
        @COMMAND@ >> "$stdout_log" 2>> "$stderr_log" &
        echo $! > "$pid_file"
        if ! is_running; then
            echo "Unable to start, see $stdout_log and $stderr_log"
            exit 1
        fi
    fi
}

do_stop() {
    if is_running; then
        printf "Stopping %s.." "$name"
        kill "$(get_pid)"
        for i in 1 2 3 4 5 6 7 8 9 10
        do
            if ! is_running; then
                break
            fi
            printf "."
            sleep 1
        done
        echo
        if is_running; then
            echo "Not stopped; may still be shutting down or shutdown may have failed"
            exit 1
        else
            echo "Stopped"
            rm -f "$pid_file"
        fi
    else
        echo "Not running"
    fi
}
)sh";

// The script's verbs.
constexpr std::string_view kSysvVerbs = R"sh(
case "$1" in
    start)
        do_start
        ;;
    stop)
        do_stop
        ;;
    restart)
        do_stop
        if is_running; then
            echo "Unable to stop, will not attempt to start"
            exit 1
        fi
        do_start
        ;;
    status)
        if is_running; then
            echo "Running"
        else
            echo "Stopped"
            exit 1
        fi
        ;;
    *)
        echo "Usage: $0 {start|stop|restart|status}"
        exit 1
        ;;
esac
exit 0
)sh";

}  // namespace

std::string SysvScript(const Config& config, const std::string& exe) {
  // The command begins with the quoted shell variable $cmd, which the settings block assigns from
  // @CMD@, followed by each argument shell-quoted.
  const std::string command = WithArguments("\"$cmd\"", config.Arguments, base::ShellQuote);
  std::string body =
      std::string(kSysvSettings) + std::string(kSysvFunctions) + std::string(kSysvVerbs);
  // Each placeholder occurs once in the body, in the settings and the functions respectively.
  ReplaceOnce(body, "@CMD@", base::ShellQuote(exe));
  ReplaceOnce(body, "@COMMAND@", command);
  return SysvHeader(config, exe) + body;
}

bool UpstartKillsWithInt(const std::string& output) {
  constexpr std::string_view kMarker = "initctl (upstart";
  size_t at = output.find(kMarker);
  // Output without the marker counts as an unknown version, so SIGINT is used.
  if (at == std::string::npos) return true;
  std::string_view rest = std::string_view(output).substr(at + kMarker.size());
  while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
  int parts[3] = {0, 0, 0};
  // Three dot-separated numbers are read; a missing dot or digit makes the version unreadable and
  // returns true.
  for (int i = 0; i < 3; ++i) {
    if (i > 0) {
      if (rest.empty() || rest.front() != '.') return true;
      rest.remove_prefix(1);
    }
    if (rest.empty() || !std::isdigit(static_cast<unsigned char>(rest.front()))) return true;
    long long v = 0;
    while (!rest.empty() && std::isdigit(static_cast<unsigned char>(rest.front()))) {
      // Digits stop accumulating once the value reaches a million, so the later cast to int cannot
      // overflow; "1.12.1" yields {1, 12, 1}.
      if (v < 1000000) v = v * 10 + (rest.front() - '0');
      rest.remove_prefix(1);
    }
    parts[i] = static_cast<int>(v);
  }
  // The first component that differs from 0.6.5 decides: 1.12.1 gives true because 1 > 0, and
  // 0.6.4 gives false because 4 < 5.
  const int oldest[3] = {0, 6, 5};
  for (int i = 0; i < 3; ++i) {
    if (parts[i] != oldest[i]) return parts[i] > oldest[i];
  }
  return false;  // exactly 0.6.5
}

}  // namespace zorvex::service
