#pragma once
// A tiny tmpfs of its own for tests of a full disk: mounted on a temporary
// folder (root only), filled on demand and unmounted when the test ends.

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
  ~SmallDisk();  // unmounts (lazily, should a file still be open)
  SmallDisk(const SmallDisk&) = delete;
  SmallDisk& operator=(const SmallDisk&) = delete;

  const std::filesystem::path& path() const { return dir_.path(); }
  /// Takes every free byte with a filler file, until a write is refused.
  void fill();
  /// Gives the filler's space back.
  void free_up();

 private:
  SmallDisk() = default;
  TempDir dir_;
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

}  // namespace vorn::test
