/*
 * Keeps named secrets in the desktop keyring or in an encrypted file, beside a JSON list of their
 * names. The backend is settled once in open, and reading, storing and removing a value branch on
 * it. A change touches the value first and the name list second; the encrypted file and the list
 * have separate lock files in the data home. With the file backend a change reads the whole map,
 * edits it, writes it back and then wipes the decrypted values.
 */
#include "store/secret_store.hpp"

#include <algorithm>
#include <cstdlib>

#include <fmt/format.h>

#include "core/file_text.hpp"
#include "core/json/parse.hpp"
#include "core/json/value.hpp"
#include "core/json/writer.hpp"
#include "core/private_file.hpp"
#include "core/secure_memory.hpp"
#include "core/utf8.hpp"
#include "store/file_lock.hpp"
#include "store/keyring.hpp"

namespace vorn {
namespace {

// Overwrites the values only; the names stay as they are. Callers run it before they look at the
// outcome of a write, so the values are wiped after a failed write too.
void wipe_secrets(SecretMap& secrets) {
  for (auto& [k, v] : secrets) secure_wipe(v);
}

constexpr const char* kWriteHint = "set VORN_SECRET_BACKEND=file to use the encrypted file backend";

std::string lock_path(const DataHome& home, const char* name) { return home.root + "/" + name; }

// The index file: "[]" or one quoted name per line, indented by two blanks.
std::string index_text(const std::vector<std::string>& names) {
  if (names.empty()) return "[]";
  std::string out = "[\n";
  for (std::size_t i = 0; i < names.size(); ++i) {
    out += "  ";
    json::write_string(out, names[i]);
    // JSON allows no comma after the last element, so only the earlier names get one.
    out += i + 1 < names.size() ? ",\n" : "\n";
  }
  out += ']';
  return out;
}

// A refused name is reported by its text alone; any other failure also names the operation, as in
// "keyring read failed".
Error keyring_error(const keyring::Failure& f, std::string_view what) {
  if (f.bad_name) return make_error(ErrorCode::kSecret, "keyring: {}", f.text);
  return make_error(ErrorCode::kSecret, "keyring {} failed: {}", what, f.text);
}

std::string_view kind_word(HostSecretKind kind) {
  switch (kind) {
    case HostSecretKind::kSudo:
      return "sudo";
    case HostSecretKind::kPassphrase:
      return "passphrase";
    case HostSecretKind::kPassword:
      break;
  }
  return "password";
}

}  // namespace

std::string host_secret_name(std::string_view alias, HostSecretKind kind) {
  return fmt::format("host/{}/{}", alias, kind_word(kind));
}

std::string_view secret_backend_name(SecretBackend backend) {
  return backend == SecretBackend::kKeyring ? "keyring" : "file";
}

Result<SecretStore> SecretStore::open(const DataHome& home) {
  std::optional<std::string> env;
  // A value that is not UTF-8 counts as unset, so the keyring probe then picks the backend.
  if (const char* v = std::getenv("VORN_SECRET_BACKEND"); v != nullptr && is_valid_utf8(v)) env = v;
  return open(home, std::move(env), take_master_passphrase());
}

Result<SecretStore> SecretStore::open(const DataHome& home, std::optional<std::string> backend_env,
                                      MasterPassphrase passphrase) {
  SecretBackend backend = SecretBackend::kKeyring;
  // A given value skips the probe: "keyring" is taken even where no Secret Service answers. An
  // empty value is neither word and ends in the usage error.
  if (backend_env) {
    if (*backend_env == "file") {
      backend = SecretBackend::kFile;
    } else if (*backend_env != "keyring") {
      return make_error(ErrorCode::kUsage, "unknown VORN_SECRET_BACKEND '{}' (use keyring|file)",
                        *backend_env);
    }
  } else if (!keyring::available()) {
    // No Secret Service here (a server, ssh without a desktop, CI): the
    // encrypted file keeps secrets usable instead of failing every call.
    backend = SecretBackend::kFile;
  }
  VORN_ASSIGN(std::string id, read_or_create_instance_id(home));
  return SecretStore(home, fmt::format("vorn-{}", id), backend, std::move(passphrase));
}

Result<std::optional<std::string>> SecretStore::get(std::string_view name) const {
  if (backend_ == SecretBackend::kFile) {
    VORN_ASSIGN(SecretMap secrets, file_read());
    auto it = secrets.find(std::string(name));
    std::optional<std::string> out;
    // Copied out before the wipe, which would otherwise overwrite the text being returned.
    if (it != secrets.end()) out = it->second;
    wipe_secrets(secrets);
    return out;
  }
  auto r = keyring::get(service_, name);
  if (!r) return keyring_error(r.error(), "read");
  return std::move(r).value();
}

Result<void> SecretStore::set(std::string_view name, std::string_view value) const {
  if (backend_ == SecretBackend::kFile) {
    // Held across read, edit and write: file_write replaces the whole map, so two writers working
    // from the same old map would lose one of the changes.
    VORN_ASSIGN(FileLock lock, FileLock::acquire(lock_path(home_, "secrets.lock")));
    VORN_ASSIGN(SecretMap secrets, file_read());
    secrets[std::string(name)] = std::string(value);
    auto written = file_write(secrets);
    wipe_secrets(secrets);
    VORN_TRY(written);
  } else if (auto r = keyring::set(service_, name, value); !r) {
    Error e = keyring_error(r.error(), "write");
    if (!r.error().bad_name) e.hint = kWriteHint;
    return e;
  }
  // Reached only once the value is stored, so a failed write adds no name. If this step fails, the
  // error is returned although the value is already in place.
  return update_index(name, true);
}

Result<bool> SecretStore::remove(std::string_view name) const {
  bool existed = false;
  if (backend_ == SecretBackend::kFile) {
    VORN_ASSIGN(FileLock lock, FileLock::acquire(lock_path(home_, "secrets.lock")));
    VORN_ASSIGN(SecretMap secrets, file_read());
    existed = secrets.erase(std::string(name)) > 0;
    auto written = file_write(secrets);
    wipe_secrets(secrets);
    VORN_TRY(written);
  } else {
    auto r = keyring::remove(service_, name);
    if (!r) return keyring_error(r.error(), "delete");
    existed = *r;
  }
  // Runs even when no value existed, so a name left over in the list can be cleared by removing
  // it.
  VORN_TRY(update_index(name, false));
  return existed;
}

Result<std::vector<std::string>> SecretStore::names() const {
  VORN_ASSIGN(auto text, read_text_if_exists(home_.secrets_index_path()));
  std::vector<std::string> out;
  if (!text) return out;
  auto parsed = json::parse_value(*text);
  // A list that does not parse, or is not an array, reads as empty and is not an error.
  if (!parsed || !parsed->is_array()) return out;
  for (const auto& v : parsed->as_array()) {
    if (!v.is_string()) return std::vector<std::string>{};
    out.push_back(v.as_string());
  }
  return out;
}

Result<void> SecretStore::update_index(std::string_view name, bool present) const {
  // Covers the read and the write of the list, with either backend. It is not the lock of the
  // encrypted file, which set and remove have let go by now.
  VORN_ASSIGN(FileLock lock, FileLock::acquire(lock_path(home_, "secrets.index.lock")));
  VORN_ASSIGN(std::vector<std::string> list, names());
  if (present) {
    if (std::find(list.begin(), list.end(), name) == list.end()) {
      list.emplace_back(name);
      // Sorting on insertion keeps the file in byte order whatever order the names were added in.
      std::stable_sort(list.begin(), list.end());
    }
  } else {
    std::erase(list, name);
  }
  return write_private_file(home_.secrets_index_path(), index_text(list));
}

std::vector<std::pair<std::string, std::string>> SecretStore::delete_host_secrets(
    std::string_view alias) const {
  std::vector<std::pair<std::string, std::string>> left;
  for (HostSecretKind kind :
       {HostSecretKind::kPassword, HostSecretKind::kPassphrase, HostSecretKind::kSudo}) {
    const std::string name = host_secret_name(alias, kind);
    // Each removal stands alone, so a failure on the password does not keep the pass phrase and
    // the sudo password from being tried.
    if (auto removed = remove(name); !removed) left.emplace_back(name, removed.error().message);
  }
  return left;
}

}  // namespace vorn
