/*
 * Turns the facts of a failed SSH connection attempt into an `Error` whose message states the
 * cause and whose hint says what to do next. Library errors go through `ssh_error_to_error`, which
 * the handshake functions build on by adding what the server sent first or what a ProxyCommand
 * printed. `timeout_diagnosis` instead works from `ConnectFacts`, where a missing, an empty and a
 * filled first-bytes record mean different stages. `attempt_error` then puts the local-proxy hint
 * or the host-specific hint on an error. These functions share no mutable state, and only
 * `local_proxy_seen` touches the network.
 */
#include "engine/ssh/diagnosis.hpp"

#include <cerrno>

#include <fmt/format.h>
#include <asio/error.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "core/async/race_impl.hpp"
#include "core/utf8.hpp"
#include "engine/ssh/first_bytes_tap.hpp"

namespace vorn {
namespace {

// Chosen only when `proxy_seen` is set: for a connection that stayed silent in
// `timeout_diagnosis`, and for whatever error reaches `attempt_error`.
constexpr const char* kLocalProxyHint =
    "a local proxy/VPN (TUN) intercepts TCP on this machine: even 192.0.2.1 (a never-routed "
    "test address) accepts connections, so the proxy accepted this one and could not reach the "
    "target. Check the proxy's rule/outbound for this address and port (its connection log), or "
    "exclude the address from the TUN; not a server or credential problem";
constexpr const char* kUnreachableOrJumpHint =
    "host unreachable: wrong address/port, firewall, or needs a jump host (`vorn host edit "
    "<alias> --jump J`)";
constexpr const char* kSlowPathHint =
    "slow or lossy network path; retry, or raise connect_timeout_secs in config.toml";
constexpr const char* kNotSshPortHint = "port is probably not SSH (e.g. HTTP) or sshd is stalled";
constexpr const char* kFixPortHint = "fix the port: `vorn host edit <alias> --port N`";
constexpr const char* kNothingAnsweredHint =
    "nothing SSH answered: a firewall/IP block on the server side (security group, hosts.deny, "
    "fail2ban) or sshd MaxStartups exhausted. Not a credential problem; ask the user to check "
    "the firewall";
constexpr const char* kHandshakeCutHint =
    "usually no common kex/cipher/host-key algorithm, or an IDS cutting the session; compare "
    "with `ssh -v`";
constexpr const char* kRefusedHint =
    "nothing listens on that port: check the port and that sshd is running";
constexpr const char* kTcpTimedOutHint =
    "host unreachable (firewall / wrong address / needs a jump host)";
constexpr const char* kNetworkPathHint = "check the address, DNS and network path";
constexpr const char* kRevokedHint =
    "the key was explicitly revoked; do not connect, tell the user";
constexpr const char* kCheckHostHint =
    "check host/port with `vorn host show <alias>`; the host may be down or unreachable";

// Built per host because the command needs the real alias; the constant hints above print a
// literal `<alias>` instead.
std::string trust_hint(const Host& host) {
  return fmt::format(
      "never bypass; ask the user to verify the presented fingerprint with the server's owner, "
      "then `vorn host trust {} --fingerprint FP` (the user confirms in a dialog)",
      host.alias);
}

std::string legacy_hint(const Host& host) {
  return fmt::format(
      "the server offers only algorithms that are off by default (old device?); allow them with "
      "`vorn host edit {} --legacy-algos`",
      host.alias);
}

// A server may send lines of text before its version line (RFC 4253, section 4.2):
// it is an SSH server when one of the lines begins with "SSH-", or when the record is
// full and ends in the start of one, cut off by the record's size.
bool looks_like_ssh(std::string_view bytes) {
  // Each pass tests one line and moves past its newline, so `start` grows until no newline is
  // left. `start` may equal the size after a final newline; `substr` then yields an empty line,
  // which ends the search with false.
  std::size_t start = 0;
  for (;;) {
    const std::string_view line = bytes.substr(start);
    if (line.starts_with("SSH-")) return true;
    const std::size_t lf = line.find('\n');
    if (lf == std::string_view::npos) {
      // A full record of 64 bytes ending in a newline and "SS" counts as SSH, because the rest of
      // the prefix had no room. A shorter record with the same ending does not, since nothing was
      // cut off there. The empty check matters because every string starts with an empty one.
      return bytes.size() >= FirstBytesTap::kMaxBytes && !line.empty() &&
             std::string_view("SSH-").starts_with(line);
    }
    start += lf + 1;
  }
}

// Characters shown as \u{..}: controls, and the invisible format and separator
// characters that would hide or reorder text.
bool escape_code_point(char32_t c) {
  // The first range also holds tab, CR, LF and NUL, but `quote_bytes` handles those before it asks
  // here. The second covers DEL and the C1 controls.
  if (c < 0x20 || (c >= 0x7f && c <= 0x9f)) return true;
  // For example U+200B, a zero-width space, and U+202E, which reverses the display order of the
  // text after it.
  if (c == 0xad || c == 0x061c || c == 0x180e || (c >= 0x200b && c <= 0x200f) ||
      (c >= 0x2028 && c <= 0x202e) || (c >= 0x2060 && c <= 0x206f) || c == 0xfeff ||
      (c >= 0xfff9 && c <= 0xfffb)) {
    return true;
  }
  return false;
}

}  // namespace

std::string target_text(const Host& host) {
  return fmt::format("{}@{}:{}", host.user, host.host, host.port);
}

// The bytes come from an unknown server and end up in an error message, so they are made valid
// UTF-8 first and then escaped character by character. Quotes and backslashes are escaped too,
// which keeps a literal backslash distinct from an escape added here.
std::string quote_bytes(std::string_view bytes) {
  std::string text = utf8_lossy(bytes);
  std::string out = "\"";
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t start = pos;
    // Moves `pos` past the character, so `start` to `pos` spans its bytes; the loop relies on this
    // to end.
    char32_t c = utf8_next(text, pos);
    switch (c) {
      case U'"':
        out += "\\\"";
        break;
      case U'\\':
        out += "\\\\";
        break;
      case U'\t':
        out += "\\t";
        break;
      case U'\r':
        out += "\\r";
        break;
      case U'\n':
        out += "\\n";
        break;
      case U'\0':
        out += "\\0";
        break;
      default:
        if (escape_code_point(c)) {
          out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(c));
        } else {
          out.append(text, start, pos - start);
        }
    }
  }
  out += '"';
  return out;
}

Error tcp_connect_error(const std::error_code& ec, const Host& host) {
  // Only in these categories is the value an errno. A resolver error, say, has its own numbering,
  // so it keeps its category's message and must not be compared with ECONNREFUSED or ETIMEDOUT
  // below.
  bool system = ec.category() == std::system_category() ||
                ec.category() == std::generic_category() ||
                ec.category() == asio::system_category();
  std::string text = system ? os_error_text(ec.value()) : ec.message();
  Error e = make_error(ErrorCode::kConnect, "tcp connect to {}:{}: {}", host.host, host.port, text);
  if (system && ec.value() == ECONNREFUSED) return std::move(e).with_hint(kRefusedHint);
  if (system && ec.value() == ETIMEDOUT) return std::move(e).with_hint(kTcpTimedOutHint);
  return std::move(e).with_hint(kNetworkPathHint);
}

// Only the disconnect case sets a hint, and it replaces the library's text with a fixed message.
// The other kinds keep the text and leave the hint empty, which lets `connect_error_with_hint`
// fill one in.
Error ssh_error_to_error(const SshLibraryError& e) {
  switch (e.kind) {
    case SshLibraryError::Kind::kTimeout:
      return make_error(ErrorCode::kTimeout, "ssh: {}", e.text);
    case SshLibraryError::Kind::kDisconnected:
      return Error(ErrorCode::kConnect,
                   "ssh: the server closed the connection during the SSH handshake",
                   kHandshakeCutHint);
    case SshLibraryError::Kind::kOther:
      break;
  }
  return make_error(ErrorCode::kConnect, "ssh: {}", e.text);
}

Error handshake_diagnosis(const SshLibraryError& e, const std::optional<std::string>& first_bytes) {
  // A missing record and an empty one are treated alike here, unlike in `timeout_diagnosis`.
  std::string bytes = first_bytes.value_or(std::string());
  if (bytes.empty()) {
    return make_error(ErrorCode::kConnect,
                      "TCP accepted, then closed/reset before any SSH banner ({})", e.text)
        .with_hint(kNothingAnsweredHint);
  }
  if (looks_like_ssh(bytes)) return ssh_error_to_error(e);
  return make_error(ErrorCode::kConnect, "not an SSH server; it sent {}", quote_bytes(bytes))
      .with_hint(kFixPortHint);
}

Error proxy_handshake_error(const SshLibraryError& e, const Host& host, bool jump_given,
                            std::string_view proxy_output) {
  Error out = ssh_error_to_error(e);
  // A jump takes precedence over a configured ProxyCommand, so the command is blamed only without
  // one. The new hint overwrites any that `ssh_error_to_error` set.
  if (host.proxy_command && !jump_given) {
    std::string tail = proxy_output.empty() ? "" : fmt::format("; it printed: {}", proxy_output);
    out.hint = fmt::format("check the ProxyCommand `{}`{}", *host.proxy_command, tail);
  }
  return out;
}

Error timeout_diagnosis(const ConnectFacts& f) {
  // `f.host` must not be null; it is dereferenced unchecked.
  const Host& host = *f.host;
  std::string target = target_text(host);
  // No record at all. The route decides the wording: a ProxyCommand without a jump, then a plain
  // TCP connect, and finally a jump, where the handshake itself is reported as too slow.
  if (!f.first_bytes) {
    if (host.proxy_command && !f.jump_given) {
      return make_error(ErrorCode::kTimeout,
                        "no SSH handshake through the ProxyCommand to {} within {}s", target,
                        f.limit_secs)
          .with_hint(fmt::format("check the ProxyCommand; it printed: {}", f.proxy_output));
    }
    if (!f.jump_given) {
      return make_error(ErrorCode::kTimeout, "tcp connect to {} timed out after {}s", target,
                        f.limit_secs)
          .with_hint(kUnreachableOrJumpHint);
    }
    return make_error(ErrorCode::kTimeout, "SSH handshake with {} timed out after {}s", target,
                      f.limit_secs)
        .with_hint(kSlowPathHint);
  }
  // The record exists but holds nothing: the connection was accepted and no byte followed. With
  // `proxy_seen` that silence is put down to the local proxy rather than to the port.
  if (f.first_bytes->empty()) {
    return make_error(ErrorCode::kTimeout, "connected to {} but no SSH banner within {}s", target,
                      f.limit_secs)
        .with_hint(f.proxy_seen ? kLocalProxyHint : kNotSshPortHint);
  }
  if (looks_like_ssh(*f.first_bytes)) {
    return make_error(ErrorCode::kTimeout, "SSH handshake with {} timed out after {}s", target,
                      f.limit_secs)
        .with_hint(kSlowPathHint);
  }
  return make_error(ErrorCode::kTimeout, "{} is not an SSH server; it sent {}", target,
                    quote_bytes(*f.first_bytes))
      .with_hint(kFixPortHint);
}

Error connect_error_with_hint(Error e, const Host& host,
                              const std::optional<HostKeyOutcome>& outcome) {
  std::string trust = trust_hint(host);
  // A rejected host key outranks the library's error: these cases discard `e` entirely, code
  // included. `kNewKey` is no rejection and falls through to the general handling.
  if (outcome) {
    switch (outcome->kind) {
      case HostKeyOutcome::Kind::kChanged:
        return make_error(
                   ErrorCode::kHostKeyMismatch,
                   "HOST KEY CHANGED for {}:{} \u2014 presented key {} does not match {}:{}. "
                   "This may indicate a man-in-the-middle attack or a reinstalled server.",
                   host.host, host.port, outcome->fingerprint, outcome->file, outcome->line)
            .with_hint(trust);
      case HostKeyOutcome::Kind::kUnknownStrict:
        return make_error(ErrorCode::kHostKeyMismatch,
                          "unknown host key {} for {}:{} (host_key_policy=strict)",
                          outcome->fingerprint, host.host, host.port)
            .with_hint(trust);
      case HostKeyOutcome::Kind::kRevoked:
        return make_error(ErrorCode::kHostKeyMismatch, "host key {} of {}:{} is REVOKED ({}:{})",
                          outcome->fingerprint, host.host, host.port, outcome->file, outcome->line)
            .with_hint(kRevokedHint);
      case HostKeyOutcome::Kind::kNewKey:
        break;
    }
  }
  // A lowered copy is searched so the reported message keeps its case. It is taken before the
  // target prefix is added below, so a user or host name containing one of the words cannot
  // trigger the legacy hint.
  std::string lower = e.message;
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  for (const char* words : {"no common", "nocommonalgo", "unknown algorithm", "unknownalgo"}) {
    if (lower.find(words) != std::string::npos) {
      // Replaces even a hint already present, whereas the fallback after the loop applies only
      // when there is none.
      e.hint = legacy_hint(host);
      break;
    }
  }
  if (!e.hint) e.hint = kCheckHostHint;
  // "ssh: X" becomes "connect to user@host:22: ssh: X".
  e.message = fmt::format("connect to {}@{}:{}: {}", host.user, host.host, host.port, e.message);
  return e;
}

Error attempt_error(Error e, const ConnectFacts& facts) {
  // Returns before the target prefix is added, so the message stays as it came and only the hint
  // changes.
  if (facts.proxy_seen) return std::move(e).with_hint(kLocalProxyHint);
  return connect_error_with_hint(std::move(e), *facts.host, facts.outcome);
}

asio::awaitable<bool> local_proxy_seen(std::string probe_address, std::uint16_t port) {
  auto ex = co_await asio::this_coro::executor;
  std::error_code ec;
  // Parses numeric addresses only, with no name lookup; anything else ends in false.
  auto address = asio::ip::make_address(probe_address, ec);
  if (ec) co_return false;
  asio::ip::tcp::socket socket(ex);
  asio::steady_timer timer(ex, std::chrono::milliseconds(1500));
  asio::ip::tcp::endpoint endpoint(address, port);
  // `as_tuple` delivers errors as values, so a refused connect finishes the race normally instead
  // of throwing.
  auto connect = socket.async_connect(endpoint, asio::experimental::as_tuple(asio::use_awaitable));
  auto wait = timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
  auto raced = race(std::move(connect), std::move(wait));
  auto r = co_await std::move(raced);
  // Index 0 is the connect; any other means the timer finished first.
  if (r.index() != 0) co_return false;
  auto [connect_ec] = std::get<0>(r);
  co_return !connect_ec;
}

}  // namespace vorn
