#pragma once
// Owner-only files and folders. Files are created 0600 and folders 0700 at the
// moment they come into being (never chmod'ed afterwards); a symlink at the final
// name is never followed when creating or appending. Failures are reported as the
// errno in a std::error_code (system_category), the way std::filesystem does.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace vorn::os {

/// What lstat/fstat report about one file system object.
struct FileInfo {
  enum class Kind { kRegular, kDirectory, kSymlink, kOther };
  Kind kind = Kind::kOther;
  unsigned uid = 0;
  unsigned mode = 0;  // permission bits only (07777)
  std::uint64_t size = 0;
  std::uint64_t device = 0;  // with inode: which file this is, whatever its name now
  std::uint64_t inode = 0;

  /// The same file (device and inode), not merely the same name.
  bool same_file(const FileInfo& other) const {
    return device == other.device && inode == other.inode;
  }
};

/// The errors of an open refused for what stands at the name: not the regular file
/// (or the folder) vorn keeps there, but a FIFO, a device, a socket, a folder where a
/// file belongs or a plain file where a folder belongs. Their values lie above every
/// errno (from kFileKindBase), so a reader that has only the value (an int passed on
/// as an errno) can still tell them and name them with file_kind_text.
inline constexpr int kFileKindBase = 1000;
const std::error_category& file_kind_category();
/// Whether an error value (an errno, or one of this category's) is one of these.
bool is_file_kind_error(int value);
/// What was found, and what belonged there: "a FIFO, not a regular file", "a plain
/// file where a folder belongs".
std::string file_kind_text(int value);
/// Whether the value says that a folder belonged where the other kind stands.
bool file_kind_wants_folder(int value);
/// The error for what stands at `path` (a symlink not followed) where a regular file
/// belongs; none when it is a regular file or cannot be examined (missing).
std::error_code not_a_regular_file_at(const std::string& path);
/// The error for what stands at `path` (a symlink followed) where a folder belongs;
/// none when it is a folder or cannot be examined (missing, a dangling symlink).
std::error_code not_a_folder_at(const std::string& path);

struct LockHolder;

/// An open file descriptor (close-on-exec), closed by the destructor. Every open
/// here is non-blocking and never makes a terminal the controlling one: what stands
/// at a name (a FIFO without a writer, a device) cannot hold the caller. Each opener
/// checks the kind it opened, and refuses, with a file_kind_category error, anything
/// but a regular file (a folder for open_dir).
class File {
 public:
  File() = default;
  ~File();
  File(File&& other) noexcept;
  File& operator=(File&& other) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  /// A new file for writing, mode 0600; fails with EEXIST when anything (also a
  /// dangling symlink) already has that name.
  static File create_new(const std::string& path, std::error_code& ec);
  /// Opens for appending, creating the file 0600 when missing; an existing file keeps
  /// its mode; a symlink at the name fails with ELOOP.
  static File open_append(const std::string& path, std::error_code& ec);
  /// open_append, but readable too: an appender that checks how the file ends.
  static File open_append_readable(const std::string& path, std::error_code& ec);
  /// open_append_readable of a file that is there: a missing one fails with ENOENT and is
  /// not made.
  static File open_existing_append_readable(const std::string& path, std::error_code& ec);
  /// open_read_write of a file that is there: a missing one fails with ENOENT.
  static File open_existing_read_write(const std::string& path, std::error_code& ec);
  /// Opens for reading and writing, creating it 0600 when missing (lock files and files
  /// repaired in place); a symlink at the name fails with ELOOP.
  static File open_read_write(const std::string& path, std::error_code& ec);
  /// Opens for writing from an empty file, creating it 0644 when missing (a public file,
  /// such as a public key beside its private one); a symlink at the name fails with ELOOP.
  static File open_truncate_public(const std::string& path, std::error_code& ec);
  /// Opens for reading (symlinks are followed: readers take what the name points at).
  static File open_read(const std::string& path, std::error_code& ec);
  /// Opens a folder itself; a symlink at the name fails with ELOOP (or ENOTDIR).
  static File open_dir(const std::string& path, std::error_code& ec);

  bool is_open() const { return fd_ >= 0; }
  int fd() const { return fd_; }

  /// Writes all bytes, retrying interrupted and partial writes; a write that accepts
  /// nothing is EIO.
  void write_all(std::string_view bytes, std::error_code& ec);
  /// Reads up to len bytes at offset, retrying until len or the end of the file; returns
  /// how many bytes were read.
  std::size_t read_at(std::uint64_t offset, char* buf, std::size_t len, std::error_code& ec);
  /// Reads from offset 0 to the end of the file.
  std::string read_all(std::error_code& ec);
  /// Forces the data to stable storage (fsync).
  void sync(std::error_code& ec);
  /// Replaces the length (ftruncate).
  void truncate(std::uint64_t size, std::error_code& ec);
  FileInfo info(std::error_code& ec) const;
  /// Sets the permission bits (fchmod). Used on folders only: files are created right.
  void set_mode(unsigned mode, std::error_code& ec);
  /// Takes an exclusive flock, waiting for it; released by close. Locks of two File
  /// objects conflict also inside one process.
  void lock_exclusive(std::error_code& ec);
  /// Takes the exclusive flock only when it is free now: false (no error) when another
  /// holder has it.
  bool try_lock_exclusive(std::error_code& ec);
  /// Takes a shared flock, waiting for it; an exclusive lock held here becomes shared
  /// (not atomically: another process may take the lock in between).
  void lock_shared(std::error_code& ec);
  /// Takes the flock (exclusive, or shared) when it comes free within `limit`, asking
  /// again every few milliseconds: false (no error) when another holder keeps it that
  /// long. A zero limit asks once.
  bool lock_within(bool exclusive, std::chrono::milliseconds limit, std::error_code& ec);
  /// Takes the flock (exclusive, or shared), waiting for as long as it changes hands:
  /// false (no error) once one holder has kept it for `kept` throughout (a process that
  /// is stopped or stuck), with that holder in `keeper` when the platform tells.
  bool lock_unless_kept(bool exclusive, std::chrono::milliseconds kept, std::error_code& ec,
                        std::optional<LockHolder>* keeper = nullptr);
  /// Releases this descriptor's flock, keeping the file open.
  void unlock(std::error_code& ec);
  /// Closes now and reports a failed close (deferred write errors show there).
  void close(std::error_code& ec);

 private:
  enum class Want { kRegular, kFolder };
  explicit File(int fd) : fd_(fd) {}
  static File open_with(const std::string& path, int flags, std::error_code& ec);
  static File open_with(const std::string& path, int flags, unsigned mode, Want want,
                        std::error_code& ec);
  int fd_ = -1;
};

/// A process that holds an flock on a file.
struct LockHolder {
  unsigned pid = 0;
  std::string name;  // the program's name, empty when it cannot be read
};

/// A process that holds an flock on the file `file` has open (the first one listed when
/// several share it): none when nobody does or the platform does not tell (Linux:
/// /proc/locks).
std::optional<LockHolder> flock_holder(const File& file);

/// "pid 123 (flock)", or "pid 123" without a name.
std::string lock_holder_text(const LockHolder& holder);

/// Ties what this process writes under the folder `root` (absolute, without "." or ".."
/// parts) to that folder as `folder` holds it open: from now on, every call here that
/// opens for writing, creates, renames, links or removes a name under `root` resolves it
/// from the held folder, whatever stands at `root` later. Once that folder is deleted,
/// such calls fail with ENOENT and create nothing, and a folder made again at `root`
/// never receives them. `marks` name entries of the folder (those there now) whose going
/// or replacement means the folder is being emptied: from the first such write that finds
/// one changed, every write under `root` fails with ENOENT for the rest of the process's
/// life. Reads and stats still go by the path. Meant to be set once (a process, for its
/// home); the folder stays open until the process ends.
void anchor_writes(const std::string& root, File folder, const std::vector<std::string>& marks);

/// Makes every later write under the anchored folder fail with ENOENT, as when its marks
/// go: for a process that saw its folder removed or replaced in a way the marks miss.
void abandon_anchor();

/// Whether `root` still names the folder anchor_writes tied it to, with its marks: false
/// once that folder is deleted, emptied, abandoned or another stands at `root` (what this
/// process writes there is then lost); true when `root` is not anchored. At most one
/// stat of each, no scan.
bool anchor_in_place(const std::string& root);

/// Whether the folder anchor_writes tied `root` to still holds its marks, wherever it
/// stands now: true for a folder moved away from `root` (this process's writes still
/// reach it), false once it is deleted, emptied or abandoned; true when `root` is not
/// anchored. At most one stat of each mark: a process that has checked often asks a
/// watch on the folder whether any of its names changed, and looks only then.
bool anchor_intact(const std::string& root);

/// True when a file of `size` bytes (readable) ends in anything but a line feed: a
/// line cut short, say by a full disk. An empty or unreadable file does not.
bool ends_mid_line(const File& file, std::uint64_t size);

/// fsync of a folder, so that a rename into it survives a power loss. The folder is
/// found as writes are (anchor_writes), and a symlink to a folder at `path` is followed:
/// the rename went through it too.
void sync_folder(const std::string& path, std::error_code& ec);

/// mkdir with mode 0700. Returns true when created, false (no error) when something
/// already has that name; the caller checks what it is.
bool make_private_dir(const std::string& path, std::error_code& ec);
/// lstat: the symlink itself when the name is one.
FileInfo lstat_path(const std::string& path, std::error_code& ec);
/// stat: follows symlinks.
FileInfo stat_path(const std::string& path, std::error_code& ec);
/// stat of what a write to `path` would reach (anchor_writes: under an anchored folder,
/// that folder wherever it stands now), following symlinks; ENOENT once the anchored
/// folder is lost. For a writer that checks whether the name still holds its file.
FileInfo stat_for_writing(const std::string& path, std::error_code& ec);
/// rename(2): replaces an existing target atomically.
void rename_path(const std::string& from, const std::string& to, std::error_code& ec);
/// unlink(2).
void remove_file(const std::string& path, std::error_code& ec);
/// link(2): gives an existing file a second name; returns false (no error) when the new
/// name already exists.
bool link_new_name(const std::string& existing, const std::string& new_name, std::error_code& ec);
/// realpath(3): absolute, no "." or "..", no symlinks; the path must exist.
std::string real_path(const std::string& path, std::error_code& ec);
/// The process's current folder (getcwd).
std::string current_dir(std::error_code& ec);

}  // namespace vorn::os
