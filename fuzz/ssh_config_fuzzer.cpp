// Reads arbitrary bytes as an OpenSSH client configuration for a few names,
// builds the host records, and exports them again. Include lines are renamed
// so that the fuzzer never reads files of the machine.
#include <cstdint>
#include <string>
#include <string_view>

#include "store/hosts_file.hpp"
#include "store/ssh_config.hpp"
#include "store/ssh_hosts.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  for (std::size_t at = 0; (at = text.find("nclude", at)) != std::string::npos; ++at) {
    text[at] = 'X';
  }
  const std::string base = "/nonexistent";
  for (const char* name : {"web", "db.example.com", "10.0.0.5"}) {
    const vorn::ParsedConfig parsed = vorn::ssh_config::parse_file(text, base, name, std::nullopt);
    (void)vorn::ssh_config::host_from_block(name, parsed, std::nullopt, std::nullopt, "me");
  }
  const auto hosts = vorn::ssh_config::import_hosts(text, base, "me");
  (void)vorn::HostsFile::export_ssh_config(
      hosts, [](std::string_view n) { return std::string(n); }, {});
  (void)vorn::ssh_config::parse_target(text);
  return 0;
}
