#pragma once
// Wiping secrets (passwords, pass phrases, key material) from memory before it
// goes back: the one way every layer above the platform does it.

#include <cstddef>
#include <optional>
#include <string>

namespace vorn {

/// Overwrites `n` bytes at `p` with zeros in a way the compiler cannot drop,
/// even when the memory is freed right after.
void secure_wipe(void* p, std::size_t n);

/// Overwrites a string's whole buffer with zeros and empties it. The whole
/// capacity, not only the text: bytes of an earlier, longer text lie beyond the
/// size, and a short string keeps its bytes in the object itself.
void secure_wipe(std::string& s);

/// Moves a secret out of `from`, wipes what the move may leave behind (short
/// strings are copied, not moved) and empties `from`.
std::optional<std::string> take_secret(std::optional<std::string>& from);

/// A string whose buffer is wiped when it goes. Not copyable: a copy would be
/// one more place for the secret to outlive it.
struct WipedString {
  std::string text;

  WipedString() = default;
  /// Takes `t` over; what the move leaves in the argument is wiped too.
  explicit WipedString(std::string t);
  WipedString(const WipedString&) = delete;
  WipedString& operator=(const WipedString&) = delete;
  ~WipedString();
};

}  // namespace vorn
