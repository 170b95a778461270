#include "engine/keys/key_store.hpp"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <fmt/format.h>

#include "core/file_error.hpp"
#include "core/secure_memory.hpp"
#include "core/utf8.hpp"
#include "engine/keys/key_files.hpp"
#include "os/file.hpp"
#include "store/host_rules.hpp"
#include "store/secret_store.hpp"

namespace vorn {
namespace {

constexpr std::string_view kPubSuffix = ".pub";

Error not_found(std::string_view name) {
  return Error(ErrorCode::kNotFound, fmt::format("key '{}' not found", name));
}

Result<KeyInfo> describe(const DataHome& home, std::string_view name) {
  KeyInfo info;
  info.name = std::string(name);
  info.path = KeyStore::key_path(home, name);
  const std::string pub_path = info.path + std::string(kPubSuffix);
  auto text = read_utf8_file(pub_path);
  if (!text.ok()) return not_found(name).with_hint("run `vorn key list`");
  const std::string_view trimmed = trim_unicode_whitespace(*text).value_or(std::string_view());
  auto parsed = parse_public_key_line(trimmed);
  if (!parsed.ok()) return Error::io(fmt::format("{}: {}", pub_path, parsed.error().text));
  info.algorithm = parsed->algorithm;
  info.fingerprint = sha256_fingerprint(parsed->blob);
  info.public_key = std::string(trimmed);
  return info;
}

}  // namespace

// Names come from the command line and from hosts.toml: the alias rule keeps
// them plain file names, and "." and ".." (which it lets through) would name the
// keys folder or its parent.
Result<void> KeyStore::check_key_name(std::string_view name) {
  if (name == "." || name == ".." || !validate_alias(name).ok()) {
    return Error::usage(fmt::format(
        "invalid key name '{}': use letters, digits, '-', '_', '.' (max 64 chars), not '.' or "
        "'..'",
        name));
  }
  return ok_result();
}

std::string managed_key_secret(std::string_view name) {
  return fmt::format("key/{}/passphrase", name);
}

std::string KeyStore::key_path(const DataHome& home, std::string_view name) {
  return home.keys_dir() + "/" + std::string(name);
}

Result<KeyInfo> KeyStore::load(const DataHome& home, std::string_view name) {
  VORN_TRY(check_key_name(name));
  return describe(home, name);
}

Result<std::vector<KeyInfo>> KeyStore::list(const DataHome& home) {
  DIR* dir = ::opendir(home.keys_dir().c_str());
  if (dir == nullptr) return file_error("read", home.keys_dir(), errno);
  std::vector<KeyInfo> keys;
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(dir);
    if (entry == nullptr) {
      const int err = errno;
      ::closedir(dir);
      if (err != 0) return file_error("read", home.keys_dir(), err);
      break;
    }
    const std::string_view file = entry->d_name;
    if (file.size() <= kPubSuffix.size() ||
        file.substr(file.size() - kPubSuffix.size()) != kPubSuffix) {
      continue;
    }
    const std::string_view name = file.substr(0, file.size() - kPubSuffix.size());
    if (!is_valid_utf8(name) || !check_key_name(name).ok()) continue;
    auto info = describe(home, name);
    if (info.ok()) keys.push_back(std::move(*info));
  }
  std::stable_sort(keys.begin(), keys.end(),
                   [](const KeyInfo& a, const KeyInfo& b) { return a.name < b.name; });
  return keys;
}

Result<SshKey> KeyStore::load_private(const DataHome& home, const SecretStore& secrets,
                                      std::string_view name) {
  VORN_TRY(check_key_name(name));
  const std::string path = key_path(home, name);
  auto stored = secrets.get(managed_key_secret(name));
  if (!stored.ok()) return std::move(stored).error();
  std::optional<std::string> passphrase = take_secret(*stored);
  KeyResult key = load_private_key_file(
      path, passphrase ? std::optional<std::string_view>(*passphrase) : std::nullopt);
  if (passphrase) secure_wipe(*passphrase);
  if (!key.ok()) {
    return Error(ErrorCode::kAuth, fmt::format("load key '{}': {}", name, key.error().text));
  }
  return std::move(key).value();
}

Result<void> KeyStore::remove(const DataHome& home, const SecretStore& secrets,
                              std::string_view name) {
  VORN_TRY(check_key_name(name));
  const std::string path = key_path(home, name);
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return not_found(name);
  std::error_code ec;
  os::remove_file(path, ec);
  if (ec) return file_error("remove", path, ec.value());
  os::remove_file(path + std::string(kPubSuffix), ec);
  VORN_TRY(secrets.remove(managed_key_secret(name)));
  return ok_result();
}

}  // namespace vorn
