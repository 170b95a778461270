#pragma once
// The libssh side of SshKey, for the .cpp files of engine/ssh that call libssh.

#include <libssh/libssh.h>

#include "engine/keys/ssh_key.hpp"

namespace vorn {

struct SshKeyAccess {
  /// The library's key; valid while `key` (or a copy) lives.
  static ssh_key raw(const SshKey& key) { return static_cast<ssh_key>(key.handle_.get()); }
  /// Takes ownership of a library key.
  static SshKey adopt(ssh_key key) {
    SshKey k;
    if (key != nullptr)
      k.handle_.reset(key, [](void* p) { ssh_key_free(static_cast<ssh_key>(p)); });
    return k;
  }
};

/// The passphrase callback every key import gets: it refuses, so that
/// neither libssh nor OpenSSL ever asks on a terminal.
int refuse_passphrase_prompt(const char* prompt, char* buf, size_t len, int echo, int verify,
                             void* userdata);

}  // namespace vorn
