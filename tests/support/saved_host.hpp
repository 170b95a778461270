#pragma once
// A host record as the hosts file keeps it, for tests that save, list or edit hosts
// without connecting to them.

#include <string>

#include "core/ipc/host_record.hpp"

namespace vorn::test {

/// `alias` at `address` (port 22) as user "u"; every other field as a new Host has it.
Host saved_host(std::string alias, std::string address = "127.0.0.1");

}  // namespace vorn::test
