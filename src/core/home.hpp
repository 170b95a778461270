#pragma once
// The data home: the one folder that holds all of vorn's local state, its fixed
// names, the instance id kept in it and the daemon's pipe name derived from it.

#include <optional>
#include <string>
#include <vector>

#include "core/result.hpp"
#include "os/file.hpp"

namespace vorn {

/// A prepared data home. `root` is absolute and canonical (no ".", "..", symlink or
/// trailing slash), so one folder always gives one text. The getters only join names.
struct DataHome {
  std::string root;

  std::string hosts_path() const { return join("hosts.toml"); }
  std::string hosts_lock_path() const { return join("hosts.lock"); }
  std::string config_path() const { return join("config.toml"); }
  std::string instance_id_path() const { return join("instance.id"); }
  std::string known_hosts_path() const { return join("known_hosts"); }
  std::string audit_log_path() const { return join("audit.jsonl"); }
  std::string audit_log_rotated_path() const { return join("audit.1.jsonl"); }
  std::string audit_lock_path() const { return join("audit.lock"); }
  std::string secrets_enc_path() const { return join("secrets.enc"); }
  std::string secrets_index_path() const { return join("secrets.index.json"); }
  std::string master_key_path() const { return join("master.key"); }

  std::string outputs_dir() const { return join("outputs"); }
  std::string sessions_dir() const { return join("sessions"); }
  std::string jobs_dir() const { return join("jobs"); }
  std::string keys_dir() const { return join("keys"); }
  std::string operations_dir() const { return join("operations"); }
  std::string logs_dir() const { return join("logs"); }
  std::string run_dir() const { return join("run"); }

  std::string daemon_log_path() const { return join("run/daemon.log"); }
  std::string daemon_pid_path() const { return join("run/daemon.pid"); }
  std::string daemon_token_path() const { return join("run/daemon.token"); }
  /// flock'ed by the home's daemon until its process ends.
  std::string daemon_lock_path() const { return join("run/daemon.lock"); }
  /// The socket path the running daemon listens at (it may differ from the one this
  /// environment would choose).
  std::string daemon_address_path() const { return join("run/daemon.address"); }
  std::string events_log_path() const { return join("logs/events.jsonl"); }

 private:
  std::string join(const char* name) const { return root + "/" + name; }
};

/// Resolves and prepares the home: the given text (from --home / VORN_HOME) taken
/// relative to the current folder, else the folder `data` beside the executable. Creates
/// it (0700) with `run`, `sessions`, `outputs`, `jobs` and `keys`, makes the path
/// canonical, and checks that the home is ours, tightening a wider mode to 0700.
/// Errors: IO "create {}: {}" (with a hint: to move away what stands where a folder
/// belongs, "create {}: a plain file where a folder belongs"), the executable's errors,
/// and a home owned by another user. With `faults`, such a subfolder fails nothing: its
/// error goes there, for a command that must work whatever the home holds.
Result<DataHome> resolve_home(std::optional<std::string> home,
                              std::vector<Error>* faults = nullptr);

/// Ties what this process writes under the home from now on to the home's folder as it
/// is now (os::anchor_writes): once that folder is deleted or replaced, the process writes
/// nothing more at the home's path, neither into a home made again there nor by making
/// the deleted one again (os::anchor_in_place tells whether it still stands there). One
/// open of the folder. Returns what the folder is (its device and inode). Error: IO
/// "{root}: {system text}".
Result<os::FileInfo> anchor_home(const DataHome& home);

/// The running executable's path; when it lies in a folder named `deps`, the same file
/// name (or with "_" turned into "-") in the parent folder, if that file exists.
/// Error: IO "cannot locate the vorn executable: {}".
Result<std::string> current_exe_path();

/// current_exe_path's `deps` rule applied to an executable path.
std::string exe_path_outside_deps(std::string path);

/// The text of `instance.id`, trimmed; a missing or blank file gets 12 new lower-case
/// hex digits, placed atomically so that concurrent callers all return the same id.
Result<std::string> read_or_create_instance_id(const DataHome& home);

/// The daemon's pipe name "vorn-{user}-{hash}": the login name's ASCII letters and
/// digits ("user" when there is no name) and the first 6 bytes of SHA-256(root) as 12
/// lower-case hex digits. Never fails.
std::string pipe_name(const DataHome& home);

}  // namespace vorn
