/*
 * Gives the parser and the runner a shared vocabulary of plain aggregates with no methods.
 * `parse_command_line` returns a `Cli` whose `command` holds either a leaf record such as
 * `ExecArgs` or a group variant such as `HostCommand`, so a consumer visits once for a leaf and
 * again for a group; session commands sit one level deeper, inside `SessionArgs`. Default
 * initialisers stand in for arguments that were not given, while `std::optional` marks the places
 * where the runner must tell "not given" from a value. The records don't enforce rules between
 * fields, so contradictory combinations can be represented here.
 */
#pragma once
// The parsed command line as typed records: one variant per command, in the
// order of `vorn --help`. Durations, patterns and command words stay texts for
// the runner; numbers were checked by the parser.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace vorn::cli {

struct ExecArgs {
  std::string host;
  std::vector<std::string> command;
  std::optional<std::string> timeout;
  bool sudo = false;
  std::optional<std::string> cwd;
  std::vector<std::string> env;
  std::vector<std::string> env_secret;
  std::optional<std::string> stdin_file;
  bool stdin = false;
  // Optional because 0 is a value of its own: test `has_value()`, since a plain integer would
  // merge "no limit given" with "0 given". `parallel` works the same way.
  std::optional<std::uint64_t> max_output;
  bool pty = false;
  std::optional<std::string> encoding;
  std::optional<std::uint64_t> parallel;
  bool no_wait = false;
  std::optional<std::string> yield_time;
  std::optional<std::string> id;
};

struct CopyOpts {
  bool sudo = false;
  std::optional<std::string> mode;
  bool recursive = false;
  bool checksum = false;
  std::vector<std::string> exclude;
  // `delete` is a C++ keyword and can't name a field.
  bool del = false;  // --delete
  bool dry_run = false;
  bool links = false;
  bool verify = false;
  bool force = false;
};

// host
struct HostAddArgs {
  std::string alias;
  std::string hostname;
  // A new host needs a concrete port, so the SSH default sits here; `HostEditArgs` leaves its port
  // optional instead.
  std::uint16_t port = 22;
  std::string user;
  // The record carries no password text, just how to obtain it, so the secret has to be read after
  // parsing.
  bool password_stdin = false;
  bool ask_password = false;
  std::optional<std::string> key;
  std::optional<std::string> key_name;
  std::optional<std::string> jump;
  std::vector<std::string> tags;
  std::optional<std::string> note;
  std::optional<std::string> encoding;
  std::optional<std::string> proxy_command;
  bool legacy_algos = false;
  std::optional<std::string> host_key_policy;
  std::optional<std::string> compression;  // "yes" or "no"
  std::optional<std::string> expires;
  bool no_test = false;
};
/// An empty text is a given value: it clears the setting it names.
struct HostEditArgs {
  std::string alias;
  std::optional<std::string> hostname;
  // Must not default to 22: an edit that changes just the note would then look the same as one
  // that sets the port to 22.
  std::optional<std::uint16_t> port;
  std::optional<std::string> user;
  std::optional<std::string> key;
  std::optional<std::string> key_name;
  bool no_key = false;
  std::optional<std::string> jump;
  bool no_jump = false;
  std::vector<std::string> add_tag;
  std::vector<std::string> rm_tag;
  std::optional<std::string> note;
  std::optional<std::string> encoding;
  std::optional<std::string> proxy_command;
  // Together with `no_legacy_algos` this forms a three-way choice: both false means the edit
  // doesn't mention the setting. A single bool could not tell "turn off" from "leave alone".
  bool legacy_algos = false;
  bool no_legacy_algos = false;
  std::optional<std::string> host_key_policy;
  std::optional<std::string> host_key_alias;
  std::optional<std::string> compression;  // "yes", "no" or "default"
  std::optional<std::string> expires;
};
struct HostList {
  std::optional<std::string> query;
  std::optional<std::string> tag;
};
struct HostShow {
  std::string alias;
};
struct HostRm {
  std::string alias;
  bool keep_secrets = false;
};
// The flags are independent bools, and all four false is a valid state, which is what a bare alias
// produces.
struct HostSetPassword {
  std::string alias;
  bool sudo = false;
  bool passphrase = false;
  bool stdin = false;
  bool clear = false;
};
struct HostImport {
  std::optional<std::string> ssh_config;
  bool dry_run = false;
};
struct HostCheckConfig {
  std::optional<std::string> alias;
  std::optional<std::string> ssh_config;
};
struct HostTest {
  std::string alias;
};
struct HostPrune {
  std::optional<std::string> unused;
  bool dry_run = false;
};
struct HostExport {
  std::optional<std::string> selector;
};
struct HostTrust {
  std::string alias;
  std::optional<std::string> fingerprint;
};
struct HostDisconnect {
  std::string alias;
};
using HostCommand =
    std::variant<HostAddArgs, HostList, HostShow, HostEditArgs, HostRm, HostSetPassword, HostImport,
                 HostCheckConfig, HostTest, HostPrune, HostExport, HostTrust, HostDisconnect>;

// secret
struct SecretSet {
  // There is no field for the secret's value; the runner has to fetch it, and `stdin` tells it
  // about the source.
  std::string name;
  bool stdin = false;
};
// An empty record still carries information: its type is what a visit dispatches on. The empty
// list types of the groups stay separate so that each overload is tied to one command.
struct SecretList {};
struct SecretRm {
  std::string name;
};
using SecretCommand = std::variant<SecretSet, SecretList, SecretRm>;

// key
struct KeyGen {
  std::string name;
  std::string kind = "ed25519";
};
struct KeyList {};
struct KeyShow {
  std::string name;
};
struct KeyRm {
  std::string name;
};
struct KeyDeploy {
  std::string host;
  std::string key;
};
using KeyCommand = std::variant<KeyGen, KeyList, KeyShow, KeyRm, KeyDeploy>;

// operation
struct OpStatus {
  std::string id;
};
struct OpList {};
struct OpWait {
  std::string id;
  // Default durations are texts like user input, so "30s" goes through the same conversion in the
  // runner and must stay in a form it accepts.
  std::string timeout = "30s";
};
struct OpCancel {
  std::string id;
};
struct OpRead {
  std::string id;
  std::optional<std::string> host;
  std::string stream = "stdout";
  std::uint64_t offset = 0;
  std::uint64_t limit = 16000;
};
using OperationCommand = std::variant<OpStatus, OpList, OpWait, OpCancel, OpRead>;

struct Mcp {};
struct Cp {
  // Unlike `Upload` and `Download`, there is no host field, so a host can reach the runner only
  // within these texts. The vector keeps the paths in sequence, and its type sets no minimum
  // count.
  std::vector<std::string> paths;
  CopyOpts opts;
};
struct Upload {
  std::string host;
  std::vector<std::string> paths;
  CopyOpts opts;
};
struct Download {
  std::string host;
  std::vector<std::string> paths;
  CopyOpts opts;
};
struct Status {
  std::string host;
  // Empty when nothing was selected; a vector can't tell that apart from an empty selection.
  std::vector<std::string> only;
  std::uint64_t top = 8;
  bool sudo = false;
};
struct Perf {
  std::string host;
  // With the defaults, 20s divided by 2s gives ten intervals; changing one default alone changes
  // that number.
  std::string duration = "20s";
  std::string interval = "2s";
  bool series = false;
};
struct Diag {
  std::string host;
  bool sudo = false;
};
struct Logs {
  std::string host;
  std::optional<std::string> unit;
  std::optional<std::string> file;
  std::optional<std::string> since;
  std::optional<std::string> grep;
  std::optional<std::string> priority;
  std::uint64_t tail = 200;
  bool sudo = false;
};

// forward
struct ForwardAdd {
  std::string host;
  // Three separate optionals rather than a variant, so the type itself permits none or several to
  // be set.
  std::optional<std::string> local;
  std::optional<std::string> remote;
  std::optional<std::string> dynamic;
};
struct ForwardList {};
struct ForwardStop {
  std::string id;
};
using ForwardCommand = std::variant<ForwardAdd, ForwardList, ForwardStop>;

struct Audit {
  std::uint64_t tail = 30;
  std::optional<std::string> host;
};

// daemon
struct DaemonRun {};
struct DaemonStart {};
struct DaemonStop {
  bool force = false;
};
struct DaemonRestart {
  bool force = false;
};
struct DaemonStatus {};
struct DaemonLogs {
  std::uint64_t tail = 50;
};
using DaemonCommand =
    std::variant<DaemonRun, DaemonStart, DaemonStop, DaemonRestart, DaemonStatus, DaemonLogs>;

struct Config {};
struct Path {
  // Holds a word, not an enum; when the parser leaves it untouched, the action is "status".
  std::string action = "status";
};
struct Guide {
  bool install_skill = false;
  std::vector<std::string> agents;
  std::optional<std::string> path;
};

// job
struct JobStart {
  std::string host;
  std::vector<std::string> command;
  std::optional<std::string> name;
  std::optional<std::string> cwd;
  bool sudo = false;
  std::vector<std::string> env;
  std::vector<std::string> env_secret;
  bool quiet = false;
};
struct JobStatusCmd {
  std::string id;
};
struct JobLogsCmd {
  std::string id;
  // An offset of 0 differs from no offset, and the same goes for `tail`; `max_bytes` always has a
  // value.
  std::optional<std::uint64_t> offset;
  std::optional<std::uint64_t> tail;
  std::uint64_t max_bytes = 30000;
};
struct JobWaitCmd {
  std::string id;
  std::string timeout = "90s";
  std::uint64_t tail = 30;
};
struct JobKill {
  std::string id;
  std::string signal = "TERM";
};
struct JobListCmd {
  std::optional<std::string> host;
  bool all = false;
};
struct JobRmCmd {
  std::string id;
};
struct JobPruneCmd {
  std::optional<std::string> host;
  std::string older_than = "0s";
};
using JobCommand = std::variant<JobStart, JobStatusCmd, JobLogsCmd, JobWaitCmd, JobKill, JobListCmd,
                                JobRmCmd, JobPruneCmd>;

// file
struct FileRead {
  std::string host;
  std::string path;
  std::optional<std::uint64_t> offset;
  std::optional<std::uint64_t> limit;
  bool sudo = false;
  std::optional<std::string> encoding;
};
struct FileWrite {
  std::string host;
  std::string path;
  std::optional<std::string> from_file;
  bool stdin = false;
  // An empty string is content too: a given "" asks for an empty file, while nullopt means the
  // text comes from elsewhere. Check `has_value()`, not `empty()`.
  std::optional<std::string> content;
  std::optional<std::string> mode;
  bool no_backup = false;
  bool mkdirs = false;
  bool sudo = false;
  std::optional<std::string> expect_sha256;
  bool secrets = false;
};
struct FileEdit {
  std::string host;
  std::string path;
  std::optional<std::string> old;
  // `new` is a keyword, hence the underscore. With `old` = "foo" and a given "" here, the edit
  // removes "foo"; nullopt means no replacement text was given this way.
  std::optional<std::string> new_;  // --new
  std::optional<std::string> old_file;
  std::optional<std::string> new_file;
  bool replace_all = false;
  bool no_backup = false;
  bool sudo = false;
  bool secrets = false;
};
struct FileLs {
  std::string host;
  std::string path = ".";
};
struct FileStat {
  std::string host;
  std::string path;
};
using FileCommand = std::variant<FileRead, FileWrite, FileEdit, FileLs, FileStat>;

// session
struct WaitArgs {
  // Shared by `SessionSend`, `SessionRead` and `SessionWait` as `conditions`, so a field added
  // here reaches those three. All three nullopt means no condition was named.
  std::optional<std::string> until;
  std::optional<std::string> gone;
  std::optional<std::string> stable;
};
struct SessionOpen {
  std::string host;
  std::optional<std::string> name;
  std::optional<std::uint16_t> cols;
  std::optional<std::uint16_t> rows;
  std::vector<std::string> respond;
  bool no_autofill = false;
  std::optional<std::string> encoding;
  bool persist = false;
};
struct SessionRun {
  std::string id;
  std::vector<std::string> command;
  std::string timeout = "90s";
  bool no_wait = false;
};
struct SessionSend {
  std::string id;
  std::optional<std::string> text;
  std::optional<std::string> keys;
  bool enter = false;
  bool paste = false;
  std::string wait = "500ms";
  std::string timeout = "15s";
  std::optional<std::string> if_prompt;
  WaitArgs conditions;
};
struct SessionRead {
  std::string id;
  std::string wait = "500ms";
  std::string timeout = "10s";
  WaitArgs conditions;
};
struct SessionWait {
  std::string id;
  std::string timeout = "60s";
  WaitArgs conditions;
};
struct SessionExpect {
  std::string id;
  std::optional<std::string> pattern;
  // A second slot for the pattern beside `pattern`; the record doesn't merge them, so a consumer
  // has to look at both.
  std::optional<std::string> pattern_flag;
  std::string timeout = "30s";
};
struct SessionScreen {
  std::string id;
};
struct SessionResize {
  std::string id;
  std::optional<std::uint16_t> cols;
  std::optional<std::uint16_t> rows;
  // Kept apart from `cols` and `rows`, as with `pattern_flag`: a size may arrive in either pair,
  // and reading one pair alone would miss the other.
  std::optional<std::uint16_t> cols_flag;
  std::optional<std::uint16_t> rows_flag;
};
struct SessionList {
  std::optional<std::string> host;
};
struct SessionClose {
  std::string id;
};
struct SessionLog {
  std::string id;
  std::uint64_t tail = 200;
};
using SessionCommand =
    std::variant<SessionOpen, SessionRun, SessionSend, SessionRead, SessionWait, SessionExpect,
                 SessionScreen, SessionResize, SessionList, SessionClose, SessionLog>;
// Wraps the variant so that `agent` is stored once for the eleven session commands instead of
// being repeated in their records.
struct SessionArgs {
  std::optional<std::string> agent;  // --as, else VORN_AGENT
  SessionCommand command;
};

using CliCommand =
    std::variant<HostCommand, SecretCommand, KeyCommand, ExecArgs, OperationCommand, Mcp, SessionArgs,
                 JobCommand, FileCommand, Cp, Upload, Download, Status, Perf, Diag, Logs, ForwardCommand, Audit,
                 DaemonCommand, Config, Path, Guide>;

/// The whole command line.
struct Cli {
  bool json = false;
  bool no_daemon = false;
  std::optional<std::string> home;
  // A default-constructed `Cli` already holds the first alternatives, a `HostCommand` with a
  // `HostAddArgs` whose alias is empty. There is no "no command" state, so this must be assigned
  // before use, and reordering the variants changes that default. `command_path` is a separate
  // string and has to be set to match.
  CliCommand command;
  /// The chosen command and subcommand names ("host add", "exec").
  std::string command_path;
};

}  // namespace vorn::cli
