#pragma once
// The command line: its definition (built once per run) and the parse of the
// process arguments into a typed Cli, or the text and exit code to end with.

#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "cli/command.hpp"

namespace vorn::cli {

/// How a parse ends the process instead of running a command: help and the
/// version on stdout with 0, every other outcome on stderr with 64.
struct ParseExit {
  int code = 64;
  std::string out;
  std::string err;
};

using EnvLookup = std::function<std::optional<std::string>(const char*)>;

/// Parses the arguments after the program name. `env` gives VORN_JSON,
/// VORN_NO_DAEMON and VORN_HOME (the command line wins over them).
std::variant<Cli, ParseExit> parse_command_line(const std::vector<std::string>& args,
                                                const EnvLookup& env);

/// One argument as the help of its command lists it.
struct ListedArgument {
  std::string command;  ///< the command's words after `vorn` ("session open"; "" for vorn)
  std::string name;     ///< "--cols", "HOST"
  std::string help;     ///< the line beside it; empty when it has none
};

/// Every argument that some command's help lists (hidden ones are not listed), in
/// the order of the help: for checks of the help as a whole.
std::vector<ListedArgument> listed_arguments();

/// The process environment.
std::optional<std::string> process_env(const char* name);

}  // namespace vorn::cli
