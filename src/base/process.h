// Starting outside programs. The CommandRunner is the seam every caller takes as a parameter,
// so tests can record commands or point them at stand-in programs.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/result.h"

namespace zorvex::base {

struct CommandSpec {
  // argv[0] is looked up on PATH when it holds no '/'.
  std::vector<std::string> argv;
  // When set, standard output and standard error are appended to this file (created 0644).
  std::string output_path;
  // When no output_path is set: capture standard output and standard error, interleaved, into
  // CommandResult::output; otherwise both go to /dev/null.
  bool capture_output = true;
  // Start the child as the leader of a new process group.
  bool new_process_group = false;
  // NAME=VALUE entries added to (or replacing in) the inherited environment.
  std::vector<std::string> extra_env;
};

struct CommandResult {
  int exit_code = 0;    // the exit status, or -1 when a signal ended the child
  int term_signal = 0;  // the signal that ended the child, or 0
  std::string output;
  bool Success() const { return exit_code == 0 && term_signal == 0; }
  // How the child ended, as error texts and logs show it: "exit status 1" or "signal: killed".
  std::string StatusText() const;
  int pid = 0;  // the child's process id
};

class CommandRunner {
 public:
  virtual ~CommandRunner() = default;
  // Runs the command and waits for it. An error means it could not be started; a started command
  // that fails is a result with a non-zero status.
  virtual Result<CommandResult> Run(const CommandSpec& spec) = 0;
};

class SystemCommandRunner final : public CommandRunner {
 public:
  Result<CommandResult> Run(const CommandSpec& spec) override;
};

std::shared_ptr<CommandRunner> DefaultCommandRunner();

// The path of an executable named `file`, searched on PATH when it holds no '/' (the service
// programs systemctl, initctl and service are found this way).
Result<std::string> LookPath(const std::string& file);

// The current working directory and the path of the running program.
Result<std::string> Getwd();
Result<std::string> Executable();

}  // namespace zorvex::base
