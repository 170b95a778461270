#pragma once
// The event log of an engine test process: one home set up before anything else opens
// a local context (the first set-up in a process wins), and the lines appended to it
// since a mark.

#include <cstdint>
#include <string>
#include <vector>

#include "core/json/value.hpp"

namespace vorn::test {

class EventTail {
 public:
  /// Sets up this process's event log in a folder of its own on first use.
  EventTail();
  /// Events appended since this object was made (or since the last `skip`).
  std::vector<json::Value> read() const;
  /// The events named `event` among `read()`.
  std::vector<json::Value> named(const std::string& event) const;
  void skip();

 private:
  std::uint64_t mark_ = 0;
};

}  // namespace vorn::test
