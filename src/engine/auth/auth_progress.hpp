#pragma once
// What one run of the authentication sequence has tried, noted and been told
// by the server.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vorn {

/// The user-authentication methods of the SSH protocol, in this order.
enum class MethodKind : std::uint8_t {
  kNone,
  kPassword,
  kPublicKey,
  kHostBased,
  kKeyboardInteractive,
  kGssapiWithMic,
};

/// "None", "Password", "PublicKey", "HostBased", "KeyboardInteractive", "GssapiWithMic".
std::string_view method_display_name(MethodKind kind);

/// The kind of an SSH method name ("publickey", ...); none for names outside the list.
std::optional<MethodKind> method_kind_from_name(std::string_view name);

/// The kinds of a server's comma-separated method list, in its order; names
/// outside the list are left out.
std::vector<MethodKind> parse_method_list(std::string_view list);

struct AuthProgress {
  std::vector<std::string> tried;  // attempt labels, in order; only grows
  std::vector<std::string> notes;  // remarks for the failure report; only grows
  // Absent until the server refuses something; then its latest list, whole.
  std::optional<std::vector<MethodKind>> remaining_methods;

  /// Allowed while no refusal has come, or when the latest list holds it.
  bool allows(MethodKind kind) const;
};

/// Refused requests a server answers before it cuts the connection: sshd
/// answers MaxAuthTries refusals (6 by default) and disconnects at the next
/// request instead of answering it.
inline constexpr std::size_t kServerAuthTries = 6;

/// One budget for every public-key offer of an authentication (configured
/// keys, certificates, agent keys, default keys), so that the offers never use
/// up the server's tries before the stored password and keyboard-interactive
/// get theirs: the server must still answer the last request we send.
class OfferBudget {
 public:
  /// `password_may_follow` tells whether a stored password may be tried
  /// later; asked only when the answer matters, at most once.
  explicit OfferBudget(std::function<bool()> password_may_follow)
      : password_may_follow_(std::move(password_may_follow)) {}

  /// Whether one more public-key request may be sent: PublicKey is still
  /// allowed, and the offers leave the server's last answered tries to the
  /// password methods it still allows (when a password may follow).
  bool may_offer(const AuthProgress& progress);
  /// Records one public-key request sent.
  void count() { ++offered_; }
  std::size_t offered() const { return offered_; }
  /// True once `may_offer` said no while PublicKey was still allowed.
  bool ran_out() const { return ran_out_; }

 private:
  std::function<bool()> password_may_follow_;
  std::optional<bool> password_known_;
  std::size_t offered_ = 0;
  bool ran_out_ = false;
};

}  // namespace vorn
