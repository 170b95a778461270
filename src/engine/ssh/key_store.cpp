#include "engine/ssh/key_store.hpp"

#include <dirent.h>

#include <algorithm>
#include <cerrno>

#include <fmt/format.h>

#include "core/utf8.hpp"
#include "engine/ssh/key_files.hpp"

namespace vorn {
namespace {

constexpr std::string_view kPubSuffix = ".pub";

// Names come from the command line: one that is not a plain file name would
// aim outside the keys folder ("..", "a/../../x") or at the folder itself.
Result<void> check_key_name(std::string_view name) {
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos ||
      name.find('\0') != std::string_view::npos) {
    return Error::usage(fmt::format(
        "invalid key name '{}': use a plain file name (no '/', not '.' or '..')", name));
  }
  return ok_result();
}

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

std::string KeyStore::key_path(const DataHome& home, std::string_view name) {
  return home.keys_dir() + "/" + std::string(name);
}

Result<KeyInfo> KeyStore::load(const DataHome& home, std::string_view name) {
  VORN_TRY(check_key_name(name));
  return describe(home, name);
}

Result<std::vector<KeyInfo>> KeyStore::list(const DataHome& home) {
  DIR* dir = ::opendir(home.keys_dir().c_str());
  if (dir == nullptr) return Error::from_io(errno);
  std::vector<KeyInfo> keys;
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(dir);
    if (entry == nullptr) {
      const int err = errno;
      ::closedir(dir);
      if (err != 0) return Error::from_io(err);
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

}  // namespace vorn
