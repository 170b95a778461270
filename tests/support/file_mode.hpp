#pragma once
// Permission bits and identity of files made by the code under test.

#include <sys/types.h>

#include <filesystem>

namespace vorn::test {

/// The permission bits (07777) of a path itself (lstat); fails the test when it is missing.
unsigned file_mode(const std::filesystem::path& p);

/// The inode number of what `p` names (symlinks followed), 0 when nothing does: a
/// changed number shows that a file was replaced rather than written in place.
ino_t inode(const std::filesystem::path& p);

/// Sets the umask for one scope: under umask 0 a mode seen afterwards is exactly the
/// mode asked for at creation.
class ScopedUmask {
 public:
  explicit ScopedUmask(mode_t mask);
  ~ScopedUmask();
  ScopedUmask(const ScopedUmask&) = delete;
  ScopedUmask& operator=(const ScopedUmask&) = delete;

 private:
  mode_t old_;
};

}  // namespace vorn::test
