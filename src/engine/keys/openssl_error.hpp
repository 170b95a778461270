#pragma once
// The text of OpenSSL's last failure, for the errors of the key code.

#include <string>

namespace vorn {

/// The first error in this thread's OpenSSL error queue as OpenSSL words it,
/// or "unknown OpenSSL error" when the queue is empty. Empties the queue.
std::string openssl_error_text();

}  // namespace vorn
