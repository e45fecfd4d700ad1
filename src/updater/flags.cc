/*
 * Parses the updater's command line and makes the result the process's settings. parseCommandLine
 * checks the arguments against a fixed option table. It fills a CommandLine, or for help and
 * errors sets an exit status and the text to print with the usage summary. parseFlags prints that
 * text and exits when there is one; otherwise applyFlags stores the flags and passes them on to
 * the logger, the config and metadata paths and the client settings. Flags reads back what was
 * stored.
 */
#include "updater/flags.h"

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <optional>

#include "agent/common/clients/factory.h"
#include "agent/common/logger/logger.h"
#include "agent/kyv/instancemetadata/instancemetadata.h"
#include "base/format.h"
#include "base/process_wide.h"
#include "updater/config.h"

namespace zorvex::updater {
namespace {

// The settings applyFlags made the process's; the defaults until then.
base::ProcessWide<base::Setting<CommandLine>>& settings() {
  // Built on first use and shared by every caller; Flags falls back to a default CommandLine while
  // nothing is set.
  static base::ProcessWide<base::Setting<CommandLine>> flags(base::NewSetting<CommandLine>);
  return flags;
}

struct Option {
  const char* name;
  const char* help;
  // Each table entry sets exactly one of these two members. summary and parseCommandLine tell text
  // options from flags by which one is non-null.
  std::string CommandLine::*text = nullptr;  // a text option
  bool CommandLine::*flag = nullptr;         // a flag
};

// In name order, as the summary lists them.
const std::vector<Option>& options() {
  static const std::vector<Option> all = {
      {"agent-config", "agent config yml file", &CommandLine::agentConfig, nullptr},
      {"debug", "enable debug logging", nullptr, &CommandLine::debug},
      {"dev", "enable dev runs", nullptr, &CommandLine::dev},
      {"kyv-config", "kyv config file", &CommandLine::kyvConfig, nullptr},
      {"metadata-config", "metadata config json file", &CommandLine::metadataConfig, nullptr},
      {"service", "control the system service.", &CommandLine::service, nullptr},
  };
  return all;
}

std::string summary(const std::string& program) {
  std::string out = base::Sprintf("Usage of %s:\n", program);
  for (const auto& o : options()) {
    // Text options show " string" after their name, e.g. "  -service string" followed by the help
    // line.
    out += base::Sprintf("  -%s%s\n    \t%s\n", o.name, o.text ? " string" : "", o.help);
  }
  return out;
}

std::optional<bool> parseBool(const std::string& s) {
  if (s == "1" || s == "t" || s == "T" || s == "true" || s == "TRUE" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "false" || s == "FALSE" || s == "False") {
    return false;
  }
  return std::nullopt;
}

}  // namespace

ParsedCommandLine parseCommandLine(const std::string& program,
                                   const std::vector<std::string>& args) {
  ParsedCommandLine parsed;
  auto fail = [&](const std::string& message) {
    parsed.exitStatus = 2;
    parsed.output = message + "\n" + summary(program);
    return parsed;
  };
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // The first argument that is not an option ends parsing: in "-debug run -dev", "-dev" is never
    // read.
    if (arg.size() < 2 || arg[0] != '-') break;
    size_t hyphens = 1;
    if (arg[1] == '-') {
      if (arg.size() == 2) break;  // "--" ends the options
      hyphens = 2;
    }
    std::string name = arg.substr(hyphens);
    // Rejects names such as "---x" and "-=x".
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return fail(base::Sprintf("bad flag syntax: %s", arg));
    }
    std::optional<std::string> value;
    // The search starts at 1, so the name is never empty: "-service=start" gives the name
    // "service" and the value "start".
    if (size_t eq = name.find('=', 1); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
    }
    const Option* option = nullptr;
    for (const auto& o : options()) {
      if (name == o.name) option = &o;
    }
    if (option == nullptr) {
      // Help is recognized only when no option has that name. Status 0 makes parseFlags print the
      // summary and exit successfully.
      if (name == "h" || name == "help") {
        parsed.exitStatus = 0;
        parsed.output = summary(program);
        return parsed;
      }
      return fail(base::Sprintf("flag provided but not defined: -%s", name));
    }
    if (option->flag) {
      // A flag takes a value only after "=": "-debug false" sets debug to true, then parsing stops
      // at "false".
      std::optional<bool> on = value ? parseBool(*value) : std::optional<bool>(true);
      if (!on) {
        return fail(base::Sprintf("invalid boolean value %q for -%s: expected true or false",
                                  *value, name));
      }
      parsed.flags.*(option->flag) = *on;
      continue;
    }
    if (!value) {
      if (i + 1 >= args.size()) return fail(base::Sprintf("flag needs an argument: -%s", name));
      // Without "=", a text option uses the next argument, even one that starts with a hyphen. A
      // repeated option keeps its last value.
      value = args[++i];
    }
    parsed.flags.*(option->text) = *value;
  }
  return parsed;
}

void parseFlags(int argc, char** argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  ParsedCommandLine parsed = parseCommandLine(argc > 0 ? argv[0] : "", args);
  // A status is set only for help or an error; both texts go to standard error before the process
  // exits.
  if (parsed.exitStatus >= 0) {
    std::fputs(parsed.output.c_str(), stderr);
    std::fflush(stderr);
    std::exit(parsed.exitStatus);
  }
  applyFlags(parsed.flags);
}

void applyFlags(const CommandLine& flags) {
  settings().Get()->Set(flags);
  logger::SetDebug(flags.debug);
  SetAgentConfigPath(flags.agentConfig);
  instancemetadata::SetMetadataConfigPath(flags.metadataConfig);
  clients::SetCommandLineSettings({.dev = flags.dev, .kyvConfig = flags.kyvConfig});
}

CommandLine Flags() { return settings().Get()->Get().value_or(CommandLine{}); }

}  // namespace zorvex::updater
