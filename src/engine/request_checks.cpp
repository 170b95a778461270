/*
 * Refuses requests whose texts or timeout could not be carried out as asked. The entry point
 * visits the request's params and picks a check by their type. Most of those checks feed the texts
 * to a short-lived Checker, which remembers the first bad field and hands it back as a usage
 * error. Exec requests have their timeout looked at before their texts. Params without a check of
 * their own pass.
 */
#include "engine/request_checks.hpp"

#include <string_view>
#include <variant>

#include <fmt/format.h>

#include "core/overload.hpp"

namespace vorn {
namespace {

// The view carries its length, so the search runs past a NUL to the real end of the text.
bool has_nul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

Error nul_in(std::string_view field) {
  return make_error(ErrorCode::kUsage,
                    "{} contains a NUL byte, which a remote command or path cannot carry", field);
}

// Checks every text in order; the first that holds a NUL names its field.
class Checker {
 public:
  Checker& text(std::string_view field, std::string_view value) {
    // Once an error is held, later texts are skipped, so the order of the calls decides which
    // field is reported.
    if (!error_ && has_nul(value)) error_ = nul_in(field);
    return *this;
  }
  Checker& opt_text(std::string_view field, const std::optional<std::string>& value) {
    return value ? text(field, *value) : *this;
  }
  // A pair's name is named by the list; its value by the name, unless the name itself
  // is the bad one (a NUL never goes into a message).
  Checker& pairs(std::string_view list, std::string_view value_kind, const EnvPairs& pairs) {
    for (const auto& [name, value] : pairs) {
      if (error_) break;
      if (has_nul(name)) {
        error_ = nul_in(fmt::format("a name in {}", list));
      } else if (has_nul(value)) {
        // A bad value of FOO in env reads "the value of FOO in env contains a NUL byte"; the name
        // is printed only because the branch above found it free of NULs.
        error_ = nul_in(fmt::format("the {} of {} in {}", value_kind, name, list));
      }
    }
    return *this;
  }
  Result<void> result() {
    // Moves the error out, so this ends the chain and is called once per Checker.
    if (error_) return std::move(*error_);
    return ok_result();
  }

 private:
  std::optional<Error> error_;
};

// The texts exec and job starts share: what runs, where and with which environment.
template <class Params>
Result<void> check_command(const Params& p) {
  return Checker()
      .text("command", p.command)
      .opt_text("cwd", p.cwd)
      .pairs("env", "value", p.env)
      .pairs("env_secrets", "secret name", p.env_secrets)
      .result();
}

Result<void> check_exec(const ExecParams& p) {
  // An absent timeout passes; only an explicit 0 is refused. Job starts go straight to
  // check_command and skip this test.
  if (p.timeout_ms && *p.timeout_ms == 0) {
    return Error(ErrorCode::kUsage,
                 "timeout_ms must be at least 1; 0 would stop the command as soon as it started",
                 "leave the timeout out for the default, or give one such as `--timeout 30s`");
  }
  return check_command(p);
}

}  // namespace

// The generic lambda at the end takes each type not listed above it, so a new request type with a
// command or path passes unchecked until it gets its own lambda.
Result<void> check_request_values(const Request& request) {
  return std::visit(
      Overload{
          [](const ExecParams& p) { return check_exec(p); },
          [](const req::ExecStart& p) { return check_exec(p.params); },
          [](const JobStartParams& p) { return check_command(p); },
          [](const req::SessionRun& p) { return Checker().text("command", p.command).result(); },
          [](const req::FileRead& p) { return Checker().text("path", p.path).result(); },
          [](const req::FileWrite& p) { return Checker().text("path", p.path).result(); },
          [](const req::FileEdit& p) { return Checker().text("path", p.path).result(); },
          [](const req::FileLs& p) { return Checker().text("path", p.path).result(); },
          [](const req::FileStat& p) { return Checker().text("path", p.path).result(); },
          [](const req::Copy& p) {
            Checker c;
            for (const Endpoint& src : p.srcs) c.text("a source path", src.path);
            return c.text("the destination path", p.dst.path).result();
          },
          [](const req::Logs& p) {
            return Checker()
                .opt_text("unit", p.unit)
                .opt_text("file", p.file)
                .opt_text("since", p.since)
                .opt_text("grep", p.grep)
                .opt_text("priority", p.priority)
                .result();
          },
          [](const auto&) { return ok_result(); },
      },
      request.params);
}

}  // namespace vorn
