/*
 * Starts the daemon from a copy of the program kept in the home's run directory, named after the
 * build stamp. The spawn function picks the source executable, compares the copy with it, and when
 * they differ writes a temporary file and renames it over the copy's name. Copies under other
 * names are then removed, and the copy is started detached, in a new session with null standard
 * streams. The copy has to be in place before the clean-up and the spawn, because both go by its
 * final name.
 */
#include "cli/daemon_spawn.hpp"

#include <dirent.h>

#include <memory>
#include <vector>

#include <fmt/format.h>

#include "core/digest.hpp"
#include "core/version.hpp"
#include "os/current_process.hpp"
#include "os/file.hpp"
#include "os/user.hpp"

namespace vorn {
namespace {

struct DirCloser {
  void operator()(DIR* d) const { closedir(d); }
};

constexpr std::string_view kCopyPrefix = "vorn-daemon-";

// A copy is reused only when it is exactly the program we would write: a rebuild
// that kept its stamp, or a file someone else put there, is written again.
bool copy_is_current(const std::string& copy, const std::string& exe) {
  std::error_code ec;
  os::FileInfo c = os::lstat_path(copy, ec);
  // An error here, such as a missing copy, counts as not current, so the caller writes the copy
  // and reports no failure.
  if (ec || c.kind != os::FileInfo::Kind::kRegular || c.uid != os::current_uid()) return false;
  os::FileInfo e = os::stat_path(exe, ec);
  // Sizes are compared before the two digests, so files of different length are told apart without
  // reading either.
  if (ec || e.size != c.size) return false;
  auto dc = sha256_file(copy);
  auto de = sha256_file(exe);
  return dc.ok() && de.ok() && *dc == *de;
}

Result<void> copy_file(const std::string& from, const std::string& to) {
  std::error_code ec;
  os::File in = os::File::open_read(from, ec);
  if (ec) return Error::from_io(ec.value());
  os::File out = os::File::create_new(to, ec);
  if (ec) return Error::from_io(ec.value());
  // The new file needs the execute bit before it can be spawned; 0700 gives it to the owner alone.
  out.set_mode(0700, ec);
  if (ec) return Error::from_io(ec.value());
  std::vector<char> buf(1 << 16);
  // With full reads, a 150000-byte file comes in as 65536, 65536 and 18928 bytes; the next read at
  // offset 150000 gives 0 and ends the loop.
  for (std::uint64_t off = 0;;) {
    std::size_t n = in.read_at(off, buf.data(), buf.size(), ec);
    if (ec) return Error::from_io(ec.value());
    if (n == 0) break;
    out.write_all(std::string_view(buf.data(), n), ec);
    if (ec) return Error::from_io(ec.value());
    off += n;
  }
  // Closed by hand so that an error at close is returned, and the caller drops the file and does
  // not rename it.
  out.close(ec);
  if (ec) return Error::from_io(ec.value());
  return ok_result();
}

void remove_other_copies(const std::string& run_dir, const std::string& keep) {
  std::unique_ptr<DIR, DirCloser> dir(opendir(run_dir.c_str()));
  if (!dir) return;
  // Names are collected first and removed after the scan, so the directory does not change while
  // readdir walks it.
  std::vector<std::string> doomed;
  while (dirent* e = readdir(dir.get())) {
    std::string_view name = e->d_name;
    if (name.size() >= kCopyPrefix.size() && name.starts_with(kCopyPrefix) && name != keep) {
      doomed.emplace_back(name);
    }
  }
  std::error_code ec;
  // Best effort: a copy that cannot be removed stays, and the spawn goes on.
  for (const auto& name : doomed) os::remove_file(run_dir + "/" + name, ec);
}

}  // namespace

std::string daemon_copy_name() { return std::string(kCopyPrefix) + build_stamp(); }

Result<os::DetachedChild> spawn_daemon_process(const DataHome& home,
                                               const std::string& executable) {
  std::error_code ec;
  std::string exe = executable;
  if (exe.empty()) {
    exe = os::executable_path(ec);
    if (ec) return Error::from_io(ec.value());
  }
  std::string name = daemon_copy_name();
  std::string copy = home.run_dir() + "/" + name;
  if (!copy_is_current(copy, exe)) {
    std::string temp = fmt::format("{}.{}.tmp", copy, os::current_pid());
    // The pid in the name keeps concurrent clients apart; a file left by an earlier process with
    // the same pid is cleared before the copy is made.
    os::remove_file(temp, ec);
    if (auto c = copy_file(exe, temp); !c.ok()) {
      os::remove_file(temp, ec);
      return Error::io(fmt::format("copy daemon executable: {}", c.error().message));
    }
    // Another client may have put the same copy in place meanwhile: a failed rename
    // leaves that one.
    os::rename_path(temp, copy, ec);
    if (ec) os::remove_file(temp, ec);
  }
  remove_other_copies(home.run_dir(), name);

  os::SpawnOptions options;
  options.argv = {copy, "--home", home.root, "daemon", "run"};
  options.in = options.out = options.err = os::ChildStdio::null();
  options.new_session = true;
  os::ChildProcess child = os::ChildProcess::spawn(options, ec);
  if (ec) return Error(ErrorCode::kDaemon, fmt::format("cannot start daemon: {}", os_error_text(ec.value())));
  return std::move(child).detach();
}

}  // namespace vorn
