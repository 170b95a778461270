#include "cli/runner.hpp"

#include <fmt/format.h>

#include "cli/command_helpers.hpp"
#include "cli/console.hpp"
#include "cli/copy_command.hpp"
#include "cli/engine_commands.hpp"
#include "cli/file_commands.hpp"
#include "cli/host_commands.hpp"
#include "cli/local_commands.hpp"
#include "cli/remote_args.hpp"
#include "client/client_request.hpp"
#include "core/event_log.hpp"
#include "core/home.hpp"
#include "engine/daemon/run_daemon.hpp"
#include "mcp/mcp_server.hpp"
#include "os/child_process.hpp"
#include "store/settings.hpp"

namespace vorn {
namespace {

// The copy commands once their endpoints are formed; a failure to form them ends
// the run before anything is sent.
asio::awaitable<Result<std::int64_t>> run_copy(ClientContext& ctx, bool json, const Result<CopyEndpoints>& sides,
                                               const cli::CopyOpts& opts) {
  VORN_CO_TRY(sides);
  co_return co_await run_copy_command(ctx, json, *sides, opts);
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

bool is_daemon_stop(const cli::CliCommand& command) {
  const auto* d = std::get_if<cli::DaemonCommand>(&command);
  return d != nullptr && std::holds_alternative<cli::DaemonStop>(*d);
}

// The stop of a daemon works whatever the home holds (its daemon may be what the user
// needs to end before mending it): a folder of the home that something else stands in
// the place of fails no `daemon stop`, and is said once the stop is done.
asio::awaitable<Result<std::int64_t>> stop_despite_faults(ClientContext& ctx, bool json,
                                                          const cli::DaemonCommand& d,
                                                          const std::vector<Error>& faults) {
  auto stopping = run_daemon_command(ctx, json, d);
  Result<std::int64_t> stopped = co_await std::move(stopping);
  for (const Error& e : faults) {
    eprint_console(e.hint ? fmt::format("[vorn] {}; {}\n", e.message, *e.hint)
                          : fmt::format("[vorn] {}\n", e.message));
  }
  co_return stopped;
}

}  // namespace

asio::awaitable<Result<std::int64_t>> run_cli(cli::Cli cli) {
  std::vector<Error> faults;
  VORN_CO_ASSIGN(auto home,
                 resolve_home(cli.home, is_daemon_stop(cli.command) ? &faults : nullptr));
  set_up_event_log(home);
  if (auto* d = std::get_if<cli::DaemonCommand>(&cli.command);
      d != nullptr && std::holds_alternative<cli::DaemonRun>(*d)) {
    VORN_CO_TRY(co_await run_daemon(home));
    co_return 0;
  }
  // From here on, what this process writes under the home goes to the folder it started
  // in: a home deleted or replaced while the command runs gets nothing more from it (its
  // closing event included), and a deleted one is not made again.
  if (auto anchored = anchor_home(home); !anchored.ok()) {
    co_return Error(ErrorCode::kIo, fmt::format("open {}", anchored.error().message),
                    "run the command again");
  }
  const auto repaired = git_bash_repair(cli, env_var, cygpath_root);
  if (!repaired.empty()) {
    eprint_console(fmt::format("[vorn] restored remote path(s) rewritten by Git Bash: {}\n",
                               fmt::join(repaired, ", ")));
  }
  VORN_CO_TRY(check_remote_arguments(cli));

  const bool json = cli.json;
  const DataHome& h = home;
  ClientContext ctx;
  ctx.home = h;
  ctx.no_daemon = cli.no_daemon;
  if (auto* c = std::get_if<cli::HostCommand>(&cli.command)) co_return co_await run_host_command(ctx, json, *c);
  if (auto* s = std::get_if<cli::SessionArgs>(&cli.command)) {
    const char* claude = std::getenv("CLAUDE_CODE_SESSION_ID");
    auto agent = resolve_agent_identity(s->agent, claude != nullptr ? std::optional<std::string>(claude)
                                                                    : std::nullopt);
    co_return co_await run_session_command(ctx, json, std::move(agent), s->command);
  }
  if (auto* j = std::get_if<cli::JobCommand>(&cli.command)) co_return co_await run_job_command(ctx, json, *j);
  if (auto* f = std::get_if<cli::FileCommand>(&cli.command)) co_return co_await run_file_command(ctx, json, *f);
  if (auto* s = std::get_if<cli::SecretCommand>(&cli.command)) co_return run_secret_command(h, json, *s);
  if (std::holds_alternative<cli::Mcp>(cli.command)) {
    VORN_CO_TRY(co_await serve_mcp(ctx));
    co_return 0;
  }
  if (auto* c = std::get_if<cli::Cp>(&cli.command)) {
    const auto sides = cp_endpoints(h, *c);
    co_return co_await run_copy(ctx, json, sides, c->opts);
  }
  if (auto* u = std::get_if<cli::Upload>(&cli.command)) {
    const auto sides = upload_endpoints(h, *u);
    co_return co_await run_copy(ctx, json, sides, u->opts);
  }
  if (auto* d = std::get_if<cli::Download>(&cli.command)) {
    const auto sides = download_endpoints(h, *d);
    co_return co_await run_copy(ctx, json, sides, d->opts);
  }

  if (auto* k = std::get_if<cli::KeyCommand>(&cli.command)) {
    if (auto* d = std::get_if<cli::KeyDeploy>(k)) co_return co_await run_key_deploy(ctx, json, *d);
    co_return run_local_key_command(h, *k, json);
  }
  if (auto* x = std::get_if<cli::ExecArgs>(&cli.command)) co_return co_await run_exec(ctx, json, *x);
  if (auto* o = std::get_if<cli::OperationCommand>(&cli.command)) {
    co_return co_await run_operation(ctx, json, *o);
  }
  if (auto* s = std::get_if<cli::Status>(&cli.command)) co_return co_await run_status(ctx, json, *s);
  if (auto* p = std::get_if<cli::Perf>(&cli.command)) co_return co_await run_perf(ctx, json, *p);
  if (auto* d = std::get_if<cli::Diag>(&cli.command)) co_return co_await run_diag(ctx, json, *d);
  if (auto* l = std::get_if<cli::Logs>(&cli.command)) co_return co_await run_logs(ctx, json, *l);
  if (auto* f = std::get_if<cli::ForwardCommand>(&cli.command)) {
    co_return co_await run_forward(ctx, json, *f);
  }
  if (auto* d = std::get_if<cli::DaemonCommand>(&cli.command)) {
    if (auto* logs = std::get_if<cli::DaemonLogs>(d)) co_return run_daemon_logs(h, logs->tail, json);
    if (!faults.empty()) co_return co_await stop_despite_faults(ctx, json, *d, faults);
    co_return co_await run_daemon_command(ctx, json, *d);
  }
  if (auto* a = std::get_if<cli::Audit>(&cli.command)) co_return run_audit_command(h, *a, json);
  if (std::holds_alternative<cli::Config>(cli.command)) co_return run_config_command(h, json);
  if (auto* p = std::get_if<cli::Path>(&cli.command)) co_return run_path_action(p->action, json);
  co_return run_guide_command(std::get<cli::Guide>(cli.command), json);
}

}  // namespace vorn
