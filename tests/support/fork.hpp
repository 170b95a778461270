#pragma once
// Real child processes for tests of races between processes. Each child runs a
// function and hands back a text through a pipe; a child never returns into the test.

#include <functional>
#include <string>
#include <vector>

namespace vorn::test {

/// Runs fn in a forked child and returns its text ("<child failed>" when it died).
std::string run_in_child(const std::function<std::string()>& fn);

/// Forks n children that start fn(i) at the same moment (all blocked on one pipe until
/// every child exists) and returns their texts in the order of i.
std::vector<std::string> run_children_together(int n, const std::function<std::string(int)>& fn);

}  // namespace vorn::test
