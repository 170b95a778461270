#include "cli/runner.hpp"

#include <fmt/format.h>

#include "cli/console.hpp"
#include "cli/local_commands.hpp"
#include "cli/remote_args.hpp"
#include "core/event_log.hpp"
#include "core/home.hpp"
#include "engine/daemon/run_daemon.hpp"
#include "os/child_process.hpp"
#include "store/settings.hpp"

namespace vorn {
namespace {

template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

Error not_built(std::string_view name) {
  return Error::usage(fmt::format("'{}' is not available in this build yet", name));
}

std::optional<std::string> env_var(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? std::optional<std::string>(v) : std::nullopt;
}

// `cygpath -m /` of Git Bash; only asked when MSYSTEM is set and EXEPATH is not.
std::optional<std::string> cygpath_root() { return std::nullopt; }

void set_up_event_log(const DataHome& home) {
  auto config = load_config(home);
  if (!config) return;  // the commands that need the settings report it themselves
  init_event_log(home, event_log_bytes(config->event_log_max_mb), config->event_log_keep,
                 config->event_log);
}

}  // namespace

asio::awaitable<Result<std::int64_t>> run_cli(cli::Cli cli) {
  auto home = resolve_home(cli.home);
  if (!home) co_return home.error();
  set_up_event_log(*home);
  if (auto* d = std::get_if<cli::DaemonCommand>(&cli.command);
      d != nullptr && std::holds_alternative<cli::DaemonRun>(*d)) {
    auto served = co_await run_daemon(*home);
    if (!served) co_return served.error();
    co_return 0;
  }
  const auto repaired = git_bash_repair(cli, env_var, cygpath_root);
  if (!repaired.empty()) {
    eprint_console(fmt::format("[vorn] restored remote path(s) rewritten by Git Bash: {}\n",
                               fmt::join(repaired, ", ")));
  }
  if (auto checked = check_remote_arguments(cli); !checked) co_return checked.error();

  const bool json = cli.json;
  const DataHome& h = *home;
  Result<std::int64_t> result = std::visit(
      Overloaded{
          [&](const cli::Host& c) -> Result<std::int64_t> { return not_built(c.name); },
          [&](const cli::Session& c) -> Result<std::int64_t> { return not_built(c.name); },
          [&](const cli::Job& c) -> Result<std::int64_t> { return not_built(c.name); },
          [&](const cli::File& c) -> Result<std::int64_t> { return not_built(c.name); },
          [&](const cli::SecretCommand&) -> Result<std::int64_t> { return not_built("secret"); },
          [&](const cli::KeyCommand& c) -> Result<std::int64_t> {
            if (std::holds_alternative<cli::KeyDeploy>(c)) return not_built("key deploy");
            return run_local_key_command(h, c, json);
          },
          [&](const cli::ExecArgs&) -> Result<std::int64_t> { return not_built("exec"); },
          [&](const cli::OperationCommand&) -> Result<std::int64_t> { return not_built("operation"); },
          [&](const cli::Mcp&) -> Result<std::int64_t> { return not_built("mcp"); },
          [&](const cli::Cp&) -> Result<std::int64_t> { return not_built("cp"); },
          [&](const cli::Upload&) -> Result<std::int64_t> { return not_built("upload"); },
          [&](const cli::Download&) -> Result<std::int64_t> { return not_built("download"); },
          [&](const cli::Status&) -> Result<std::int64_t> { return not_built("status"); },
          [&](const cli::Perf&) -> Result<std::int64_t> { return not_built("perf"); },
          [&](const cli::Diag&) -> Result<std::int64_t> { return not_built("diag"); },
          [&](const cli::Logs&) -> Result<std::int64_t> { return not_built("logs"); },
          [&](const cli::ForwardCommand&) -> Result<std::int64_t> { return not_built("forward"); },
          [&](const cli::Audit& a) -> Result<std::int64_t> { return run_audit_command(h, a, json); },
          [&](const cli::DaemonCommand& d) -> Result<std::int64_t> {
            if (auto* logs = std::get_if<cli::DaemonLogs>(&d)) return run_daemon_logs(h, logs->tail, json);
            return not_built("daemon");
          },
          [&](const cli::Config&) -> Result<std::int64_t> { return run_config_command(h, json); },
          [&](const cli::Path& p) -> Result<std::int64_t> { return run_path_action(p.action, json); },
          [&](const cli::Guide& g) -> Result<std::int64_t> { return run_guide_command(g, json); },
      },
      cli.command);
  co_return result;
}

}  // namespace vorn
