// The command line: six options, parsed once at start into process-wide settings that are
// read-only afterwards.
#pragma once

#include <string>
#include <vector>

namespace zorvex::updater {

struct CommandLine {
  std::string service;  // a control action; empty: run as a service
  bool debug = false;
  bool dev = false;
  std::string kyvConfig;
  std::string agentConfig;
  std::string metadataConfig;
};

// What parsing found: the settings, or that the process is to end with `exitStatus` after
// `output` (the option summary, after the error if any) went to standard error.
struct ParsedCommandLine {
  CommandLine flags;
  int exitStatus = -1;  // -1: go on; 0: help was asked for; 2: a malformed or unknown option
  std::string output;
};

// Parses the arguments after the program name: one or two leading hyphens; "-name=value" or
// "-name value" for texts; flags bare or with "=true"/"=false"; parsing stops at the first
// argument that is not an option (or after "--").
ParsedCommandLine parseCommandLine(const std::string& program,
                                   const std::vector<std::string>& args);

// Parses the process's command line into the process-wide settings and hands the values to
// their readers. On a request for help or a bad option prints the summary and ends the process.
// Runs before any other thread exists.
void parseFlags(int argc, char** argv);

// Makes `flags` the process-wide settings and hands the values to their readers: debug
// logging, the agent configuration file and the instance metadata file (read instead of the
// metadata service when set). Called by parseFlags.
void applyFlags(const CommandLine& flags);

// The process-wide settings written by parseFlags.
CommandLine Flags();

}  // namespace zorvex::updater
