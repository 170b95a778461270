/*
 * Translates method names between the server's list and MethodKind, and decides from the latest
 * list whether another key may be offered. The budget reads that list afresh at each question, so
 * its reserve follows what the server still allows.
 */
#include "engine/auth/auth_progress.hpp"

#include <algorithm>
#include <array>

namespace vorn {
namespace {

struct MethodName {
  MethodKind kind;
  std::string_view wire;
  std::string_view display;
};

// Rows must stay in MethodKind order, because method_display_name uses the enum value as the
// index.
constexpr std::array<MethodName, 6> kMethods = {{
    {MethodKind::kNone, "none", "None"},
    {MethodKind::kPassword, "password", "Password"},
    {MethodKind::kPublicKey, "publickey", "PublicKey"},
    {MethodKind::kHostBased, "hostbased", "HostBased"},
    {MethodKind::kKeyboardInteractive, "keyboard-interactive", "KeyboardInteractive"},
    {MethodKind::kGssapiWithMic, "gssapi-with-mic", "GssapiWithMic"},
}};

}  // namespace

std::string_view method_display_name(MethodKind kind) {
  return kMethods[static_cast<std::size_t>(kind)].display;
}

std::optional<MethodKind> method_kind_from_name(std::string_view name) {
  for (const auto& m : kMethods) {
    if (m.wire == name) return m.kind;
  }
  return std::nullopt;
}

std::vector<MethodKind> parse_method_list(std::string_view list) {
  std::vector<MethodKind> out;
  while (!list.empty()) {
    const auto comma = list.find(',');
    // Without a comma, substr takes the whole rest. "publickey,foo,password" gives kPublicKey and
    // kPassword; names are compared exactly, with no trimming.
    if (auto kind = method_kind_from_name(list.substr(0, comma))) out.push_back(*kind);
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return out;
}

bool AuthProgress::allows(MethodKind kind) const {
  // A list that is present but empty allows nothing, unlike an absent one.
  return !remaining_methods || std::find(remaining_methods->begin(), remaining_methods->end(),
                                         kind) != remaining_methods->end();
}

bool OfferBudget::may_offer(const AuthProgress& progress) {
  if (!progress.allows(MethodKind::kPublicKey)) return false;
  const std::size_t answered = kServerAuthTries;
  std::size_t reserve = 0;
  const std::size_t password_methods = (progress.allows(MethodKind::kPassword) ? 1 : 0) +
                                       (progress.allows(MethodKind::kKeyboardInteractive) ? 1 : 0);
  // Whether a password follows matters only once the offers reach the room
  // it would need; the store is not asked before.
  if (password_methods > 0 && offered_ + password_methods >= answered) {
    // The answer is kept for later calls; an empty callback counts as no password.
    if (!password_known_) password_known_ = password_may_follow_ ? password_may_follow_() : false;
    if (*password_known_) reserve = password_methods;
  }
  // With a stored password and both password methods allowed, four offers pass: at offered_ 4 the
  // reserve is 2, and 4 + 2 is not below 6. With no reserve, six pass.
  if (offered_ + reserve < answered) return true;
  ran_out_ = true;
  return false;
}

}  // namespace vorn
