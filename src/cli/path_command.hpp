#pragma once
// `vorn path [status|add|rm]`: which vorn new terminals run, and putting this
// executable's folder on (or off) the user's PATH.

#include <string>
#include <string_view>

#include "cli/user_path.hpp"
#include "core/json/value.hpp"
#include "core/result.hpp"

namespace vorn {

struct PathReport {
  std::string dir;
  TerminalPathStatus status;
  bool effective = false;  // new terminals run this very executable
};

/// The report of `path` for an action ("add", "rm", anything else: status).
std::string format_path_report(const PathReport& report, std::string_view action);
json::Value path_report_to_value(const PathReport& report);

/// Carries out the action for the executable at `exe_path` and prints the report.
Result<int> run_path_command(bool json, std::string_view action, const PathFiles& files,
                             const std::string& exe_path);

}  // namespace vorn
