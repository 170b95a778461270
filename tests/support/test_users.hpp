#pragma once
// Passwords of the test users that scripts/setup makes. They are random per
// machine and kept in root-only files under /etc/vorn-test, so no account on a
// test machine has a password anyone could know.

#include <string>

namespace vorn::test {

/// The first line of /etc/vorn-test/<name> ("" when it cannot be read).
std::string test_user_password(const std::string& name);

}  // namespace vorn::test
