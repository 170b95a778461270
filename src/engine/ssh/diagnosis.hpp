#pragma once
// How every failure of a connect attempt is worded: a code, a message that
// names what went wrong and a hint that names the next step. Pure functions of
// the facts the attempt collected, plus the local-proxy probe.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include <asio/awaitable.hpp>

#include "core/ipc/host_record.hpp"
#include "core/result.hpp"
#include "engine/ssh/host_key_check.hpp"

namespace vorn {

/// An SSH library failure as the diagnosis sees it.
struct SshLibraryError {
  enum class Kind {
    kTimeout,       // connection, keepalive or inactivity time-out
    kDisconnected,  // the session ended (before the first key exchange, during a connect)
    kOther,
  };
  Kind kind = Kind::kOther;
  std::string text;
};

/// The facts of one attempt that the wording depends on.
struct ConnectFacts {
  const Host* host = nullptr;
  std::uint64_t limit_secs = 1;  // the connect limit, at least 1
  bool jump_given = false;
  std::optional<std::string> first_bytes;  // present once direct TCP was accepted
  std::optional<HostKeyOutcome> outcome;   // the host-key check's record
  bool proxy_seen = false;                 // the local-proxy probe's result
  std::string proxy_output;                // what the ProxyCommand printed (trimmed)
};

/// "{user}@{host}:{port}".
std::string target_text(const Host& host);

/// CONNECT "tcp connect to {host}:{port}: {os text}" with a hint by the error's kind.
Error tcp_connect_error(const std::error_code& ec, const Host& host);
/// CONNECT or TIMEOUT "ssh: ..." for any SSH library failure.
Error ssh_error_to_error(const SshLibraryError& e);
/// A handshake over direct TCP failed: worded from the bytes the server sent.
Error handshake_diagnosis(const SshLibraryError& e, const std::optional<std::string>& first_bytes);
/// A handshake over a ProxyCommand or jump channel failed.
Error proxy_handshake_error(const SshLibraryError& e, const Host& host, bool jump_given,
                            std::string_view proxy_output);
/// The connect limit passed before the handshake completed.
Error timeout_diagnosis(const ConnectFacts& facts);
/// The final wording of every other failure of the transport and handshake phase.
Error connect_error_with_hint(Error e, const Host& host,
                              const std::optional<HostKeyOutcome>& outcome);
/// The error rules of an attempt: the local-proxy hint when a proxy was seen,
/// else `connect_error_with_hint`.
Error attempt_error(Error e, const ConnectFacts& facts);

/// Bytes a server sent, as a quoted, escaped text.
std::string quote_bytes(std::string_view bytes);

/// One TCP connect to `probe_address` on `port`, closed at once: true when it
/// was accepted within 1.5 s (a local proxy or VPN intercepts TCP).
asio::awaitable<bool> local_proxy_seen(std::string probe_address, std::uint16_t port);

/// The documentation address (RFC 5737) that only an intercepting proxy accepts.
inline constexpr const char* kDefaultProxyProbeAddress = "192.0.2.1";

}  // namespace vorn
