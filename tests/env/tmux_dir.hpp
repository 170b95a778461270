#pragma once
// A tmux folder shared by the test logins (their TMUX_TMPDIR), so that the tmux server a
// test's persistent sessions start is its own and meets no other test's names.

#include <filesystem>
#include <string>

#include "harness/test_sshd.hpp"
#include "support/temp_dir.hpp"

namespace vorn::test {

struct TmuxDir {
  TempDir dir;
  TmuxDir() {
    std::filesystem::permissions(dir.path(),
                                 std::filesystem::perms::all | std::filesystem::perms::sticky_bit);
  }
  /// Server options whose logins use this folder.
  SshdOptions options() const {
    SshdOptions o;
    o.extra_config.push_back("SetEnv TMUX_TMPDIR=" + dir.path().string());
    return o;
  }
};

}  // namespace vorn::test
