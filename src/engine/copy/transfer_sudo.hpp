#pragma once
// Copies through sudo (transfer*.cpp only). SFTP works with the login user's rights, so
// a host that copies with sudo gets one private staging folder per request: root copies
// a protected source into it before the transfer, and installs the staged destination
// tree at the real destination after it. SFTP only ever touches the staging folder.

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "core/ipc/copy_records.hpp"
#include "core/result.hpp"
#include "engine/copy/transfer_impl.hpp"
#include "engine/ssh/connection.hpp"

namespace vorn {

/// The command making a staging folder, run as a task of its own: a copy cancelled
/// meanwhile does not stop it, and its clean-up waits for its answer.
struct StagingCreation;

/// A staging folder made on a host during one copy, listed before the command that makes
/// it is sent: a copy cancelled while that command runs still removes the folder.
struct StagedDir {
  std::string host;
  std::string path;                           // empty until the command answered with it
  std::shared_ptr<StagingCreation> creation;  // set until then
};

/// Where a staged destination tree goes: the staged root, the destination made absolute
/// and, when the destination is one file rather than a folder receiving the sources, the
/// name the staged file has under the staged root.
struct StagedMapping {
  std::string staged_root;
  std::string absolute_dst;
  std::optional<std::string> single_name;
};

/// Host text to the login user's absolute home folder, for every host copying with sudo.
using HomeTable = std::map<std::string, std::string>;

inline constexpr std::chrono::seconds kRootScriptLimit{21600};

/// The host's staging folder ("$HOME/.vorn/tmp/cp-XXXXXXXX", 0700), made on first use and
/// listed in `staged`; older leftovers of that host (a day and more) are swept.
asio::awaitable<Result<std::string>> create_staging_dir(Side side, std::vector<StagedDir>& staged);

/// Runs `script` as root (through sudo when the host copies with sudo) and returns its
/// standard output. A failure is "{description}: {stderr}": NOT_FOUND for a missing file,
/// REMOTE with the set-password hint when sudo wanted a password, REMOTE otherwise.
asio::awaitable<Result<std::string>> run_root_script(Side side, std::string script,
                                                     std::string stdin, std::string description,
                                                     std::chrono::seconds limit);

/// The endpoint's remote path made absolute against the login user's home ("~" when the
/// host has none in `homes`).
std::string absolutize_remote_path(const HomeTable& homes, const Endpoint& e);

/// The real destination of a path under the staged root.
std::string staged_to_final_path(const StagedMapping& m, std::string_view staged);

/// The root script that installs staged folders, files and links from its input triples
/// ("D|F|L", staged path, real path) and answers "NEW path", "SAME path" or "ERR path".
std::string install_script(std::optional<std::uint32_t> mode);

/// What the install answered.
struct InstallAnswers {
  std::vector<std::string> written;  // "NEW" paths
  std::uint64_t same = 0;
  std::vector<std::string> failed;  // "ERR" paths
};
InstallAnswers parse_install_answers(std::string_view out);

/// What removing one staging folder needs, kept apart from the copy's contexts so that
/// a cancelled copy can still remove its folders from a task of its own.
struct StagedRemoval {
  PooledConn conn;
  std::string path;
  std::shared_ptr<StagingCreation> creation;  // awaited first when the path is not known
  bool sudo = false;
  std::optional<std::string> sudo_password;
  StagedRemoval() = default;
  StagedRemoval(StagedRemoval&&) = default;
  StagedRemoval& operator=(StagedRemoval&&) = default;
  ~StagedRemoval();
};

/// Removes each folder as the login user, and through sudo when that fails on a sudo
/// host; failures are not reported. A folder whose creation had not answered is removed
/// once it has.
asio::awaitable<void> remove_staged_dirs(std::vector<StagedRemoval> folders);

}  // namespace vorn
