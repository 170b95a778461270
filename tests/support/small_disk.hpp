#pragma once
// A tiny tmpfs of its own for tests of a full disk: mounted on a temporary
// folder (root only), filled on demand and unmounted when the test ends.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "harness/process_run.hpp"
#include "support/temp_dir.hpp"

namespace vorn::test {

class SmallDisk {
 public:
  /// Mounts a tmpfs of `bytes`; null with `why` filled when it cannot (not root,
  /// no mount rights in a container).
  static std::unique_ptr<SmallDisk> mount(std::uint64_t bytes, std::string* why);
  /// The same on the existing folder `at` (a login user's ~/.vorn, say), its root
  /// owned by `uid`:`gid` with mode 0700.
  static std::unique_ptr<SmallDisk> mount_on(const std::filesystem::path& at, std::uint64_t bytes,
                                             uid_t uid, gid_t gid, std::string* why);
  ~SmallDisk();  // unmounts (lazily, should a file still be open)
  SmallDisk(const SmallDisk&) = delete;
  SmallDisk& operator=(const SmallDisk&) = delete;

  const std::filesystem::path& path() const { return at_; }
  /// Takes every free byte with a filler file, until a write is refused.
  void fill();
  /// Gives the filler's space back.
  void free_up();

 private:
  SmallDisk() = default;
  static std::unique_ptr<SmallDisk> mount_at(std::unique_ptr<SmallDisk> disk, std::uint64_t bytes,
                                             std::string* why);
  std::unique_ptr<TempDir> dir_;  // the folder of its own, when it has one
  std::filesystem::path at_;
  bool mounted_ = false;
};

/// Mounts a SmallDisk for a test: the test fails when it cannot and CI is set, and
/// is skipped otherwise.
#define VORN_SMALL_DISK(var, bytes)                                                  \
  std::string var##_why;                                                             \
  auto var = ::vorn::test::SmallDisk::mount((bytes), &var##_why);                    \
  if (!var) {                                                                        \
    if (::vorn::test::in_ci()) FAIL() << "no small tmpfs: " << var##_why;            \
    GTEST_SKIP() << "no small tmpfs (needs root and mount rights): " << var##_why;   \
  }

/// VORN_SMALL_DISK on the existing folder `at`, owned by `uid`:`gid`.
#define VORN_SMALL_DISK_ON(var, at, bytes, uid, gid)                                     \
  std::string var##_why;                                                                 \
  auto var = ::vorn::test::SmallDisk::mount_on((at), (bytes), (uid), (gid), &var##_why); \
  if (!var) {                                                                            \
    if (::vorn::test::in_ci()) FAIL() << "no small tmpfs: " << var##_why;                \
    GTEST_SKIP() << "no small tmpfs (needs root and mount rights): " << var##_why;       \
  }

}  // namespace vorn::test
