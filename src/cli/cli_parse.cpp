// The only translation unit that sees CLI11. CLI11 2.1 has traps this file
// works around (measured): integers read "-1" as 2^64-1, "010" as 8 and "0x10"
// as 16, so numbers stay texts checked by our own validator; a flag given twice
// passes unless its policy throws; a blind split at the first "--" would cut
// `git checkout -- f`, so the remote command of exec is cut by a pre-pass that
// knows exec's options; parse errors and help have their own exit codes here.
#include "cli/cli_parse.hpp"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <map>
#include <memory>
#include <set>

#include <fmt/format.h>

#include "core/decimal.hpp"
#include "core/utf8.hpp"
#include "core/version.hpp"

namespace vorn::cli {
namespace {

constexpr const char* kDescription =
    "SSH client for AI agents: managed hosts & secrets, persistent sessions, prompt automation, "
    "structured output.";
constexpr const char* kFooter =
    "Global options (any position): --json (structured output), --no-daemon (in-process; no "
    "sessions/forwards), --home DIR (data dir; default `data` beside the exe); env VORN_JSON, "
    "VORN_NO_DAEMON, VORN_HOME.\nRun `vorn guide` for the agent manual.";

// CLI11 keeps the options an option needs or excludes in sets ordered by address,
// so its help would name them in whatever order the heap gave; a command's help
// must read the same from one run to the next. They are named in name order.
class StableHelp : public CLI::Formatter {
 public:
  // CLI11 moves the help to the next line only when the name fills the whole column: a
  // name one short of it was followed by a single space and the help, which then read
  // as part of the name ("--no-wait Excludes: --yield Return ...").
  std::string make_option(const CLI::Option* opt, bool is_positional) const override {
    const std::string name =
        "  " + make_option_name(opt, is_positional) + make_option_opts(opt);
    const std::string desc = make_option_desc(opt);
    const std::size_t width = get_column_width();
    std::string out = name;
    const bool own_line = !desc.empty() && name.size() + 2 > width;
    if (own_line) {
      out += '\n';
      out.append(width, ' ');
    } else if (name.size() < width) {
      out.append(width - name.size(), ' ');
    }
    if (!desc.empty()) {
      for (const char c : desc) {
        out += c;
        if (c == '\n') out.append(width, ' ');
      }
    }
    out += '\n';
    return out;
  }

  std::string make_option_opts(const CLI::Option* opt) const override {
    std::string out = CLI::Formatter::make_option_opts(opt);
    // An option text stands for the whole column and names no other option.
    if (!opt->get_option_text().empty()) return out;
    const auto& needs = opt->get_needs();
    const auto& excludes = opt->get_excludes();
    if (needs.empty() && excludes.empty()) return out;
    const std::string first = " " + get_label(needs.empty() ? "Excludes" : "Needs") + ":";
    const std::size_t at = out.rfind(first);
    if (at == std::string::npos) return out;
    out.erase(at);
    auto append = [&](const std::string& label, const std::set<CLI::Option*>& options) {
      if (options.empty()) return;
      std::vector<std::string> names;
      for (const CLI::Option* o : options) names.push_back(o->get_name());
      std::sort(names.begin(), names.end());
      out += " " + get_label(label) + ":";
      for (const std::string& name : names) out += " " + name;
    };
    append("Needs", needs);
    append("Excludes", excludes);
    return out;
  }
};

// Decimal digits with an optional leading '+', fitting 64 bits: nothing else.
std::string check_decimal_u64(const std::string& text) {
  std::string_view s = text;
  if (s.starts_with('+')) s.remove_prefix(1);
  if (s.empty() || !std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return fmt::format("'{}' is not a decimal unsigned number", text);
  }
  // Digits that do not read are digits too many.
  if (!read_decimal<std::uint64_t>(s)) return fmt::format("'{}' is too large", text);
  return {};
}

// The number of a text check_decimal_u64 passed (an option not given is empty: 0).
std::uint64_t to_u64(const std::string& text) {
  return read_decimal_with_sign<std::uint64_t>(text).value_or(0);
}

const CLI::Validator kDecimal(check_decimal_u64, "UINT", "decimal");

// A decimal number within [0, max]: 16-bit options refuse 65536 instead of
// wrapping, and octal or hex spellings never reach them.
CLI::Validator decimal_up_to(std::uint64_t max) {
  return CLI::Validator(
      [max](const std::string& text) -> std::string {
        std::string bad = check_decimal_u64(text);
        if (!bad.empty()) return bad;
        if (to_u64(text) > max) return fmt::format("'{}' is not in 0..{}", text, max);
        return {};
      },
      "UINT", "decimal range");
}

// Values of every command, bound to the definition; read back by the
// conversion once the parser has chosen a command.
struct Values {
  bool json = false;
  bool no_daemon = false;
  std::string home;
  ExecArgs exec;
  std::string max_output, parallel;
  CopyOpts cp_opts, up_opts, down_opts;
  Cp cp;
  Upload upload;
  Download download;
  SecretSet secret_set;
  SecretRm secret_rm;
  KeyGen key_gen;
  KeyShow key_show;
  KeyRm key_rm;
  KeyDeploy key_deploy;
  OpStatus op_status;
  OpWait op_wait;
  OpCancel op_cancel;
  OpRead op_read;
  std::string op_offset = "0", op_limit = "16000";
  Status status;
  std::string status_top = "8";
  Perf perf;
  Diag diag;
  Logs logs;
  std::string logs_tail = "200";
  ForwardAdd fwd_add;
  ForwardStop fwd_stop;
  Audit audit;
  std::string audit_tail = "30";
  DaemonStop d_stop;
  DaemonRestart d_restart;
  std::string d_logs_tail = "50";
  Path path;
  Guide guide;
  HostAddArgs host_add;
  std::string host_add_port = "22";
  HostEditArgs host_edit;
  std::string host_edit_port;
  HostList host_list;
  HostShow host_show;
  HostRm host_rm;
  HostSetPassword host_set_password;
  HostImport host_import;
  HostCheckConfig host_check_config;
  HostTest host_test;
  HostPrune host_prune;
  HostExport host_export;
  HostTrust host_trust;
  HostDisconnect host_disconnect;
  JobStart job_start;
  JobStatusCmd job_status;
  JobLogsCmd job_logs;
  std::string job_logs_offset, job_logs_tail, job_logs_max_bytes = "30000";
  JobWaitCmd job_wait;
  std::string job_wait_tail = "30";
  JobKill job_kill;
  JobListCmd job_list;
  JobRmCmd job_rm;
  JobPruneCmd job_prune;
  FileRead file_read;
  std::string file_read_offset, file_read_limit;
  FileWrite file_write;
  FileEdit file_edit;
  FileLs file_ls;
  FileStat file_stat;
  std::optional<std::string> session_agent;
  SessionOpen s_open;
  std::string s_open_cols, s_open_rows;
  SessionRun s_run;
  SessionSend s_send;
  SessionRead s_read;
  SessionWait s_wait;
  SessionExpect s_expect;
  SessionScreen s_screen;
  SessionResize s_resize;
  std::string s_resize_cols, s_resize_rows, s_resize_cols_flag, s_resize_rows_flag;
  SessionList s_list;
  SessionClose s_close;
  SessionLog s_log;
  std::string s_log_tail = "200";
};

// Optional texts are bound to plain strings; whether they were given is the
// option's count.
struct Optionals {
  std::vector<std::pair<CLI::Option*, std::optional<std::string>*>> texts;
  std::vector<std::pair<CLI::Option*, std::string*>> storage;
};

class Definition {
 public:
  Definition() : app_(kDescription, "vorn") { build_root(); }

  CLI::App& app() { return app_; }
  Values& values() { return v_; }
  CLI::App* command(std::string_view name) const {
    auto it = commands_.find(std::string(name));
    return it == commands_.end() ? nullptr : it->second;
  }
  void resolve_optionals() {
    for (std::size_t i = 0; i < opt_.texts.size(); ++i) {
      if (opt_.texts[i].first->count() > 0) *opt_.texts[i].second = *opt_.storage[i].second;
    }
  }

  // Adds the commands: only the group of `word` when it names a command, every
  // one otherwise (the root's help, an unknown command's error). A run needs no
  // more than its own command: the others are never parsed, and building them
  // all was most of a short command's own work.
  void build_commands(std::string_view word);

  // The option makers the command groups' builders share.
  CLI::Option* flag(CLI::App* a, const std::string& name, bool& target,
                    const std::string& help = "") {
    // A flag takes no value: "--sudo=false" would read as given.
    return a->add_flag(name, target, help)
        ->multi_option_policy(CLI::MultiOptionPolicy::Throw)
        ->disable_flag_override();
  }
  CLI::Option* text(CLI::App* a, const std::string& name, std::string& target,
                    const std::string& help = "") {
    return a->add_option(name, target, help)->multi_option_policy(CLI::MultiOptionPolicy::Throw);
  }
  CLI::Option* optional_text(CLI::App* a, const std::string& name,
                             std::optional<std::string>& target, const std::string& help = "") {
    auto holder = std::make_unique<std::string>();
    CLI::Option* o = text(a, name, *holder, help);
    opt_.texts.emplace_back(o, &target);
    opt_.storage.emplace_back(o, holder.get());
    holders_.push_back(std::move(holder));
    return o;
  }
  CLI::Option* number(CLI::App* a, const std::string& name, std::string& target,
                      const std::string& help = "") {
    return text(a, name, target, help)->check(kDecimal);
  }
  CLI::Option* list(CLI::App* a, const std::string& name, std::vector<std::string>& target,
                    const std::string& help = "") {
    return a->add_option(name, target, help)
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll)
        ->expected(1)
        ->allow_extra_args(false);
  }
  // A number option kept as text (checked by `check`) whose count tells
  // whether it was given.
  CLI::Option* counted(CLI::App* a, const std::string& name, std::string& target,
                       const CLI::Validator& check, const std::string& help = "") {
    CLI::Option* o = text(a, name, target, help)->check(check);
    counted_[&target] = o;
    return o;
  }
  CLI::App* sub(CLI::App* parent, const std::string& name, const std::string& about = "") {
    CLI::App* s = parent->add_subcommand(name, about);
    if (parent == &app_) commands_[name] = s;
    return s;
  }
  // A second name of a top-level command.
  void name_command(const std::string& name, CLI::App* command) { commands_[name] = command; }

 private:
  // The root and its global options: enough to find the command word.
  void build_root() {
    // A command is required before any command exists, so that the words after
    // exec's HOST are never taken as a command of their own.
    app_.formatter(std::make_shared<StableHelp>());
    app_.require_subcommand(1);
    app_.set_version_flag("-V,--version", "vorn " + build_version());
    app_.footer(kFooter);
    flag(&app_, "--json", v_.json, "Print structured JSON instead of compact text")->group("");
    flag(&app_, "--no-daemon", v_.no_daemon,
         "Run in-process without the background daemon (no sessions/forwards)")
        ->group("");
    text(&app_, "--home", v_.home,
         "vorn home directory (config, hosts, logs) [default: `data` next to the vorn executable]")
        ->group("");
  }

 public:
  CLI::Option* max_output_ = nullptr;
  CLI::Option* host_edit_port_ = nullptr;
  CLI::Option* session_as_ = nullptr;
  CLI::Option* file_old_ = nullptr;
  CLI::Option* file_new_ = nullptr;
  CLI::Option* file_old_file_ = nullptr;
  CLI::Option* file_new_file_ = nullptr;
  CLI::App* file_edit_ = nullptr;
  CLI::App* expect_ = nullptr;
  CLI::App* resize_ = nullptr;
  std::map<const std::string*, CLI::Option*> counted_;

  // The number of a counted option, none when it was not given.
  template <class T>
  std::optional<T> given_number(const std::string& storage) const {
    auto it = counted_.find(&storage);
    if (it == counted_.end() || it->second->count() == 0) return std::nullopt;
    return static_cast<T>(to_u64(storage));
  }
  CLI::App* host_list_ = nullptr;
  CLI::Option* parallel_ = nullptr;
  CLI::App* forward_add_ = nullptr;
  std::array<CLI::Option*, 3> forward_specs_{};

 private:
  CLI::App app_;
  Values v_;
  Optionals opt_;
  std::vector<std::unique_ptr<std::string>> holders_;
  std::map<std::string, CLI::App*> commands_;
};

// Help lines that several commands share.
constexpr const char* kHostHelp =
    "Host: a saved alias, `user@host[:port]` or a ~/.ssh/config host name";
constexpr const char* kAliasHelp = "Saved host alias (see `host list`)";
constexpr const char* kNewAliasHelp =
    "Name to save the host under: letters, digits, '-', '_', '.' (max 64 chars)";
constexpr const char* kRemotePathHelp =
    "Remote path (a relative one or `~/...` starts in the login folder)";
constexpr const char* kOperationIdHelp =
    "Operation id (from `exec --no-wait` / `--yield`; see `operation list`)";
constexpr const char* kSessionIdHelp = "Session id or --name (see `session list`)";
constexpr const char* kJobIdHelp = "Job id (from `job start`; see `job list`)";
constexpr const char* kKeyNameHelp = "Name of a generated key (see `key list`)";
constexpr const char* kSudoHelp = "Run as root via sudo (stored sudo password is filled in)";
constexpr const char* kEncodingHelp =
    "Remote output encoding, e.g. gbk (default: the host's; else UTF-8, falling back to GBK)";

// ---- Exec and operations ----

void build_exec(Definition& def) {
  Values& v = def.values();
  CLI::App* e = def.sub(&def.app(), "exec",
                        "Run a command on one or more hosts (`web1`, `web1,db1`, `@tag`, `@all`)");
  ExecArgs& x = v.exec;
  e->add_option("HOST", x.host, "Host selector: alias, `a,b`, `@tag`, `@all`")->required();
  e->add_option("COMMAND", x.command,
                "Command (joined with spaces, interpreted by the remote shell)")
      ->required();
  def.optional_text(e, "--timeout", x.timeout,
                    "Time limit of the command, e.g. 30s, 500ms, 5m; exit 124 when it runs out "
                    "(default: `exec_timeout_secs` of config.toml, 100s)");
  def.flag(e, "--sudo", x.sudo, kSudoHelp);
  def.optional_text(e, "--cwd", x.cwd,
                    "Remote working directory (`~/...` is in the login folder); the command fails "
                    "with exit 1 when it cannot be entered");
  def.list(e, "-e,--env", x.env, "Environment variable K=V (repeatable)");
  def.list(e, "--env-secret", x.env_secret,
           "VAR=SECRET_NAME: export a stored secret without exposing it");
  def.optional_text(e, "--stdin-file", x.stdin_file, "Feed this local file to the command's stdin");
  def.flag(e, "--stdin", x.stdin, "Forward this process's stdin to the command");
  def.max_output_ = def.number(e, "--max-output", v.max_output,
                               "Max bytes of output shown inline (0 = unlimited)");
  def.flag(e, "--pty", x.pty, "Allocate a PTY (merges stderr into stdout)");
  def.optional_text(e, "--encoding", x.encoding, kEncodingHelp);
  def.parallel_ =
      def.number(e, "--parallel", v.parallel,
                 "Hosts run at once (default: 8; 0 = one at a time; at most `exec_concurrency`)");
  CLI::Option* no_wait =
      def.flag(e, "--no-wait", x.no_wait,
               "Return an operation id immediately; survives caller exit, never replayed");
  CLI::Option* yield =
      def.optional_text(e, "--yield", x.yield_time,
                        "Wait this long, then return an operation id if still running (max 90s)");
  no_wait->excludes(yield);
  def.optional_text(
      e, "--id", x.id,
      "Stable operation id for retrying submission safely (requires --no-wait or --yield)");
}

void build_operation(Definition& def) {
  Values& v = def.values();
  CLI::App* o = def.sub(&def.app(), "operation",
                        "Query, read or cancel an exec started with --no-wait / --yield");
  o->alias("op");
  def.name_command("op", o);
  o->require_subcommand(1);
  def.sub(o, "status", "Show an operation's state and its results so far")
      ->add_option("ID", v.op_status.id, kOperationIdHelp)
      ->required();
  def.sub(o, "list", "List the recorded operations");
  CLI::App* wait = def.sub(o, "wait", "Wait for an operation to finish (up to --timeout)");
  wait->add_option("ID", v.op_wait.id, kOperationIdHelp)->required();
  def.text(wait, "--timeout", v.op_wait.timeout,
           "How long to wait, e.g. 30s, 5m; exit 124 if it still runs after that")
      ->default_str("30s");
  def.sub(o, "cancel", "Cancel an operation; its final state says what ran")
      ->add_option("ID", v.op_cancel.id, kOperationIdHelp)
      ->required();
  CLI::App* read = def.sub(o, "read", "Read an operation's captured output from --offset (bytes)");
  read->add_option("ID", v.op_read.id, kOperationIdHelp)->required();
  def.optional_text(read, "--host", v.op_read.host,
                    "Read the output of this host (an exec on several hosts)");
  def.text(read, "--stream", v.op_read.stream, "Which output to read")
      ->check(CLI::IsMember({"stdout", "stderr"}))
      ->default_str("stdout");
  def.number(read, "--offset", v.op_offset,
             "Byte offset in the captured output to start at (the `next_offset` of the last read)")
      ->default_str("0");
  def.number(read, "--limit", v.op_limit, "Most bytes to return")->default_str("16000");
}

// ---- Files and copies ----

void build_file(Definition& def) {
  Values& v = def.values();
  CLI::App* f = def.sub(&def.app(), "file", "Read/write/edit remote files");
  f->require_subcommand(1);
  CLI::App* read = def.sub(f, "read", "Print a file with line numbers");
  read->add_option("HOST", v.file_read.host, kHostHelp)->required();
  read->add_option("PATH", v.file_read.path, kRemotePathHelp)->required();
  def.counted(read, "--offset", v.file_read_offset, kDecimal, "1-based first line")
      ->option_text("OFFSET");
  def.counted(read, "--limit", v.file_read_limit, kDecimal, "Most lines to print (default: 2000)")
      ->option_text("LIMIT");
  def.flag(read, "--sudo", v.file_read.sudo, "Read as root");
  def.optional_text(read, "--encoding", v.file_read.encoding,
                    "The file's encoding, e.g. gbk (default: the host's; else UTF-8, falling back "
                    "to GBK)")
      ->option_text("ENCODING");
  CLI::App* write = def.sub(f, "write", "Replace a file's content atomically");
  FileWrite& w = v.file_write;
  write->add_option("HOST", w.host, kHostHelp)->required();
  write->add_option("PATH", w.path, kRemotePathHelp)->required();
  CLI::Option* from =
      def.optional_text(write, "--from-file", w.from_file, "Local file with the content")
          ->option_text("FROM_FILE");
  CLI::Option* in = def.flag(write, "--stdin", w.stdin, "Content from stdin");
  CLI::Option* content = def.optional_text(write, "--content", w.content,
                                           "Content as an argument (visible in local ps)")
                             ->option_text("CONTENT");
  from->excludes(in)->excludes(content);
  in->excludes(content);
  def.optional_text(write, "--mode", w.mode, "Octal mode, e.g. 600")->option_text("MODE");
  def.flag(write, "--no-backup", w.no_backup, "Do not back up the old content");
  def.flag(write, "--mkdirs", w.mkdirs, "Create parent directories");
  def.flag(write, "--sudo", w.sudo, "Write as root");
  def.optional_text(write, "--expect-sha256", w.expect_sha256,
                    "Write only if the file still has this sha256 (from `file read --json`); exit "
                    "75 if it changed")
      ->option_text("EXPECT_SHA256");
  def.flag(
      write, "--secrets", w.secrets,
      "Replace `{secret:NAME}`, `{password}`, `{sudo_password}` in the content with stored values");
  CLI::App* edit =
      def.sub(f, "edit", "Exact string replacement (must be unique unless --replace-all)");
  FileEdit& e = v.file_edit;
  edit->add_option("HOST", e.host, kHostHelp)->required();
  edit->add_option("PATH", e.path, kRemotePathHelp)->required();
  def.file_old_ =
      def.optional_text(edit, "--old", e.old, "Exact text to replace (may begin with a hyphen)")
          ->option_text("OLD");
  def.file_new_ =
      def.optional_text(edit, "--new", e.new_, "Text to put in its place (may begin with a hyphen)")
          ->option_text("NEW");
  def.file_old_file_ =
      def.optional_text(edit, "--old-file", e.old_file,
                        "Local file whose exact content (trailing newline included) is --old")
          ->option_text("OLD_FILE");
  def.file_new_file_ =
      def.optional_text(edit, "--new-file", e.new_file,
                        "Local file whose exact content (trailing newline included) is --new")
          ->option_text("NEW_FILE");
  def.flag(edit, "--replace-all", e.replace_all,
           "Replace every match (default: exactly one must match)");
  def.flag(edit, "--no-backup", e.no_backup, "Do not back up the old content");
  def.flag(edit, "--sudo", e.sudo, "Edit as root");
  def.flag(
      edit, "--secrets", e.secrets,
      "Replace `{secret:NAME}`, `{password}`, `{sudo_password}` in old/new; output shows `***`");
  def.file_edit_ = edit;
  CLI::App* ls =
      def.sub(f, "ls", "List a remote folder, folders first (default: the login folder)");
  ls->add_option("HOST", v.file_ls.host, kHostHelp)->required();
  ls->add_option("PATH", v.file_ls.path,
                 "Remote folder (a relative one or `~/...` starts in the login folder)")
      ->default_str(".");
  CLI::App* stat =
      def.sub(f, "stat",
              "Describe one remote path (type, mode, size, time); a link itself, not its target");
  stat->add_option("HOST", v.file_stat.host, kHostHelp)->required();
  stat->add_option("PATH", v.file_stat.path, kRemotePathHelp)->required();
}

void copy_opts(Definition& def, CLI::App* a, CopyOpts& o) {
  def.flag(a, "--sudo", o.sudo,
           "Read/write root-only paths via sudo (stored sudo password is filled in)");
  def.optional_text(a, "--mode", o.mode,
                    "Octal mode for copied files (default: new files keep the source mode)");
  def.flag(a, "-r,-R", o.recursive, "Accepted for scp habit; directories always recurse")
      ->group("");
  def.flag(a, "-c,--checksum", o.checksum,
           "Find unchanged files by sha256 instead of size + mtime");
  def.list(a, "--exclude", o.exclude,
           "Leave out matching paths (repeatable): `*.log`, `node_modules/`, `/dist`, `**/tmp`")
      ->option_text("GLOB");
  def.flag(
      a, "--delete", o.del,
      "Delete destination files missing from the source (directory copies; like rsync --delete)");
  def.flag(a, "-n,--dry-run", o.dry_run, "Show what would be copied/deleted; change nothing");
  def.flag(a, "-l,--links", o.links,
           "Copy symlinks as symlinks (default: copy what they point to)");
  def.flag(a, "--verify", o.verify,
           "Re-read every written file on the destination and compare sha256");
  def.flag(a, "--force", o.force,
           "Copy files even when the destination already has them (same size and mtime)");
}

void build_copy(Definition& def) {
  Values& v = def.values();
  CLI::App* cp =
      def.sub(&def.app(), "cp",
              "Copy files/dirs: local<->host or host->host (relayed through this machine). "
              "Dirs recurse. Each path is HOST:PATH (saved alias) or a local path; several "
              "sources need a directory DST");
  cp->add_option("PATH", v.cp.paths, "SRC... DST")->required()->expected(2, -1);
  copy_opts(def, cp, v.cp_opts);
  CLI::App* up = def.sub(&def.app(), "upload", "Same as `cp LOCAL... HOST:REMOTE`");
  up->add_option("HOST", v.upload.host, kHostHelp)->required();
  up->add_option("PATH", v.upload.paths, "LOCAL... REMOTE")->required()->expected(2, -1);
  copy_opts(def, up, v.up_opts);
  CLI::App* down = def.sub(&def.app(), "download", "Same as `cp HOST:REMOTE... LOCAL`");
  down->add_option("HOST", v.download.host, kHostHelp)->required();
  down->add_option("PATH", v.download.paths, "REMOTE... LOCAL")->required()->expected(2, -1);
  copy_opts(def, down, v.down_opts);
}

// ---- Sessions ----

void wait_args(Definition& def, CLI::App* a, WaitArgs& w) {
  def.optional_text(a, "--until", w.until,
                    "Return as soon as this regex is on screen (or in new output)")
      ->option_text("UNTIL");
  def.optional_text(a, "--gone", w.gone, "Return once this regex is no longer on screen")
      ->option_text("GONE");
  def.optional_text(a, "--stable", w.stable,
                    "Return once the screen is unchanged for this long (spinners/counters ignored) "
                    "and no busy "
                    "marker such as \"esc to interrupt\" is visible")
      ->option_text("STABLE");
}

void build_session(Definition& def) {
  Values& v = def.values();
  CLI::App* s =
      def.sub(&def.app(), "session", "Persistent interactive PTY sessions (state, prompts, TUIs)");
  s->require_subcommand(1);
  // --as belongs to session and is accepted after the subcommand's own words.
  s->fallthrough();
  def.session_as_ =
      def.optional_text(
             s, "--as", v.session_agent,
             "Who is calling: each agent gets its own read position and is shown as the "
             "owner of the sessions it opens. Default: $VORN_AGENT, else the agent CLI's "
             "session id, else \"default\"")
          ->option_text("NAME");
  const CLI::Validator port16 = decimal_up_to(65535);
  CLI::App* open = def.sub(s, "open",
                           "Open an interactive shell; the footer shows its --name (or generated "
                           "id) to use in later calls");
  SessionOpen& o = v.s_open;
  open->add_option("HOST", o.host, kHostHelp)->required();
  def.optional_text(open, "--name", o.name,
                    "Name to use in later calls instead of the generated id")
      ->option_text("NAME");
  def.counted(open, "--cols", v.s_open_cols, port16,
              "Terminal width in columns (default: `session_cols` of config.toml, 200)")
      ->option_text("COLS");
  def.counted(open, "--rows", v.s_open_rows, port16,
              "Terminal height in rows (default: `session_rows` of config.toml, 50)")
      ->option_text("ROWS");
  def.list(open, "--respond", o.respond,
           "Auto-responder 'REGEX=>TEXT' (TEXT may contain {password}, {sudo_password}, "
           "{secret:NAME})")
      ->option_text("RESPOND");
  def.flag(open, "--no-autofill", o.no_autofill, "Do not auto-fill sudo passwords");
  def.optional_text(open, "--encoding", o.encoding, kEncodingHelp)->option_text("ENCODING");
  def.flag(open, "--persist", o.persist,
           "Keep the shell in tmux on the host: it and its programs survive network drops and "
           "daemon restarts; "
           "the next call reattaches (needs tmux on the host)");
  CLI::App* run =
      def.sub(s, "run", "Run a shell command and return its exact output and exit code");
  run->add_option("ID", v.s_run.id, kSessionIdHelp)->required();
  run->add_option("COMMAND", v.s_run.command,
                  "Shell command (joined with spaces); the options go before it")
      ->required();
  def.text(run, "--timeout", v.s_run.timeout,
           "How long to wait for it to finish, e.g. 90s, 10m; exit 124 if it still runs after "
           "that (default: 90s)")
      ->option_text("TIMEOUT")
      ->default_str("90s");
  def.flag(run, "--no-wait", v.s_run.no_wait,
           "Start it and return after ~1s (exit 0 while it runs); later `session wait`/`read` "
           "collect the rest of "
           "the output and the exit code");
  CLI::App* send = def.sub(
      s, "send",
      "Type text and/or keys (sent in that order, Enter last), then wait and return what changed");
  SessionSend& sd = v.s_send;
  send->add_option("ID", sd.id, kSessionIdHelp)->required();
  def.optional_text(send, "TEXT", sd.text, "Text to type (may begin with a hyphen)")
      ->required(false);
  def.optional_text(send, "--keys", sd.keys,
                    "Named keys, comma separated: enter,tab,esc,up,ctrl-c,f2,down*3 ...")
      ->option_text("KEYS");
  def.flag(send, "--enter", sd.enter, "Press Enter after the text");
  def.flag(
      send, "--paste", sd.paste,
      "Send TEXT as a bracketed paste (multi-line input for TUIs without submitting each line)");
  def.text(send, "--wait", sd.wait, "Quiet period that ends the wait (line mode)")
      ->option_text("WAIT")
      ->default_str("500ms");
  def.text(send, "--timeout", sd.timeout,
           "Longest wait for the answer to what was typed, e.g. 15s, 2m (default: 15s)")
      ->option_text("TIMEOUT")
      ->default_str("15s");
  def.optional_text(send, "--if-prompt", sd.if_prompt,
                    "Only send if the current prompt is of this kind: "
                    "shell|password|confirm|input|repl|pager|any|screen")
      ->option_text("IF_PROMPT");
  wait_args(def, send, sd.conditions);
  CLI::App* read = def.sub(s, "read", "Return output produced since the last read");
  read->add_option("ID", v.s_read.id, kSessionIdHelp)->required();
  def.text(read, "--wait", v.s_read.wait,
           "Quiet period that ends the wait, e.g. 500ms, 2s (default: 500ms)")
      ->option_text("WAIT")
      ->default_str("500ms");
  def.text(read, "--timeout", v.s_read.timeout,
           "Longest wait for new output, e.g. 10s, 1m (default: 10s)")
      ->option_text("TIMEOUT")
      ->default_str("10s");
  wait_args(def, read, v.s_read.conditions);
  CLI::App* wait = def.sub(
      s, "wait",
      "Wait for the running command to finish and return its exit code (default); with --until / "
      "--gone / --stable, wait for that screen condition instead");
  wait->add_option("ID", v.s_wait.id, kSessionIdHelp)->required();
  def.text(wait, "--timeout", v.s_wait.timeout,
           "How long to wait, e.g. 60s, 10m; exit 124 when it runs out (default: 60s)")
      ->option_text("TIMEOUT")
      ->default_str("60s");
  wait_args(def, wait, v.s_wait.conditions);
  CLI::App* expect = def.sub(s, "expect", "Wait for a regex to appear in the output");
  expect->add_option("ID", v.s_expect.id, kSessionIdHelp)->required();
  CLI::Option* pattern =
      def.optional_text(expect, "PATTERN", v.s_expect.pattern, "Regex to wait for in the output")
          ->required(false);
  CLI::Option* pattern_flag = def.optional_text(expect, "--pattern", v.s_expect.pattern_flag)
                                  ->option_text("PATTERN_FLAG")
                                  ->group("");
  // Refused together after parsing: CLI11 would name the hidden option in the help
  // as an empty "Excludes:".
  (void)pattern;
  (void)pattern_flag;
  def.text(expect, "--timeout", v.s_expect.timeout,
           "How long to wait, e.g. 30s, 5m; exit 124 when it has not appeared (default: 30s)")
      ->option_text("TIMEOUT")
      ->default_str("30s");
  def.expect_ = expect;
  def.sub(s, "screen", "Render the current terminal screen (for TUI programs)")
      ->add_option("ID", v.s_screen.id, kSessionIdHelp)
      ->required();
  CLI::App* resize = def.sub(s, "resize", "Change a session's terminal size (COLS ROWS)");
  resize->add_option("ID", v.s_resize.id, kSessionIdHelp)->required();
  def.counted(resize, "COLS", v.s_resize_cols, port16, "New width in columns");
  def.counted(resize, "ROWS", v.s_resize_rows, port16, "New height in rows");
  def.counted(resize, "--cols", v.s_resize_cols_flag, port16)->option_text("COLS_FLAG")->group("");
  def.counted(resize, "--rows", v.s_resize_rows_flag, port16)->option_text("ROWS_FLAG")->group("");
  def.resize_ = resize;
  CLI::App* list_cmd =
      def.sub(s, "list", "Open sessions (all agents share them); optional host filter");
  def.optional_text(list_cmd, "HOST", v.s_list.host, "Only the sessions on this host")
      ->required(false);
  def.sub(s, "close", "Close a session (for every agent that uses it)")
      ->add_option("ID", v.s_close.id, kSessionIdHelp)
      ->required();
  CLI::App* log = def.sub(s, "log", "Print the session transcript");
  log->add_option("ID", v.s_log.id, kSessionIdHelp)->required();
  def.number(log, "--tail", v.s_log_tail, "Last N lines of the transcript (default: 200)")
      ->option_text("TAIL")
      ->default_str("200");
}

// ---- Jobs ----

void build_job(Definition& def) {
  Values& v = def.values();
  CLI::App* j = def.sub(&def.app(), "job", "Long-running remote background jobs");
  j->require_subcommand(1);
  CLI::App* start = def.sub(j, "start", "Start a detached job; returns a job id");
  JobStart& s = v.job_start;
  start->add_option("HOST", s.host, kHostHelp)->required();
  start
      ->add_option("COMMAND", s.command,
                   "Command (joined with spaces, interpreted by the remote shell); the options go "
                   "before it")
      ->required();
  def.optional_text(start, "--name", s.name, "Name shown in `job list`")->option_text("NAME");
  def.optional_text(start, "--cwd", s.cwd,
                    "Remote working directory (`~/...` is in the login folder)")
      ->option_text("CWD");
  def.flag(start, "--sudo", s.sudo, kSudoHelp);
  def.list(start, "-e,--env", s.env,
           "K=V exported to the job (kept out of the remote command line)")
      ->option_text("ENV");
  def.list(start, "--env-secret", s.env_secret,
           "VAR=SECRET_NAME: export a stored secret to the job without exposing it")
      ->option_text("ENV_SECRET");
  def.flag(start, "-q,--quiet", s.quiet,
           "Print only the job id (default: `[vorn job=ID host=H state=...]`)");
  def.sub(j, "status", "Show a job's state and exit code")
      ->add_option("ID", v.job_status.id, kJobIdHelp)
      ->required();
  CLI::App* logs =
      def.sub(j, "logs", "Read job output (incrementally with --offset, or the last --tail lines)");
  logs->add_option("ID", v.job_logs.id, kJobIdHelp)->required();
  def.counted(logs, "--offset", v.job_logs_offset, kDecimal,
              "Byte offset in the log to read from (the `next_offset` of the last read)")
      ->option_text("OFFSET");
  def.counted(logs, "--tail", v.job_logs_tail, kDecimal, "Only the last N lines")
      ->option_text("TAIL");
  def.number(logs, "--max-bytes", v.job_logs_max_bytes, "Most bytes to return (default: 30000)")
      ->option_text("MAX_BYTES")
      ->default_str("30000");
  CLI::App* wait = def.sub(j, "wait", "Wait for a job to finish (up to --timeout)");
  wait->add_option("ID", v.job_wait.id, kJobIdHelp)->required();
  def.text(wait, "--timeout", v.job_wait.timeout,
           "How long to wait, e.g. 90s, 10m; exit 124 if it still runs after that (default: 90s)")
      ->option_text("TIMEOUT")
      ->default_str("90s");
  def.number(wait, "--tail", v.job_wait_tail, "Last lines of output shown (default: 30)")
      ->option_text("TAIL")
      ->default_str("30");
  CLI::App* kill =
      def.sub(j, "kill", "Send a signal to a job's processes (--signal, default TERM)");
  kill->add_option("ID", v.job_kill.id, kJobIdHelp)->required();
  def.text(kill, "--signal", v.job_kill.signal,
           "Signal name, e.g. TERM, INT, KILL, HUP (default: TERM)")
      ->option_text("SIGNAL")
      ->default_str("TERM");
  CLI::App* list_cmd = def.sub(
      j, "list", "Jobs of the last week plus all unfinished ones (--all: everything recorded)");
  def.optional_text(list_cmd, "--host", v.job_list.host, "Only the jobs on this host")
      ->option_text("HOST");
  def.flag(list_cmd, "--all", v.job_list.all,
           "Every recorded job, not only the last week's and the unfinished ones");
  def.sub(j, "rm", "Delete a job's record and remote log files")
      ->add_option("ID", v.job_rm.id, kJobIdHelp)
      ->required();
  CLI::App* prune = def.sub(
      j, "prune",
      "Delete finished jobs (records and remote logs) started longer ago than --older-than");
  def.optional_text(prune, "--host", v.job_prune.host, "Only the jobs on this host")
      ->option_text("HOST");
  def.text(prune, "--older-than", v.job_prune.older_than,
           "Only jobs started longer ago than this, e.g. 12h, 7d (default: 0s, every finished "
           "job)")
      ->option_text("OLDER_THAN")
      ->default_str("0s");
}

// ---- Forwards ----

void build_forward(Definition& def) {
  Values& v = def.values();
  CLI::App* f = def.sub(&def.app(), "forward", "Port forwarding held by the daemon");
  f->require_subcommand(1);
  CLI::App* add =
      def.sub(f, "add", "Port forward held by the daemon until `forward stop` (like ssh -L / -R)");
  add->add_option("HOST", v.fwd_add.host, kHostHelp)->required();
  CLI::Option* l =
      def.optional_text(
             add, "-L", v.fwd_add.local,
             "[bind:]port:host:hostport: this machine's port -> host:hostport as seen from HOST")
          ->option_text("SPEC");
  CLI::Option* r =
      def.optional_text(
             add, "-R", v.fwd_add.remote,
             "[bind:]port:host:hostport: HOST's port -> host:hostport as seen from this machine")
          ->option_text("SPEC");
  CLI::Option* d =
      def.optional_text(add, "-D", v.fwd_add.dynamic,
                        "[bind:]port: SOCKS5 proxy on this machine; connections go out from HOST")
          ->option_text("SPEC");
  l->excludes(r)->excludes(d);
  r->excludes(d);
  def.forward_add_ = add;
  def.forward_specs_ = {l, r, d};
  def.sub(f, "list", "List the forwards the daemon holds");
  def.sub(f, "stop", "Stop a forward by its id")
      ->add_option("ID", v.fwd_stop.id, "Forward id (see `forward list`)")
      ->required();
}

// ---- Hosts, secrets and keys ----

void host_add_args(Definition& def, CLI::App* a) {
  Values& v = def.values();
  HostAddArgs& h = v.host_add;
  a->add_option("ALIAS", h.alias, kNewAliasHelp)->required();
  def.text(a, "-H,--host", h.hostname, "Address: a DNS name or an IP address")
      ->option_text("HOSTNAME")
      ->required();
  def.text(a, "-p,--port", v.host_add_port, "SSH port (default: 22)")
      ->option_text("PORT")
      ->check(decimal_up_to(65535))
      ->default_str("22");
  def.text(a, "-u,--user", h.user, "Login user")->option_text("USER")->required();
  def.flag(a, "--password-stdin", h.password_stdin, "Read the password from stdin");
  def.flag(a, "--ask-password", h.ask_password,
           "Ask the user for the password (hidden terminal prompt, else a desktop dialog)");
  def.optional_text(a, "--key", h.key, "Private key file")->option_text("KEY");
  def.optional_text(a, "--key-name", h.key_name, "vorn-managed key name")->option_text("KEY_NAME");
  def.optional_text(a, "--jump", h.jump, "Jump host alias")->option_text("JUMP");
  def.list(a, "-t,--tag", h.tags, "Tag for `@tag` selectors (repeatable)")->option_text("TAGS");
  def.optional_text(a, "--note", h.note,
                    "Free-text description shown in `host list` (purpose, owner, caveats)")
      ->option_text("NOTE");
  def.optional_text(a, "--encoding", h.encoding, "Remote output encoding, e.g. gbk")
      ->option_text("ENCODING");
  def.optional_text(
         a, "--proxy-command", h.proxy_command,
         "Command that carries the connection instead of TCP (ssh_config ProxyCommand; %h %p %r)")
      ->option_text("PROXY_COMMAND");
  def.flag(a, "--legacy-algos", h.legacy_algos,
           "Also allow SHA-1 key exchange, CBC ciphers, hmac-sha1 and ssh-rsa (old devices only)");
  def.optional_text(a, "--host-key-policy", h.host_key_policy,
                    "Host key policy for this host: tofu | strict (default: config.toml)")
      ->option_text("HOST_KEY_POLICY");
  def.optional_text(a, "--compression", h.compression,
                    "zlib compression: yes | no (default: config.toml `compression`, off)")
      ->option_text("COMPRESSION")
      ->check(CLI::IsMember({"yes", "no"}));
  def.optional_text(
         a, "--expires", h.expires,
         "Temporary host: 4h | 7d | YYYY-MM-DD | RFC 3339. Expired hosts still connect; `host "
         "list` marks them and `host prune` removes them")
      ->option_text("EXPIRES");
  def.flag(a, "--no-test", h.no_test, "Do not test the connection after adding");
}

void host_edit_args(Definition& def, CLI::App* a) {
  Values& v = def.values();
  HostEditArgs& h = v.host_edit;
  a->add_option("ALIAS", h.alias, kAliasHelp)->required();
  def.optional_text(a, "-H,--host", h.hostname, "New address: a DNS name or an IP address")
      ->option_text("HOSTNAME");
  def.host_edit_port_ = def.text(a, "-p,--port", v.host_edit_port, "New SSH port")
                            ->option_text("PORT")
                            ->check(decimal_up_to(65535));
  def.optional_text(a, "-u,--user", h.user, "New login user")->option_text("USER");
  def.optional_text(a, "--key", h.key, "Use this private key file")->option_text("KEY");
  def.optional_text(a, "--key-name", h.key_name, "Use this vorn-managed key (see `key list`)")
      ->option_text("KEY_NAME");
  def.flag(a, "--no-key", h.no_key, "Stop using a configured key");
  def.optional_text(a, "--jump", h.jump, "Connect through this jump host alias")
      ->option_text("JUMP");
  def.flag(a, "--no-jump", h.no_jump, "Stop using a jump host");
  def.list(a, "--add-tag", h.add_tag, "Add this tag (repeatable)")->option_text("ADD_TAG");
  def.list(a, "--rm-tag", h.rm_tag, "Remove this tag (repeatable)")->option_text("RM_TAG");
  def.optional_text(a, "--note", h.note, "Replace the note (`--note \"\"` clears it)")
      ->option_text("NOTE");
  def.optional_text(a, "--encoding", h.encoding, "Remote output encoding, e.g. gbk")
      ->option_text("ENCODING");
  def.optional_text(a, "--proxy-command", h.proxy_command,
                    "ProxyCommand (`--proxy-command \"\"` removes it)")
      ->option_text("PROXY_COMMAND");
  CLI::Option* legacy =
      def.flag(a, "--legacy-algos", h.legacy_algos,
               "Allow legacy algorithms (SHA-1 kex, CBC, hmac-sha1, ssh-rsa) for an old device");
  CLI::Option* no_legacy =
      def.flag(a, "--no-legacy-algos", h.no_legacy_algos, "Stop allowing the legacy algorithms");
  legacy->excludes(no_legacy);
  def.optional_text(a, "--host-key-policy", h.host_key_policy,
                    "tofu | strict (`--host-key-policy \"\"` uses config.toml's)")
      ->option_text("HOST_KEY_POLICY");
  def.optional_text(a, "--host-key-alias", h.host_key_alias,
                    "Record/look up the host key under this name (HostKeyAlias; `\"\"` removes it)")
      ->option_text("HOST_KEY_ALIAS");
  def.optional_text(a, "--compression", h.compression,
                    "zlib compression: yes | no | default (config.toml's)")
      ->option_text("COMPRESSION")
      ->check(CLI::IsMember({"yes", "no", "default"}));
  def.optional_text(a, "--expires", h.expires, "4h | 7d | YYYY-MM-DD | RFC 3339; `\"\"` removes it")
      ->option_text("EXPIRES");
}

void build_host(Definition& def) {
  Values& v = def.values();
  CLI::App* h = def.sub(&def.app(), "host", "Manage the host inventory and credentials");
  h->require_subcommand(1);
  host_add_args(
      def,
      def.sub(h, "add",
              "Add a host. Password: --ask-password (terminal prompt, else a desktop dialog) or "
              "--password-stdin"));
  // CLI11 2.1 lists no aliases in help: the name column shows it.
  CLI::App* list_cmd =
      def.sub(h, "list",
              "List saved hosts with notes, tags and auth mode (no secrets). QUERY filters "
              "by alias/address/user/note/tag");
  list_cmd->alias("ls");
  def.host_list_ = list_cmd;
  def.optional_text(list_cmd, "QUERY", v.host_list.query,
                    "Only hosts whose alias, address, user, note or a tag contains this (any case)")
      ->required(false);
  def.optional_text(list_cmd, "--tag", v.host_list.tag, "Only hosts with this tag")
      ->option_text("TAG");
  def.sub(h, "show", "Show one host (never shows secret values)")
      ->add_option("ALIAS", v.host_show.alias, kHostHelp)
      ->required();
  host_edit_args(def, def.sub(h, "edit", "Modify a host"));
  CLI::App* rm = def.sub(h, "rm", "Remove a host and its stored secrets");
  rm->add_option("ALIAS", v.host_rm.alias, kAliasHelp)->required();
  def.flag(rm, "--keep-secrets", v.host_rm.keep_secrets,
           "Keep the host's stored secrets (password, sudo password, passphrase)");
  CLI::App* sp =
      def.sub(h, "set-password",
              "Store the login password. Prompts on the terminal; without one, a desktop dialog "
              "blocks until the user submits (exit 0) or cancels (exit 64)");
  HostSetPassword& p = v.host_set_password;
  sp->add_option("ALIAS", p.alias, kAliasHelp)->required();
  CLI::Option* sudo = def.flag(sp, "--sudo", p.sudo, "Store a separate sudo password instead");
  CLI::Option* pass =
      def.flag(sp, "--passphrase", p.passphrase, "Store the passphrase of the host's key instead");
  sudo->excludes(pass);
  def.flag(sp, "--stdin", p.stdin, "Read the value from stdin (one line)");
  def.flag(sp, "--clear", p.clear, "Delete the stored value instead");
  CLI::App* imp =
      def.sub(h, "import",
              "Import hosts from an OpenSSH config file (resolved like ssh: first match wins, "
              "Include, Match, ProxyJump/ProxyCommand, IdentityFile, CertificateFile, "
              "HostKeyAlias...)");
  def.optional_text(imp, "--ssh-config", v.host_import.ssh_config,
                    "OpenSSH config file to import (default: ~/.ssh/config)")
      ->option_text("SSH_CONFIG");
  def.flag(imp, "--dry-run", v.host_import.dry_run, "Only show what would be imported");
  CLI::App* cc =
      def.sub(h, "check-config",
              "Show effective configuration, warnings and unsupported options without connecting");
  def.optional_text(cc, "ALIAS", v.host_check_config.alias,
                    "Check only the host of this name (default: every host the file names)")
      ->required(false);
  def.optional_text(cc, "--ssh-config", v.host_check_config.ssh_config,
                    "OpenSSH config file to check (default: $VORN_SSH_CONFIG, else ~/.ssh/config)")
      ->option_text("SSH_CONFIG");
  def.sub(h, "test",
          "Connect anew (replaces the pooled connection), authenticate, record OS facts. Use after "
          "address/firewall/network changes")
      ->add_option("ALIAS", v.host_test.alias, kHostHelp)
      ->required();
  CLI::App* prune =
      def.sub(h, "prune",
              "Remove expired hosts (`--expires`) and their stored secrets. Jump hosts still in "
              "use are skipped");
  def.optional_text(
         prune, "--unused", v.host_prune.unused,
         "Also remove hosts whose last success is older than this (e.g. 30d); never-connected "
         "hosts are kept")
      ->option_text("UNUSED");
  def.flag(prune, "--dry-run", v.host_prune.dry_run, "Only list what would be removed");
  CLI::App* exp =
      def.sub(h, "export",
              "Print hosts as ssh_config text (stdout). Includes jump hosts and managed key "
              "paths; no passwords");
  def.optional_text(exp, "SELECTOR", v.host_export.selector, "H | H1,H2 | @tag (default: all)")
      ->required(false);
  CLI::App* trust =
      def.sub(h, "trust",
              "Print the presented host key (read-only). With --fingerprint: record it after "
              "the user confirms (terminal prompt, else a desktop dialog; blocks; declined = "
              "exit 64). Revoked keys are refused");
  trust->add_option("ALIAS", v.host_trust.alias, kHostHelp)->required();
  def.optional_text(trust, "--fingerprint", v.host_trust.fingerprint,
                    "The fingerprint the user verified, e.g. SHA256:abc...")
      ->option_text("FINGERPRINT");
  def.sub(h, "disconnect",
          "Drop the pooled connection; the next command connects anew. Open sessions, forwards and "
          "jobs "
          "keep their own connections")
      ->add_option("ALIAS", v.host_disconnect.alias, kHostHelp)
      ->required();
}

void build_secret(Definition& def) {
  Values& v = def.values();
  CLI::App* s =
      def.sub(&def.app(), "secret",
              "Store named secrets usable via --env-secret / {secret:NAME} (values are never "
              "printed)");
  s->require_subcommand(1);
  CLI::App* set = def.sub(s, "set", "Store a secret (hidden prompt, or --stdin)");
  set->add_option("NAME", v.secret_set.name,
                  "Secret name: letters, digits, '-', '_', '.' (max 64 chars)")
      ->required();
  def.flag(set, "--stdin", v.secret_set.stdin, "Read the value from stdin (one line)");
  def.sub(s, "list", "List secret names");
  def.sub(s, "rm", "Delete a secret")
      ->add_option("NAME", v.secret_rm.name, "Secret name (see `secret list`)")
      ->required();
}

void build_key(Definition& def) {
  Values& v = def.values();
  CLI::App* k = def.sub(&def.app(), "key", "Manage SSH key pairs generated by vorn");
  k->require_subcommand(1);
  CLI::App* gen = def.sub(k, "gen", "Generate a key pair (ed25519 | rsa | ecdsa)");
  gen->add_option("NAME", v.key_gen.name, "Key name: letters, digits, '-', '_', '.' (max 64 chars)")
      ->required();
  def.text(gen, "--type", v.key_gen.kind, "Key type: ed25519 | rsa | ecdsa (default: ed25519)")
      ->option_text("KIND")
      ->default_str("ed25519");
  def.sub(k, "list", "List the generated keys: name, type, fingerprint");
  def.sub(k, "show", "Print a key's fingerprint and public key")
      ->add_option("NAME", v.key_show.name, kKeyNameHelp)
      ->required();
  def.sub(k, "rm", "Delete a generated key (refused while a saved host uses it)")
      ->add_option("NAME", v.key_rm.name, kKeyNameHelp)
      ->required();
  CLI::App* deploy = def.sub(
      k, "deploy", "Install the public key on a host, verify it, and switch the host to it");
  deploy->add_option("HOST", v.key_deploy.host, kAliasHelp)->required();
  deploy->add_option("KEY", v.key_deploy.key, kKeyNameHelp)->required();
}

// ---- Probes ----

void build_probes(Definition& def) {
  Values& v = def.values();
  CLI::App* s = def.sub(&def.app(), "status",
                        "Snapshot of CPU, memory, disks, network, processes, ports, services");
  s->add_option("HOST", v.status.host, "Host selector")->required();
  def.list(s, "--only", v.status.only, "Sections: cpu,mem,disk,net,proc,ports,services,docker")
      ->delimiter(',');
  def.number(s, "--top", v.status_top, "How many processes to list by CPU and by memory")
      ->default_str("8");
  def.flag(s, "--sudo", v.status.sudo,
           "Probe as root: which process owns each port, docker, kernel log (OOM kills)");
  CLI::App* p = def.sub(&def.app(), "perf", "Sample performance metrics over time");
  p->add_option("HOST", v.perf.host, kHostHelp)->required();
  def.text(p, "--duration", v.perf.duration, "How long to sample, e.g. 20s, 5m")
      ->default_str("20s");
  def.text(p, "--interval", v.perf.interval, "Time between two samples, e.g. 2s")
      ->default_str("2s");
  def.flag(p, "--series", v.perf.series, "Include every sample in JSON output");
  CLI::App* d =
      def.sub(&def.app(), "diag", "Health check with findings and suggested next commands");
  d->add_option("HOST", v.diag.host, kHostHelp)->required();
  def.flag(d, "--sudo", v.diag.sudo, "Probe as root (see `status --sudo`)");
  CLI::App* l = def.sub(&def.app(), "logs", "Query logs (journald, macOS log, or a file)");
  l->add_option("HOST", v.logs.host, kHostHelp)->required();
  def.optional_text(l, "--unit", v.logs.unit, "systemd unit (Linux) or process name (macOS)");
  def.optional_text(l, "--file", v.logs.file, "Log file path instead of the system journal");
  def.optional_text(l, "--since", v.logs.since,
                    "Time window, e.g. 10m, 2h (default with --grep: 24h)");
  def.optional_text(l, "--grep", v.logs.grep, "Case-insensitive extended regex filter");
  def.optional_text(l, "--priority", v.logs.priority,
                    "Minimum journald priority: err, warning, info...");
  def.number(l, "--tail", v.logs_tail, "Last N lines")->default_str("200");
  def.flag(l, "--sudo", v.logs.sudo, "Read as root (e.g. /var/log files)");
}

// ---- The daemon, MCP and the local commands ----

void build_daemon(Definition& def) {
  Values& v = def.values();
  CLI::App* d = def.sub(&def.app(), "daemon", "Control the background daemon");
  d->require_subcommand(1);
  def.sub(d, "run", "Run the daemon in the foreground (normally started automatically)");
  def.sub(d, "start", "Start the daemon unless it runs (it also starts on demand)");
  def.flag(
      def.sub(d, "stop",
              "Stop the daemon. Exit 75 while any non-persistent session or forward is open (they "
              "close for all agents)"),
      "--force", v.d_stop.force, "Stop anyway (only when the user agreed)");
  def.flag(
      def.sub(d, "restart",
              "Restart the daemon; same rule as stop. Not a fix for one host: use `host test`"),
      "--force", v.d_restart.force, "Restart anyway (only when the user agreed)");
  def.sub(d, "status",
          "Show the daemon's pid, uptime, version, pooled connections, sessions and forwards");
  def.number(def.sub(d, "logs", "Print the end of the daemon's log"), "--tail", v.d_logs_tail,
             "Lines from the end")
      ->default_str("50");
}

void build_mcp(Definition& def) {
  def.sub(&def.app(), "mcp", "Serve a small typed MCP interface over stdin/stdout (no listener)");
}

void build_audit(Definition& def) {
  Values& v = def.values();
  CLI::App* audit = def.sub(&def.app(), "audit", "Show the audit log of remote actions");
  def.number(audit, "--tail", v.audit_tail, "Show the last N records (0 shows none)")
      ->default_str("30");
  def.optional_text(audit, "--host", v.audit.host, "Only the records of this host");
}

void build_config(Definition& def) {
  def.sub(&def.app(), "config", "Show configuration and paths");
}

void build_path(Definition& def) {
  Values& v = def.values();
  CLI::App* path =
      def.sub(&def.app(), "path",
              "Show which `vorn` new terminals run (default, read-only). `add`/`rm` edit "
              "the user PATH (ask the user first); running programs keep their old PATH");
  path->add_option(
          "ACTION", v.path.action,
          "status: show which `vorn` new terminals run; add, rm: put this program's folder "
          "in the user PATH or take it out")
      ->check(CLI::IsMember({"status", "add", "rm"}))
      ->default_str("status");
}

void build_guide(Definition& def) {
  Values& v = def.values();
  CLI::App* guide =
      def.sub(&def.app(), "guide",
              "Print the agent-oriented manual; --install-skill writes it as an agent skill");
  CLI::Option* install =
      def.flag(guide, "--install-skill", v.guide.install_skill,
               "Install the manual as an agent skill instead of printing it (see --agent, --path)");
  CLI::Option* agent = def.list(
      guide, "--agent", v.guide.agents,
      "Agent CLI to install for (repeatable; default claude-code; `all` = every one found "
      "on this machine): claude-code, codex, gemini-cli, github-copilot, cursor, opencode, "
      "windsurf, amp, qwen-code, kiro, trae, roo, agents");
  CLI::Option* dir = def.optional_text(guide, "--path", v.guide.path,
                                       "Write the skill into this directory instead");
  agent->needs(install);
  dir->needs(install);
  dir->excludes(agent);
}

// The top-level commands in the order the help lists them, by the builder
// that adds each group.
struct Group {
  std::array<std::string_view, 4> names;
  void (*build)(Definition&);
};

void Definition::build_commands(std::string_view word) {
  static constexpr Group kGroups[] = {
      {{"host"}, &build_host},
      {{"secret"}, &build_secret},
      {{"key"}, &build_key},
      {{"exec"}, &build_exec},
      {{"operation", "op"}, &build_operation},
      {{"mcp"}, &build_mcp},
      {{"session"}, &build_session},
      {{"job"}, &build_job},
      {{"file"}, &build_file},
      {{"cp", "upload", "download"}, &build_copy},
      {{"status", "perf", "diag", "logs"}, &build_probes},
      {{"forward"}, &build_forward},
      {{"audit"}, &build_audit},
      {{"daemon"}, &build_daemon},
      {{"config"}, &build_config},
      {{"path"}, &build_path},
      {{"guide"}, &build_guide},
  };
  if (!word.empty()) {
    for (const Group& g : kGroups) {
      if (std::find(g.names.begin(), g.names.end(), word) != g.names.end()) {
        g.build(*this);
        return;
      }
    }
  }
  for (const Group& g : kGroups) g.build(*this);
}

// The option of `app` or of an app above it that a word names ("--x=v", "-eV").
const CLI::Option* find_option(const CLI::App* app, std::string_view word) {
  std::string name(word.substr(0, word.find('=')));
  if (!word.starts_with("--") && word.size() > 2) name = std::string(word.substr(0, 2));
  for (const CLI::App* a = app; a != nullptr; a = a->get_parent()) {
    if (const CLI::Option* o = a->get_option_no_throw(name)) return o;
  }
  return nullptr;
}

bool value_attached(std::string_view word) {
  if (word.starts_with("--")) return word.find('=') != std::string_view::npos;
  return word.size() > 2;
}

// Flags expect no value (their type size is 1: they may be written --flag=false).
bool takes_value(const CLI::Option* o) { return o->get_expected_max() > 0; }

// Cuts the trailing remote command of a command with `leading` positionals:
// the command starts at the first word after them, at the first unknown
// hyphen word after them, or after a "--" (dropped). vorn's options before
// that point stay vorn's; everything after it is the command's.
std::vector<std::string> cut_trailing_command(const CLI::App* app, std::vector<std::string> words,
                                              int leading) {
  std::vector<std::string> prefix;
  std::vector<std::string> command;
  int seen = 0;
  for (std::size_t i = 0; i < words.size(); ++i) {
    const std::string& w = words[i];
    if (w == "--") {
      std::size_t j = i + 1;
      for (; j < words.size() && seen < leading; ++j, ++seen) prefix.push_back(words[j]);
      command.assign(words.begin() + static_cast<std::ptrdiff_t>(j), words.end());
      break;
    }
    if (w.size() > 1 && w.front() == '-') {
      const CLI::Option* o = find_option(app, w);
      // "-qa" after HOST is a command word, not -q with -a.
      if (o != nullptr && !w.starts_with("--") && w.size() > 2 && !takes_value(o)) o = nullptr;
      if (o != nullptr) {
        prefix.push_back(w);
        if (takes_value(o) && !value_attached(w) && i + 1 < words.size()) prefix.push_back(words[++i]);
        continue;
      }
      if (seen < leading) {
        prefix.push_back(w);  // an unknown option before HOST: the parser refuses it
        continue;
      }
      command.assign(words.begin() + static_cast<std::ptrdiff_t>(i), words.end());
      break;
    }
    if (seen < leading) {
      prefix.push_back(w);
      ++seen;
      continue;
    }
    command.assign(words.begin() + static_cast<std::ptrdiff_t>(i), words.end());
    break;
  }
  if (!command.empty()) {
    prefix.push_back("--");
    prefix.insert(prefix.end(), command.begin(), command.end());
  }
  return prefix;
}

// Options whose values are patterns or edit texts, which often begin with '-'.
bool value_may_begin_with_dash(const CLI::Option* o) {
  static constexpr std::array<std::string_view, 4> kNames{"--until", "--gone", "--old", "--new"};
  for (std::string_view n : kNames) {
    if (o->check_lname(std::string(n.substr(2)))) return true;
  }
  return false;
}

// Two CLI11 habits, settled before it sees the words: "--note=" would take the
// next word as the note (an empty value clears a setting, so it becomes a
// separate empty word), and an option followed by another option takes that
// option as its value (`--note --no-test` would set the note). Words after
// "--" are the remote command's and stay as they are.
std::optional<std::string> prepare_option_values(const CLI::App& root, std::vector<std::string>& words) {
  const CLI::App* current = &root;
  std::vector<std::string> out;
  out.reserve(words.size() + 1);
  for (std::size_t i = 0; i < words.size(); ++i) {
    const std::string& w = words[i];
    if (w == "--") {
      out.insert(out.end(), words.begin() + static_cast<std::ptrdiff_t>(i), words.end());
      break;
    }
    if (w.size() > 1 && w.front() == '-') {
      const CLI::Option* o = find_option(current, w);
      if (o != nullptr && takes_value(o)) {
        if (w.starts_with("--") && w.find('=') == w.size() - 1) {
          out.push_back(w.substr(0, w.size() - 1));
          out.emplace_back();
          continue;
        }
        if (!value_attached(w) && i + 1 < words.size()) {
          const std::string& next = words[i + 1];
          if (next.size() > 1 && next.front() == '-' && !value_may_begin_with_dash(o)) {
            return fmt::format(
                "error: {0} needs a value, got '{1}' (write {0}=VALUE for a value that begins with '-')\n",
                w, next);
          }
          out.push_back(w);
          out.push_back(next);
          ++i;
          continue;
        }
      }
      out.push_back(w);
      continue;
    }
    if (!current->get_subcommands({}).empty()) {
      try {
        current = current->get_subcommand(w);
      } catch (const CLI::OptionNotFound&) {
      }
    }
    out.push_back(w);
  }
  words = std::move(out);
  return std::nullopt;
}

std::optional<std::size_t> command_word_index(const CLI::App& root, const std::vector<std::string>& args);

// The subcommand word after `command_at`, skipping options: its index.
std::optional<std::size_t> subcommand_word_index(const CLI::App* cmd, const std::vector<std::string>& words,
                                                 std::size_t command_at) {
  for (std::size_t i = command_at + 1; i < words.size(); ++i) {
    const std::string& w = words[i];
    if (w.size() > 1 && w.front() == '-') {
      const CLI::Option* o = find_option(cmd, w);
      if (o != nullptr && takes_value(o) && !value_attached(w)) ++i;
      continue;
    }
    return i;
  }
  return std::nullopt;
}

// A word after ID that begins with '-' and names no option of `send` is the
// TEXT: it moves behind a "--", where CLI11 takes it as the positional.
void move_dash_text(const CLI::App* send, std::vector<std::string>& words, std::size_t from) {
  bool id_seen = false;
  for (std::size_t i = from; i < words.size(); ++i) {
    const std::string& w = words[i];
    if (w == "--") return;
    if (w.size() > 1 && w.front() == '-') {
      const CLI::Option* o = find_option(send, w);
      if (o != nullptr && (w.starts_with("--") || w.size() == 2 || takes_value(o))) {
        if (takes_value(o) && !value_attached(w)) ++i;
        continue;
      }
      if (!id_seen) continue;  // an unknown option before ID: the parser refuses it
      std::string text = w;
      words.erase(words.begin() + static_cast<std::ptrdiff_t>(i));
      words.push_back("--");
      words.push_back(std::move(text));
      return;
    }
    id_seen = true;
  }
}

// The commands whose last positional is a remote command (exec HOST, job
// start HOST, session run ID) get it cut off behind a "--"; session send gets
// a TEXT that begins with '-'.
void cut_remote_words(Definition& def, std::vector<std::string>& words) {
  auto at = command_word_index(def.app(), words);
  if (!at) return;
  const CLI::App* cmd = def.command(words[*at]);
  if (cmd == nullptr) return;
  std::size_t cut_from = *at;
  const CLI::App* target = nullptr;
  if (cmd->get_name() == "exec") {
    target = cmd;
  } else if (cmd->get_name() == "job" || cmd->get_name() == "session") {
    auto sub_at = subcommand_word_index(cmd, words, *at);
    if (!sub_at) return;
    const std::string& sub = words[*sub_at];
    if (cmd->get_name() == "session" && sub == "send") {
      move_dash_text(cmd->get_subcommand("send"), words, *sub_at + 1);
      return;
    }
    if ((cmd->get_name() == "job" && sub == "start") || (cmd->get_name() == "session" && sub == "run")) {
      target = cmd->get_subcommand(sub);
      cut_from = *sub_at;
    }
  }
  if (target == nullptr) return;
  std::vector<std::string> rest(words.begin() + static_cast<std::ptrdiff_t>(cut_from) + 1, words.end());
  std::vector<std::string> cut = cut_trailing_command(target, std::move(rest), 1);
  words.resize(cut_from + 1);
  words.insert(words.end(), cut.begin(), cut.end());
}

// Where the command word stands: the first word that is not a global option
// or a global option's value.
std::optional<std::size_t> command_word_index(const CLI::App& root,
                                              const std::vector<std::string>& args) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& w = args[i];
    if (w.size() > 1 && w.front() == '-') {
      const CLI::Option* o = find_option(&root, w);
      if (o != nullptr && takes_value(o) && !value_attached(w)) ++i;
      continue;
    }
    return i;
  }
  return std::nullopt;
}

// Texts travel as JSON strings: a word that is not UTF-8 cannot. Paths are
// bytes and stay as they are.
std::optional<std::string> non_utf8_argument(const CLI::App& root,
                                             const std::vector<std::string>& args) {
  static const std::vector<std::string> kPathOptions{"--home", "--stdin-file", "--path"};
  // The copy commands take local paths as their words.
  if (auto at = command_word_index(root, args)) {
    const std::string& w = args[*at];
    if (w == "cp" || w == "upload" || w == "download") return std::nullopt;
  }
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& w = args[i];
    const std::string name = w.substr(0, w.find('='));
    if (std::find(kPathOptions.begin(), kPathOptions.end(), name) != kPathOptions.end()) {
      if (w.find('=') == std::string::npos) ++i;
      continue;
    }
    if (!is_valid_utf8(w)) return utf8_lossy(w);
  }
  return std::nullopt;
}

const CLI::App* deepest_selected(const CLI::App* app) {
  for (;;) {
    auto subs = app->get_subcommands();
    if (subs.empty()) return app;
    app = subs.front();
  }
}

std::optional<ParseExit> help_command(Definition& def, const std::vector<std::string>& args) {
  // `help [COMMAND...]` where a command with subcommands expects one.
  const CLI::App* current = &def.app();
  auto start = command_word_index(def.app(), args);
  if (!start) return std::nullopt;
  for (std::size_t i = *start; i < args.size(); ++i) {
    const std::string& w = args[i];
    if (w.size() > 1 && w.front() == '-') continue;
    if (current->get_subcommands({}).empty()) return std::nullopt;
    if (w == "help") {
      const CLI::App* target = current;
      for (std::size_t j = i + 1; j < args.size(); ++j) {
        const CLI::App* next = nullptr;
        try {
          next = target->get_subcommand(args[j]);
        } catch (const CLI::OptionNotFound&) {
          return ParseExit{64, "", fmt::format("error: unrecognized subcommand '{}'\n", args[j])};
        }
        target = next;
      }
      std::string prev;
      for (const CLI::App* a = target->get_parent(); a != nullptr; a = a->get_parent()) {
        prev = prev.empty() ? a->get_name() : a->get_name() + " " + prev;
      }
      return ParseExit{0, target->help(prev), ""};
    }
    try {
      current = current->get_subcommand(w);
    } catch (const CLI::OptionNotFound&) {
      return std::nullopt;
    }
  }
  return std::nullopt;
}

// Takes the global options out of the words before the first "--": they may
// stand anywhere, before or after the command and its subcommand, and CLI11
// only lets a subcommand hand unknown options to its parent at the price of
// parsing the rest there too. Returns an error text, or nothing.
std::optional<std::string> take_globals(std::vector<std::string>& words, bool& json,
                                        bool& no_daemon, std::optional<std::string>& home) {
  int json_count = 0;
  int daemon_count = 0;
  int home_count = 0;
  std::vector<std::string> rest;
  std::size_t i = 0;
  for (; i < words.size() && words[i] != "--"; ++i) {
    const std::string& w = words[i];
    if (w == "--json") {
      json = true;
      ++json_count;
    } else if (w == "--no-daemon") {
      no_daemon = true;
      ++daemon_count;
    } else if (w == "--home") {
      if (i + 1 >= words.size()) return "error: --home needs a value\n";
      home = words[++i];
      ++home_count;
    } else if (w.starts_with("--home=")) {
      home = w.substr(7);
      ++home_count;
    } else {
      rest.push_back(w);
    }
  }
  rest.insert(rest.end(), words.begin() + static_cast<std::ptrdiff_t>(i), words.end());
  words = std::move(rest);
  if (json_count > 1) return "error: --json given more than once\n";
  if (daemon_count > 1) return "error: --no-daemon given more than once\n";
  if (home_count > 1) return "error: --home given more than once\n";
  return std::nullopt;
}

std::optional<std::string> env_bool(const EnvLookup& env, const char* name, const char* option,
                                    bool& value, std::string& error) {
  auto v = env(name);
  if (!v) return std::nullopt;
  if (*v == "true") {
    value = true;
  } else if (*v == "false") {
    value = false;
  } else {
    error = fmt::format("error: invalid value '{}' for {} (from {}): use true or false\n", *v,
                        option, name);
  }
  return v;
}

HostCommand convert_host(Definition& def, const std::string& subname) {
  Values& v = def.values();
  if (subname == "add") {
    HostAddArgs a = v.host_add;
    a.port = static_cast<std::uint16_t>(to_u64(v.host_add_port));
    return a;
  }
  if (subname == "list") return v.host_list;
  if (subname == "show") return v.host_show;
  if (subname == "edit") {
    HostEditArgs e = v.host_edit;
    if (def.host_edit_port_->count() > 0) e.port = static_cast<std::uint16_t>(to_u64(v.host_edit_port));
    return e;
  }
  if (subname == "rm") return v.host_rm;
  if (subname == "set-password") return v.host_set_password;
  if (subname == "import") return v.host_import;
  if (subname == "check-config") return v.host_check_config;
  if (subname == "test") return v.host_test;
  if (subname == "prune") return v.host_prune;
  if (subname == "export") return v.host_export;
  if (subname == "trust") return v.host_trust;
  return v.host_disconnect;
}

JobCommand convert_job(Definition& def, const std::string& subname) {
  Values& v = def.values();
  if (subname == "start") return v.job_start;
  if (subname == "status") return v.job_status;
  if (subname == "logs") {
    JobLogsCmd l = v.job_logs;
    l.offset = def.given_number<std::uint64_t>(v.job_logs_offset);
    l.tail = def.given_number<std::uint64_t>(v.job_logs_tail);
    l.max_bytes = to_u64(v.job_logs_max_bytes);
    return l;
  }
  if (subname == "wait") {
    JobWaitCmd w = v.job_wait;
    w.tail = to_u64(v.job_wait_tail);
    return w;
  }
  if (subname == "kill") return v.job_kill;
  if (subname == "list") return v.job_list;
  if (subname == "rm") return v.job_rm;
  return v.job_prune;
}

FileCommand convert_file(Definition& def, const std::string& subname) {
  Values& v = def.values();
  if (subname == "read") {
    FileRead r = v.file_read;
    r.offset = def.given_number<std::uint64_t>(v.file_read_offset);
    r.limit = def.given_number<std::uint64_t>(v.file_read_limit);
    return r;
  }
  if (subname == "write") return v.file_write;
  if (subname == "edit") return v.file_edit;
  if (subname == "ls") return v.file_ls;
  return v.file_stat;
}

SessionCommand convert_session(Definition& def, const std::string& subname) {
  Values& v = def.values();
  if (subname == "open") {
    SessionOpen o = v.s_open;
    o.cols = def.given_number<std::uint16_t>(v.s_open_cols);
    o.rows = def.given_number<std::uint16_t>(v.s_open_rows);
    return o;
  }
  if (subname == "run") return v.s_run;
  if (subname == "send") return v.s_send;
  if (subname == "read") return v.s_read;
  if (subname == "wait") return v.s_wait;
  if (subname == "expect") return v.s_expect;
  if (subname == "screen") return v.s_screen;
  if (subname == "resize") {
    SessionResize r = v.s_resize;
    r.cols = def.given_number<std::uint16_t>(v.s_resize_cols);
    r.rows = def.given_number<std::uint16_t>(v.s_resize_rows);
    r.cols_flag = def.given_number<std::uint16_t>(v.s_resize_cols_flag);
    r.rows_flag = def.given_number<std::uint16_t>(v.s_resize_rows_flag);
    return r;
  }
  if (subname == "list") return v.s_list;
  if (subname == "close") return v.s_close;
  SessionLog l = v.s_log;
  l.tail = to_u64(v.s_log_tail);
  return l;
}

// Rules between arguments that CLI11 2.1 cannot declare: an argument
// required unless its alternative is given.
std::optional<std::string> check_alternatives(Definition& def) {
  struct Pair {
    const CLI::App* app;
    const char* first;
    const char* second;
  };
  const Pair pairs[] = {{def.file_edit_, "--old", "--old-file"},
                        {def.file_edit_, "--new", "--new-file"},
                        {def.expect_, "PATTERN", "--pattern"},
                        {def.resize_, "COLS", "--cols"},
                        {def.resize_, "ROWS", "--rows"}};
  for (const Pair& p : pairs) {
    if (p.app == nullptr || !p.app->parsed()) continue;
    if (p.app->get_option(p.first)->count() == 0 && p.app->get_option(p.second)->count() == 0) {
      return fmt::format("error: {} is required unless {} is given\n", p.first, p.second);
    }
  }
  if (def.expect_ != nullptr && def.expect_->parsed() && def.expect_->get_option("PATTERN")->count() > 0 &&
      def.expect_->get_option("--pattern")->count() > 0) {
    return std::string("error: PATTERN excludes --pattern\n");
  }
  return std::nullopt;
}

CliCommand convert(Definition& def, const CLI::App* chosen, std::string& path) {
  Values& v = def.values();
  const std::string name = chosen->get_name();
  path = name;
  const auto subs = chosen->get_subcommands();
  const std::string subname = subs.empty() ? "" : subs.front()->get_name();
  if (!subname.empty()) path += " " + subname;
  if (name == "host") return convert_host(def, subname);
  if (name == "session") {
    SessionArgs a;
    a.agent = v.session_agent;
    a.command = convert_session(def, subname);
    return a;
  }
  if (name == "job") return convert_job(def, subname);
  if (name == "file") return convert_file(def, subname);
  if (name == "secret") {
    if (subname == "set") return SecretCommand(v.secret_set);
    if (subname == "list") return SecretCommand(SecretList{});
    return SecretCommand(v.secret_rm);
  }
  if (name == "key") {
    if (subname == "gen") return KeyCommand(v.key_gen);
    if (subname == "list") return KeyCommand(KeyList{});
    if (subname == "show") return KeyCommand(v.key_show);
    if (subname == "rm") return KeyCommand(v.key_rm);
    return KeyCommand(v.key_deploy);
  }
  if (name == "exec") {
    ExecArgs x = v.exec;
    if (def.max_output_->count() > 0) x.max_output = to_u64(v.max_output);
    if (def.parallel_->count() > 0) x.parallel = to_u64(v.parallel);
    return x;
  }
  if (name == "operation") {
    if (subname == "status") return OperationCommand(v.op_status);
    if (subname == "list") return OperationCommand(OpList{});
    if (subname == "wait") return OperationCommand(v.op_wait);
    if (subname == "cancel") return OperationCommand(v.op_cancel);
    OpRead r = v.op_read;
    r.offset = to_u64(v.op_offset);
    r.limit = to_u64(v.op_limit);
    return OperationCommand(r);
  }
  if (name == "mcp") return Mcp{};
  if (name == "cp") return Cp{v.cp.paths, v.cp_opts};
  if (name == "upload") return Upload{v.upload.host, v.upload.paths, v.up_opts};
  if (name == "download") return Download{v.download.host, v.download.paths, v.down_opts};
  if (name == "status") {
    Status s = v.status;
    s.top = to_u64(v.status_top);
    return s;
  }
  if (name == "perf") return v.perf;
  if (name == "diag") return v.diag;
  if (name == "logs") {
    Logs l = v.logs;
    l.tail = to_u64(v.logs_tail);
    return l;
  }
  if (name == "forward") {
    if (subname == "add") return ForwardCommand(v.fwd_add);
    if (subname == "list") return ForwardCommand(ForwardList{});
    return ForwardCommand(v.fwd_stop);
  }
  if (name == "audit") {
    Audit a = v.audit;
    a.tail = to_u64(v.audit_tail);
    return a;
  }
  if (name == "daemon") {
    if (subname == "run") return DaemonCommand(DaemonRun{});
    if (subname == "start") return DaemonCommand(DaemonStart{});
    if (subname == "stop") return DaemonCommand(v.d_stop);
    if (subname == "restart") return DaemonCommand(v.d_restart);
    if (subname == "status") return DaemonCommand(DaemonStatus{});
    return DaemonCommand(DaemonLogs{to_u64(v.d_logs_tail)});
  }
  if (name == "config") return Config{};
  if (name == "path") return v.path;
  return v.guide;
}

// Options in the empty group are hidden: no help lists them.
void list_arguments(const CLI::App* app, const std::string& path,
                    std::vector<ListedArgument>& out) {
  for (const CLI::Option* o :
       app->get_options([](const CLI::Option* o) { return !o->get_group().empty(); })) {
    out.push_back({path, o->get_name(), o->get_description()});
  }
  for (const CLI::App* sub : app->get_subcommands({})) {
    list_arguments(sub, path.empty() ? sub->get_name() : path + " " + sub->get_name(), out);
  }
}

}  // namespace

std::vector<ListedArgument> listed_arguments() {
  Definition def;
  def.build_commands({});
  std::vector<ListedArgument> out;
  list_arguments(&def.app(), "", out);
  return out;
}

std::optional<std::string> process_env(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? std::optional<std::string>(v) : std::nullopt;
}

std::variant<Cli, ParseExit> parse_command_line(const std::vector<std::string>& args,
                                                const EnvLookup& env) {
  Definition def;
  const auto command_at = command_word_index(def.app(), args);
  // The version flag ends the parse before any command is needed: it answers
  // before help and before the check for a command.
  const bool version_only = !command_at && std::any_of(args.begin(), args.end(), [](const std::string& w) {
    return w == "-V" || w == "--version";
  });
  if (!version_only) {
    def.build_commands(command_at ? std::string_view(args[*command_at]) : std::string_view());
  }
  CLI::App& app = def.app();
  Values& v = def.values();

  std::string env_error;
  const bool json_env = env_bool(env, "VORN_JSON", "--json", v.json, env_error).has_value();
  const bool daemon_env =
      env_bool(env, "VORN_NO_DAEMON", "--no-daemon", v.no_daemon, env_error).has_value();
  if (!env_error.empty()) return ParseExit{64, "", env_error};
  const auto home_env = env("VORN_HOME");
  if (args.empty() && !json_env && !daemon_env && !home_env) return ParseExit{64, "", app.help()};
  if (auto bad = non_utf8_argument(app, args)) {
    return ParseExit{64, "", fmt::format("error: argument '{}' is not valid UTF-8\n", *bad)};
  }
  if (auto help = help_command(def, args)) return *help;

  std::vector<std::string> words = args;
  cut_remote_words(def, words);
  if (auto err = prepare_option_values(app, words)) return ParseExit{64, "", *err};
  std::optional<std::string> home_arg;
  if (auto err = take_globals(words, v.json, v.no_daemon, home_arg)) return ParseExit{64, "", *err};
  std::vector<std::string> reversed(words.rbegin(), words.rend());
  try {
    app.parse(reversed);
    if (auto bad = check_alternatives(def)) return ParseExit{64, "", *bad};
    if (def.forward_add_ != nullptr && def.forward_add_->parsed() &&
        std::all_of(def.forward_specs_.begin(), def.forward_specs_.end(),
                    [](const CLI::Option* o) { return o->count() == 0; })) {
      throw CLI::RequiredError("-L");
    }
  } catch (const CLI::CallForHelp&) {
    return ParseExit{0, app.help(), ""};
  } catch (const CLI::CallForAllHelp&) {
    return ParseExit{0, app.help("", CLI::AppFormatMode::All), ""};
  } catch (const CLI::CallForVersion&) {
    return ParseExit{0, "vorn " + build_version() + "\n", ""};
  } catch (const CLI::RequiredError& e) {
    // A command that needs a subcommand, given bare, shows its help.
    if (std::string_view(e.what()).find("subcommand") != std::string_view::npos) {
      return ParseExit{64, "", deepest_selected(&app)->help()};
    }
    return ParseExit{64, "", CLI::FailureMessage::simple(&app, e)};
  } catch (const CLI::ParseError& e) {
    return ParseExit{64, "", CLI::FailureMessage::simple(&app, e)};
  }
  def.resolve_optionals();
  if (def.session_as_ != nullptr && def.session_as_->count() == 0) {
    if (auto agent = env("VORN_AGENT")) v.session_agent = *agent;
  }
  Cli cli;
  cli.json = v.json;
  cli.no_daemon = v.no_daemon;
  if (home_arg) {
    cli.home = *home_arg;
  } else if (home_env) {
    cli.home = *home_env;
  }
  const auto chosen = app.get_subcommands();
  cli.command = convert(def, chosen.front(), cli.command_path);
  return cli;
}

}  // namespace vorn::cli
