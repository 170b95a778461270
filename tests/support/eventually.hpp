#pragma once
// Waiting for a condition instead of for a time: tests run on busy 2-core
// machines, where what takes milliseconds alone can take seconds.

#include <functional>

namespace vorn::test {

/// Polls `done` every 10 ms until it holds, for at most 60 s; its last answer.
bool eventually(const std::function<bool()>& done);

}  // namespace vorn::test
