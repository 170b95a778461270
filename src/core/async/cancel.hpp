#pragma once
// The error a wait returns when its coroutine was cancelled while waiting.

#include "core/error.hpp"

namespace vorn {

/// INTERNAL "operation cancelled": the caller gave up; nobody shows this text.
Error cancelled_error();

bool is_cancelled_error(const Error& e);

}  // namespace vorn
