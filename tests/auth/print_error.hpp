#pragma once
// Lets gtest show an Error readably when a comparison fails.

#include <ostream>

#include "core/error.hpp"

namespace vorn {

inline void PrintTo(const Error& e, std::ostream* os) {
  *os << error_code_name(e.code) << " \"" << e.message << "\"";
  if (e.hint) *os << " hint \"" << *e.hint << "\"";
}

}  // namespace vorn
