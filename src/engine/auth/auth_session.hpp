#pragma once
// What the authentication steps need of the connection being authenticated:
// its libssh session (used only on the connection's strand) and a way to wait
// until that non-blocking session can make progress. For engine/ssh only.

#include <functional>
#include <optional>
#include <vector>

#include <libssh/libssh.h>
#include <asio/awaitable.hpp>

#include "core/result.hpp"
#include "engine/auth/auth_progress.hpp"

namespace vorn {

struct AuthSession {
  ssh_session session = nullptr;
  /// Returns when the session's socket is ready for the pending call (readable,
  /// or writable while libssh has output queued); an error (the connection
  /// broke, the wait was cancelled) ends the authentication.
  std::function<asio::awaitable<Result<void>>()> wait;
  /// The session's last library error as the system's Error (CONNECT or
  /// TIMEOUT, never AUTH).
  std::function<Error()> library_error;
  /// Called with true before a library call on the session runs on another
  /// thread (while the caller waits), with false once it has returned: the
  /// connection's own handlers then make no library call. May be empty.
  std::function<void(bool)> lend;
};

/// Calls `call` until it stops answering SSH_AUTH_AGAIN, waiting for the
/// session between calls. Returns the library's last answer.
asio::awaitable<Result<int>> drive_auth_call(AuthSession& s, const std::function<int()>& call);

/// The methods a refusal (SSH_AUTH_DENIED or SSH_AUTH_PARTIAL) says can
/// continue: in the server's order, read from the refusal's text; after a
/// partial success, which libssh keeps no text for, from its method set in
/// MethodKind order. None when the refusal did not come from the server (the
/// library refused the request itself).
std::optional<std::vector<MethodKind>> refusal_methods(ssh_session session, int rc);

/// Makes what the refusal says can continue (refusal_methods) the progress's
/// remaining methods; a refusal that did not come from the server changes nothing.
void note_refusal(AuthProgress& progress, ssh_session session, int rc);

}  // namespace vorn
