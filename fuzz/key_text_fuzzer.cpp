// Key files and agent answers come from outside: none may crash vorn's own
// decoders (the PPK reader, the OpenSSH header reader, the agent answer and
// certificate readers) or make them read out of bounds. libssh's importers
// are libssh's to fuzz.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "engine/ssh/agent_protocol.hpp"
#include "engine/ssh/openssh_key_file.hpp"
#include "engine/ssh/ppk.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)vorn::read_ppk(text, std::nullopt);
  // Version 2 files decrypt without Argon2, so the passphrase path stays fast.
  if (text.substr(0, 22) == "PuTTY-User-Key-File-2:") (void)vorn::read_ppk(text, "pp");
  (void)vorn::read_openssh_key_header(text);
  (void)vorn::ppk_is_encrypted(text);
  (void)vorn::parse_identities_answer(text);
  (void)vorn::certified_key_blob(text);
  return 0;
}
