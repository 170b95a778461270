// Generation of managed keys: a new key pair whose private half is stored
// encrypted under a random passphrase that only the secret store knows.

#include <sys/stat.h>

#include <fmt/format.h>
#include <openssl/rand.h>

#include "core/private_file.hpp"
#include "core/secure_memory.hpp"
#include "engine/keys/key_gen.hpp"
#include "engine/keys/key_store.hpp"
#include "os/file.hpp"
#include "store/host_rules.hpp"
#include "store/secret_store.hpp"

namespace vorn {
namespace {

// No I, O, l, 0 or 1: nothing to mistake when a person ever reads one.
constexpr std::string_view kPassphraseAlphabet =
    "ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz23456789";
constexpr std::size_t kPassphraseLength = 40;

// Each character drawn uniformly: random bytes at or above the largest
// multiple of the alphabet's size are drawn again.
Result<std::string> draw_passphrase() {
  const unsigned limit = 256 - 256 % kPassphraseAlphabet.size();
  std::string out;
  // Reserved up front: growing would free copies of the first characters
  // without wiping them.
  out.reserve(kPassphraseLength);
  unsigned char buf[64];
  while (out.size() < kPassphraseLength) {
    if (RAND_bytes(buf, sizeof buf) != 1) return Error::internal("keygen: no random bytes");
    for (unsigned char b : buf) {
      if (b < limit && out.size() < kPassphraseLength) {
        out.push_back(kPassphraseAlphabet[b % kPassphraseAlphabet.size()]);
      }
    }
  }
  secure_wipe(buf, sizeof buf);
  return out;
}

// The public key file is public: created or truncated and written in place.
Result<void> write_public_file(const std::string& path, const std::string& line) {
  std::error_code ec;
  os::File file = os::File::open_truncate_public(path, ec);
  if (!ec) file.write_all(line, ec);
  if (!ec) file.close(ec);
  if (ec) return Error::from_io(ec.value());
  return ok_result();
}

Error exists_error(std::string_view name) {
  return Error(ErrorCode::kAlreadyExists, fmt::format("key '{}' already exists", name));
}

}  // namespace

Result<KeyInfo> KeyStore::generate(const DataHome& home, const SecretStore& secrets,
                                   std::string_view name, std::string_view type) {
  VORN_TRY(check_key_name(name));
  const std::string path = key_path(home, name);
  struct stat st;
  if (::lstat(path.c_str(), &st) == 0) return exists_error(name);
  const auto kind = key_kind_from_text(type);
  if (!kind) {
    return Error::usage(fmt::format("unsupported key type '{}' (ed25519|rsa|ecdsa)", type));
  }
  VORN_ASSIGN(OpenSshKeyMaterial key, generate_key_material(*kind, fmt::format("vorn-{}", name)));
  VORN_ASSIGN(std::string passphrase, draw_passphrase());
  auto text = encode_openssh_private_key(key, passphrase);
  if (!text.ok()) {
    secure_wipe(passphrase);
    return std::move(text).error();
  }

  // The private key file is placed exclusively (0600,
  // whole or not at all) before its passphrase is stored, so that of two
  // generations of one name only the one that placed the file stores a
  // passphrase, and the stored passphrase always opens the file in place.
  auto placed = publish_private_file(path, *text);
  if (!placed.ok() || !*placed) {
    secure_wipe(passphrase);
    if (!placed.ok()) return std::move(placed).error();
    return exists_error(name);
  }
  auto stored = secrets.set(managed_key_secret(name), passphrase);
  secure_wipe(passphrase);
  if (!stored.ok()) {
    // Without its passphrase the file is useless; leave the folder as it was.
    std::error_code ignored;
    os::remove_file(path, ignored);
    return std::move(stored).error();
  }

  VORN_TRY(write_public_file(path + ".pub", public_key_line(key) + "\n"));
  return load(home, name);
}

}  // namespace vorn
