#pragma once
// The command lines of this machine's processes, for tests that check a command
// started or ended. Processes come and go while the list is read: one that ends
// half-way is simply not counted.

#include <initializer_list>
#include <string>
#include <string_view>

namespace vorn::test {

/// How many processes have `part` in their command line as the kernel keeps it:
/// the arguments with a NUL after each, so that a shell whose script mentions a
/// command is told apart from the command running.
int processes_with(std::string_view part);

/// `words` as they stand in a command line: {"sleep", "5"} finds `sleep 5` run
/// as a program (and `sleep 55`), not a script that says it.
std::string command_words(std::initializer_list<std::string_view> words);

}  // namespace vorn::test
