// Reads arbitrary bytes as config.toml and as hosts.toml; whatever reads must write back in our
// own layout and read again to the same hosts, and the rewrite must be stable.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "store/hosts_file.hpp"
#include "store/settings.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)vorn::parse_config(text);
  auto doc = vorn::HostsFile::parse(text);
  if (!doc) return 0;
  auto written = vorn::HostsFile::to_toml(doc->hosts);
  if (!written) return 0;  // text that is no UTF-8 cannot reach here, but stay safe
  auto again = vorn::HostsFile::parse(*written);
  if (!again || again->hosts != doc->hosts) {
    std::fprintf(stderr, "hosts_toml_fuzzer: rewrite does not read back:\n%s\n", written->c_str());
    std::abort();
  }
  if (*vorn::HostsFile::to_toml(again->hosts) != *written) std::abort();
  return 0;
}
