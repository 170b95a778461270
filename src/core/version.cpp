#include "core/version.hpp"

#include <fmt/format.h>

#ifndef VORN_BUILD_STAMP
#define VORN_BUILD_STAMP "0"
#endif

namespace vorn {

std::string build_version() { return fmt::format("0.3.2+{}/{}", VORN_BUILD_STAMP, kPipeProtocol); }

}  // namespace vorn
