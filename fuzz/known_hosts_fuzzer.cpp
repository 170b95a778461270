// known_hosts files come from outside (the user's own, and any file a host's
// imported UserKnownHostsFile names): no line may crash the reader, the
// pattern and hashed-name matchers or the removal of a host's lines.
//
// Input: the entry name looked up, up to the first line feed, then the file.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "engine/ssh/known_hosts.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  const std::size_t lf = in.find('\n');
  const std::string_view name = lf == std::string_view::npos ? in : in.substr(0, lf);
  const std::string_view text =
      lf == std::string_view::npos ? std::string_view() : in.substr(lf + 1);

  for (const auto& entry : vorn::parse_host_entries(text, name)) {
    (void)vorn::format_fingerprint(entry.key);
    (void)vorn::public_key_text(entry.key);
  }
  (void)vorn::host_pattern_matches(name, text.substr(0, text.find('\n')));
  (void)vorn::known_hosts_hashed_match(name, "db1");

  // What is left must read again, hold nothing further to remove, and hold no entry
  // for the name that the text did not hold: a rewrite never makes a line an entry.
  std::uint64_t count = 0;
  const std::string kept = vorn::known_hosts_without_host(text, name, &count);
  std::uint64_t again = 0;
  (void)vorn::known_hosts_without_host(kept, name, &again);
  if (again != 0) __builtin_trap();
  if (vorn::parse_host_entries(kept, name).size() > vorn::parse_host_entries(text, name).size()) {
    __builtin_trap();
  }
  return 0;
}
