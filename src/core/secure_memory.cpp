#include "core/secure_memory.hpp"

#include <utility>

#include "os/wipe.hpp"

namespace vorn {

void secure_wipe(void* p, std::size_t n) { os::wipe(p, n); }

void secure_wipe(std::string& s) {
  // Growing to the capacity never reallocates, and makes every byte of the
  // buffer part of the text that is wiped.
  s.resize(s.capacity());
  secure_wipe(s.data(), s.size());
  s.clear();
}

std::optional<std::string> take_secret(std::optional<std::string>& from) {
  if (!from) return std::nullopt;
  std::optional<std::string> out(std::move(*from));
  secure_wipe(*from);
  from.reset();
  return out;
}

WipedString::WipedString(std::string t) : text(std::move(t)) { secure_wipe(t); }

WipedString::~WipedString() { secure_wipe(text); }

}  // namespace vorn
