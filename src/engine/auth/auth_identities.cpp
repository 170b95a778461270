/*
 * Loads the private keys a login can offer, pairs each with the result of a certificate lookup,
 * and lists local keys that were not tried. A host's configured keys come first as its named
 * stored key, then its key file, then its identity files, and that order is kept in the result.
 * Default keys are loaded one by one without a passphrase, and a failure there becomes a note in
 * the progress instead of an error. The untried list works from file names and the labels of
 * earlier attempts.
 */
#include "engine/auth/auth_identities.hpp"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>

#include <fmt/format.h>

#include "core/secure_memory.hpp"
#include "core/utf8.hpp"
#include "engine/keys/key_files.hpp"
#include "engine/keys/key_store.hpp"
#include "store/secret_store.hpp"

namespace vorn {
namespace {

constexpr std::size_t kMaxUntriedKeys = 8;

// The host's stored key passphrase, wiped when it goes.
struct Passphrase {
  std::optional<std::string> text;
  ~Passphrase() {
    if (text) secure_wipe(*text);
  }
  // The view points into `text`, so it must not outlive this object.
  std::optional<std::string_view> view() const {
    return text ? std::optional<std::string_view>(*text) : std::nullopt;
  }
};

// Looks for the name anywhere in a label, because labels can carry more than the name, as
// "~/.ssh/id_rsa" does.
bool named_by(const std::vector<std::string>& tried, std::string_view name) {
  return std::any_of(tried.begin(), tried.end(), [&](const std::string& label) {
    return label.find(name) != std::string::npos;
  });
}

// The entries of a folder whose names `keep` accepts, sorted by their bytes.
template <class Keep>
std::vector<std::string> listed(const std::string& dir, Keep keep) {
  std::vector<std::string> out;
  DIR* d = ::opendir(dir.c_str());
  // A folder that is missing or cannot be opened counts as empty, not as an error.
  if (d == nullptr) return out;
  while (const dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    if (keep(dir + "/" + name, name)) out.push_back(name);
  }
  ::closedir(d);
  // readdir promises no order; sorting keeps the result stable, which matters once the untried
  // list is cut.
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace

Result<std::vector<LoadedIdentity>> load_configured_identities(const DataHome& home,
                                                               const SecretStore& secrets,
                                                               const Host& host) {
  std::vector<LoadedIdentity> out;
  std::optional<std::filesystem::path> certificate;
  if (host.certificate) certificate = *host.certificate;
  if (host.key_name) {
    VORN_ASSIGN(SshKey key, KeyStore::load_private(home, secrets, *host.key_name));
    out.push_back({"configured", std::move(key),
                   find_certificate(KeyStore::key_path(home, *host.key_name), certificate)});
  }

  Passphrase passphrase;
  // An unsaved host gets no lookup in the secret store, so its key files are loaded without a
  // passphrase. For other hosts a failing store ends the whole load.
  if (!host.unsaved) {
    auto stored = secrets.get(host_secret_name(host.alias, HostSecretKind::kPassphrase));
    if (!stored.ok()) return std::move(stored).error();
    passphrase.text = take_secret(*stored);
  }

  if (host.key) {
    auto key = load_private_key_file(*host.key, passphrase.view());
    if (key.ok()) {
      // A key file that fails to load is an error only when the host has no identity files;
      // otherwise it is passed over and those are tried.
      out.push_back({"configured", std::move(*key), find_certificate(*host.key, certificate)});
    } else if (host.identity_files.empty()) {
      Error e(ErrorCode::kAuth, fmt::format("cannot load key {}: {}", *host.key, key.error().text));
      if (!passphrase.text) {
        e.hint = fmt::format(
            "if the key is passphrase-protected, store the passphrase with `vorn host "
            "set-password {} --passphrase`",
            host.alias);
      }
      return e;
    }
  }
  for (const auto& path : host.identity_files) {
    auto key = load_private_key_file(path, passphrase.view());
    // Identity files that fail to load are dropped silently, so the result can be empty and still
    // a success.
    if (!key.ok()) continue;
    // The host's certificate goes with the first key only.
    const auto explicit_cert = out.empty() ? certificate : std::nullopt;
    out.push_back({path, std::move(*key), find_certificate(path, explicit_cert)});
  }
  return out;
}

std::optional<LoadedIdentity> default_identity(const std::filesystem::path& ssh_dir,
                                               std::string_view name, AuthProgress& progress) {
  const std::filesystem::path path = ssh_dir / name;
  struct stat st;
  // A default key that does not exist is the normal case and leaves no note; only a file that is
  // there but fails to load does.
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  auto key = load_private_key_file(path, std::nullopt);
  if (!key.ok()) {
    // Lower-casing lets "Encrypted" and "encrypted" both match. The cast to unsigned char is
    // needed because tolower is undefined for negative values other than EOF.
    std::string lower = key.error().text;
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    const bool encrypted =
        lower.find("encrypt") != std::string::npos || key_file_is_encrypted(path);
    progress.notes.push_back(fmt::format(
        "skipped ~/.ssh/{} ({})", name,
        encrypted ? "passphrase-protected: add it to ssh-agent, or `vorn host edit <alias> --key` "
                    "+ `host set-password <alias> --passphrase`"
                  : "unreadable"));
    return std::nullopt;
  }
  return LoadedIdentity{fmt::format("~/.ssh/{}", name), std::move(*key),
                        find_certificate(path, std::nullopt)};
}

std::vector<std::string> list_untried_local_keys(const std::optional<std::string>& user_home,
                                                 const DataHome& home,
                                                 const std::vector<std::string>& tried) {
  std::vector<std::string> out;
  if (user_home) {
    auto names = listed(*user_home + "/.ssh", [&](const std::string& path, const std::string& n) {
      struct stat st;
      // stat follows symbolic links, so a link to a regular key file is listed too.
      return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
             looks_like_private_key(path) && !named_by(tried, utf8_lossy(n));
    });
    for (const auto& n : names) out.push_back("~/.ssh/" + utf8_lossy(n));
  }
  // Among the stored names, "work" and ".work" pass the dot test and "work.pub" does not.
  auto stored = listed(home.keys_dir(), [&](const std::string& path, const std::string& n) {
    // A dot after the first character is an extension: public keys and the like.
    return n.find('.', 1) == std::string::npos && looks_like_private_key(path) &&
           !named_by(tried, utf8_lossy(n));
  });
  for (const auto& n : stored) out.push_back("key:" + utf8_lossy(n));
  // Stored keys come last and are cut first: with 6 names from ~/.ssh and 5 stored, all 6 stay and
  // 2 stored ones follow.
  if (out.size() > kMaxUntriedKeys) out.resize(kMaxUntriedKeys);
  return out;
}

}  // namespace vorn
