/*
 * Tests how a server's host key is shown, confirmed and recorded. Most tests start an sshd, save a
 * host for it, seed a known_hosts file where needed and call trust(), first without a fingerprint
 * to see the status and then with one to record the key. The answers are checked together with the
 * text of known_hosts, because refusals must leave that file as it was. Expected fingerprints are
 * computed from the server's public key, not taken from the answer under test.
 */
#include "engine/hosts/host_trust.hpp"

#include <gtest/gtest.h>

#include "engine/host_env.hpp"
#include "engine/ssh/known_hosts.hpp"

namespace vorn {
namespace {

using test::HostEnv;

// Reads text of the form "type key comment": the part before the first blank is the type, the part
// up to the next one is the key, and a missing comment does no harm. An unreadable key gives a
// fixed text that matches no fingerprint, so the comparison fails visibly.
std::string fingerprint_of(const std::string& public_key_text) {
  const auto space = public_key_text.find(' ');
  std::string rest = public_key_text.substr(space + 1);
  rest = rest.substr(0, rest.find(' '));
  auto key = parse_public_key(public_key_text.substr(0, space), rest);
  return key ? format_fingerprint(*key) : std::string("(unreadable key)");
}

// A key no test server presents: the client key's public half.
std::string other_key_text() {
  std::string line = test::read_file(test::TestSshd::client_key().string() + ".pub");
  line = line.substr(0, line.find('\n'));
  // The search starts after the first blank, so this finds the one before the comment. Cutting
  // there leaves the type and key, which is what follows the name in a known_hosts line.
  const auto second_space = line.find(' ', line.find(' ') + 1);
  return line.substr(0, second_space);
}

// An absent member and one that is not a string both give "(missing)", so a wrong answer fails a
// comparison instead of dereferencing null.
std::string text_of(const json::Value& v, const char* key) {
  const json::Value* m = v.find(key);
  return m != nullptr && m->if_string() != nullptr ? *m->if_string() : std::string("(missing)");
}

// Keeps the value's type, unlike text_of, so that false or 0 is compared as such and an absent
// member cannot pass for either.
json::Value member(const json::Value& v, const char* key) {
  const json::Value* m = v.find(key);
  return m != nullptr ? *m : json::Value("(missing)");
}

// Keeps the members' order, so comparing with a list fixes the order of the fields as well as
// their names.
std::vector<std::string> keys_of(const json::Value& v) {
  std::vector<std::string> out;
  for (const auto& e : v.as_object()) out.push_back(e.key);
  return out;
}

class HostTrust : public ::testing::Test {
 protected:
  // Without a fingerprint the call only inspects the key; with one it also records the key,
  // provided that the fingerprint matches.
  Result<json::Value> trust(const std::string& host, std::optional<std::string> fp = {}) {
    return env_.run(host_trust(env_.context(), env_.pool(), host, std::move(fp)));
  }
  HostEnv env_;
};

TEST_F(HostTrust, AnUnknownKeyIsShownThenRecordedWithTheConfirmedFingerprint) {
  VORN_START_SSHD(sshd, test::SshdOptions{});
  env_.save(HostEnv::host_for(*sshd, "web"));
  const std::string fp = fingerprint_of(sshd->host_public_key());

  auto shown = trust("web");
  ASSERT_TRUE(shown.ok()) << shown.error().message;
  EXPECT_EQ(keys_of(*shown), (std::vector<std::string>{"host", "presented_fingerprint", "algorithm",
                                                       "status", "trusted"}));
  EXPECT_EQ(text_of(*shown, "host"), "web");
  EXPECT_EQ(text_of(*shown, "presented_fingerprint"), fp);
  EXPECT_EQ(text_of(*shown, "algorithm"), "ssh-ed25519");
  EXPECT_EQ(text_of(*shown, "status"), "unknown");
  EXPECT_EQ(member(*shown, "trusted"), json::Value(false));
  EXPECT_EQ(env_.known_hosts(), "") << "nothing is written without a fingerprint";

  // Blanks and a line break around the fingerprint do not count.
  auto recorded = trust("web", " \t" + fp + "\n");
  ASSERT_TRUE(recorded.ok()) << recorded.error().message;
  EXPECT_EQ(keys_of(*recorded),
            (std::vector<std::string>{"host", "presented_fingerprint", "algorithm", "status",
                                      "trusted", "removed_old_entries", "trusted_fingerprint"}));
  // The status tells what was found before the write, so it is still "unknown" in the answer that
  // reports the key as trusted.
  EXPECT_EQ(text_of(*recorded, "status"), "unknown");
  EXPECT_EQ(member(*recorded, "trusted"), json::Value(true));
  EXPECT_EQ(member(*recorded, "removed_old_entries"), json::Value(std::uint64_t{0}));
  EXPECT_EQ(text_of(*recorded, "trusted_fingerprint"), fp);
  // The blank after the name keeps it from matching as the start of a longer name.
  EXPECT_EQ(test::count_of(env_.known_hosts(), sshd->known_hosts_name() + " "), 1u);

  auto known = trust("web");
  ASSERT_TRUE(known.ok());
  EXPECT_EQ(text_of(*known, "status"), "known");

  // Trusted again with its own fingerprint: the entry is replaced by one, and
  // the pooled connection is dropped.
  ASSERT_TRUE(env_.run(env_.pool().get("web")).ok());
  auto again = trust("web", fp);
  ASSERT_TRUE(again.ok()) << again.error().message;
  EXPECT_EQ(text_of(*again, "status"), "known");
  EXPECT_EQ(member(*again, "removed_old_entries"), json::Value(std::uint64_t{1}));
  EXPECT_EQ(test::count_of(env_.known_hosts(), sshd->known_hosts_name() + " "), 1u);
  EXPECT_TRUE(env_.pool().list().empty());
}

TEST_F(HostTrust, TheHostsOwnKnownHostsFilesAreReadNeverWritten) {
  VORN_START_SSHD(sshd, test::SshdOptions{});
  test::TempDir user;
  const std::string user_file = (user / "known_hosts").string();
  const std::string user_text = sshd->known_hosts_line() + "\n";
  test::write_file(user_file, user_text);
  Host h = HostEnv::host_for(*sshd, "web");
  h.known_hosts_files = {user_file};
  env_.save(h);

  auto recorded = trust("web", fingerprint_of(sshd->host_public_key()));
  ASSERT_TRUE(recorded.ok()) << recorded.error().message;
  // The status comes from the user's file, which already lists the key. The removal count is still
  // 0, as only the data home's file is cleaned, and the key is then recorded there as well.
  EXPECT_EQ(text_of(*recorded, "status"), "known");
  EXPECT_EQ(member(*recorded, "removed_old_entries"), json::Value(std::uint64_t{0}));
  EXPECT_EQ(test::read_file(user_file), user_text);
  EXPECT_EQ(test::count_of(env_.known_hosts(), sshd->known_hosts_name() + " "), 1u);
}

TEST_F(HostTrust, AChangedKeyNamesTheOldEntryAndIsReplaced) {
  VORN_START_SSHD(sshd, test::SshdOptions{});
  env_.save(HostEnv::host_for(*sshd, "web"));
  const std::string path = env_.home().known_hosts_path();
  test::write_file(path, "# old entries\n" + sshd->known_hosts_name() + " " + other_key_text() +
                             "\nelsewhere.example " + other_key_text() + "\n");
  const std::string fp = fingerprint_of(sshd->host_public_key());

  auto shown = trust("web");
  ASSERT_TRUE(shown.ok()) << shown.error().message;
  EXPECT_EQ(text_of(*shown, "status"), "changed (recorded key differs: " + path + ":2)");

  auto recorded = trust("web", fp);
  ASSERT_TRUE(recorded.ok()) << recorded.error().message;
  EXPECT_EQ(member(*recorded, "removed_old_entries"), json::Value(std::uint64_t{1}));
  const std::string after = env_.known_hosts();
  EXPECT_EQ(test::count_of(after, other_key_text()), 1u) << "only the other host's entry stays";
  EXPECT_EQ(test::count_of(after, "elsewhere.example"), 1u);
  EXPECT_EQ(text_of(*trust("web"), "status"), "known");
}

TEST_F(HostTrust, ARevokedKeyIsRefusedEvenWithItsFingerprint) {
  VORN_START_SSHD(sshd, test::SshdOptions{});
  env_.save(HostEnv::host_for(*sshd, "web"));
  const std::string path = env_.home().known_hosts_path();
  const std::string before = "@revoked " + sshd->known_hosts_line() + "\n";
  test::write_file(path, before);
  const std::string fp = fingerprint_of(sshd->host_public_key());
  const std::string status = "revoked (" + path + ":1)";

  auto shown = trust("web");
  ASSERT_TRUE(shown.ok()) << shown.error().message;
  EXPECT_EQ(text_of(*shown, "status"), status);

  // The fingerprint is the right one, so the refusal can come only from the revocation and not
  // from a mismatch.
  auto refused = trust("web", fp);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().code, ErrorCode::kHostKeyMismatch);
  EXPECT_EQ(refused.error().message, "web: key " + fp + " is revoked (" + status + ")");
  // Unlike a fingerprint that differs, a revoked key comes with no advice to verify it again.
  EXPECT_EQ(refused.error().hint, std::nullopt);
  EXPECT_EQ(env_.known_hosts(), before);
}

TEST_F(HostTrust, AFingerprintThatDiffersChangesNothing) {
  VORN_START_SSHD(sshd, test::SshdOptions{});
  env_.save(HostEnv::host_for(*sshd, "web"));
  const std::string fp = fingerprint_of(sshd->host_public_key());
  std::string lower = fp;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // The comparison is exact. Cutting 7 characters removes "SHA256:", and the "=" is the padding
  // that the printed digest leaves out.
  const std::string wrong[] = {
      lower,                             // letter case counts
      fp.substr(7),                      // so does the prefix
      fingerprint_of(other_key_text()),  // another key
      fp + "=",                          // a padded digest
  };
  for (const auto& given : wrong) {
    auto r = trust("web", given);
    ASSERT_FALSE(r.ok()) << given;
    EXPECT_EQ(r.error().code, ErrorCode::kHostKeyMismatch);
    EXPECT_EQ(r.error().message, "web now presents " + fp + ", not the confirmed " + given);
    EXPECT_EQ(r.error().hint,
              std::optional<std::string>("nothing was changed; verify the fingerprint again"));
  }
  // Checked once after the four attempts: none of them may have written an entry.
  EXPECT_EQ(env_.known_hosts(), "");
}

TEST_F(HostTrust, AHostKeyAliasIsTheNameLookedUpCleanedAndRecorded) {
  VORN_START_SSHD(sshd, test::SshdOptions{});
  Host h = HostEnv::host_for(*sshd, "web");
  h.host_key_alias = "webkey";
  env_.save(h);
  // The file holds the right key, but under the server's address. The alias replaces that name in
  // the lookup, so the key still counts as unknown.
  const std::string by_address = sshd->known_hosts_line() + "\n";
  test::write_file(env_.home().known_hosts_path(), by_address);
  // The known_hosts form of a name with a port: the alias takes the place of the address and the
  // port stays.
  const std::string alias_name = fmt::format("[webkey]:{}", sshd->port());

  auto shown = trust("web");
  ASSERT_TRUE(shown.ok()) << shown.error().message;
  EXPECT_EQ(text_of(*shown, "status"), "unknown") << "the address entry does not count";

  auto recorded = trust("web", fingerprint_of(sshd->host_public_key()));
  ASSERT_TRUE(recorded.ok()) << recorded.error().message;
  // Cleaning goes by the alias as well, so the address entry is not counted as an old one and
  // stays at the start of the file.
  EXPECT_EQ(member(*recorded, "removed_old_entries"), json::Value(std::uint64_t{0}));
  const std::string after = env_.known_hosts();
  EXPECT_TRUE(after.starts_with(by_address)) << after;
  EXPECT_EQ(test::count_of(after, alias_name + " "), 1u) << after;
  EXPECT_EQ(text_of(*trust("web"), "status"), "known");
}

TEST_F(HostTrust, AHostBehindAJumpHostIsInspectedThroughIt) {
  VORN_START_SSHD(bastion, test::SshdOptions{});
  test::SshdOptions inner_options;
  // A second loopback address keeps the inner server apart from the bastion by address and not
  // just by port.
  inner_options.address = "127.0.0.2";
  VORN_START_SSHD(inner, inner_options);
  env_.save(HostEnv::host_for(*bastion, "bastion"));
  Host h = HostEnv::host_for(*inner, "inner");
  h.jump = "bastion";
  env_.save(h);

  auto shown = trust("inner");
  ASSERT_TRUE(shown.ok()) << shown.error().message;
  EXPECT_EQ(text_of(*shown, "presented_fingerprint"), fingerprint_of(inner->host_public_key()));
  EXPECT_EQ(text_of(*shown, "status"), "unknown");
  // The key came through the jump host's pooled connection.
  auto rows = env_.pool().list();
  // A single row also shows that inspecting the inner host puts no connection of its own in the
  // pool.
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].alias, "bastion");

  Host ghost = HostEnv::host_for(*bastion, "ghost");
  // The jump host itself cannot be reached, so the failure must carry its name and not that of
  // "behind", the host that was asked for.
  ghost.port = 1;  // nothing listens there
  env_.save(ghost);
  Host behind = HostEnv::host_for(*inner, "behind");
  behind.jump = "ghost";
  env_.save(behind);
  auto failed = trust("behind");
  ASSERT_FALSE(failed.ok());
  EXPECT_TRUE(failed.error().message.starts_with("jump host 'ghost': ")) << failed.error().message;
}

TEST_F(HostTrust, AnUnknownAliasFailsBeforeAnythingIsContacted) {
  // The fingerprint is no real digest, but the alias fails to resolve before it could be compared,
  // so the error is about the alias.
  auto r = trust("nope", "SHA256:x");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().code, ErrorCode::kNotFound);
  EXPECT_EQ(r.error().message, "unknown host alias 'nope'");
}

}  // namespace
}  // namespace vorn
