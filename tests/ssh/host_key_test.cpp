// The host-key check of real connections, and fetching a key for `host trust`.

#include <filesystem>

#include <gtest/gtest.h>

#include "engine/ssh/connect.hpp"
#include "engine/ssh/host_key_fetch.hpp"
#include "engine/ssh/pool.hpp"
#include "harness/fake_peer.hpp"
#include "harness/known_hosts_fixture.hpp"
#include "env/ssh_env.hpp"

namespace vorn::test {
namespace {

// Connects to real sshd instances and fake peers, then checks both the result and what is left in
// known_hosts. The connection tests go through connect_once, which turns success or refusal into a
// plain Outcome; the fetch tests call fetch_host_key directly, which must report a key without
// recording it. Where a test needs a known_hosts state, it sets it up before connecting, because
// the check depends on it.
std::string fingerprint_of(const std::string& key_text) {
  auto sp = key_text.find(' ');
  // The text must be a type, a blank and a key that parses, since the result is dereferenced here.
  return format_fingerprint(*parse_public_key(key_text.substr(0, sp), key_text.substr(sp + 1)));
}

// error has meaning only when ok is false; outcome and notice are filled only after a successful
// connect.
struct Outcome {
  bool ok = false;
  Error error;
  std::optional<HostKeyOutcome> outcome;
  std::optional<std::string> notice;
};

Outcome connect_once(SshEnv& env, const Host& host) {
  return env.run([&]() -> asio::awaitable<Outcome> {
    auto c = co_await connect_host(env.context(), host, nullptr);
    Outcome o;
    // ASSERT_* cannot be used inside a coroutine, as it expands to a plain return, so the error is
    // carried out as a value for the caller to check.
    if (!c.ok()) {
      o.error = c.error();
      co_return o;
    }
    o.ok = true;
    o.outcome = (*c)->host_key_outcome;
    o.notice = format_new_host_key_notice(**c);
    // The notice may be given only once per connection. If a second call still yields one, this
    // marker replaces the text and a comparison with the expected notice fails.
    if (format_new_host_key_notice(**c)) o.notice = "given twice";
    co_return o;
  }());
}

TEST(HostKeyCheck, OutcomesUnderTofuAndStrict) {
  SshdOptions options;
  // The server holds two host keys, but the rows count on the Ed25519 one being presented: the
  // recorded lines and fingerprints are built from it.
  options.host_key_types = {"ed25519", "rsa"};
  VORN_START_SSHD(sshd, options);
  const std::string name = sshd->known_hosts_name();
  const std::string presented = sshd->host_public_key("ed25519");
  const std::string fp = fingerprint_of(presented);
  // Same type as the presented key, so the "changed" row differs from the "known" row in the key
  // alone.
  const std::string other_ed = fresh_public_key("ed25519");
  // A set host_policy overrides config_policy. Only the exact word "strict" is strict, so "Strict"
  // behaves like tofu and accepts the new key. An empty kind on a row that connects means the key
  // was already recorded and there is nothing to report.
  struct Case {
    const char* what;
    std::string known_hosts;
    std::optional<std::string> host_policy;
    std::string config_policy;
    bool ok;
    std::optional<HostKeyOutcome::Kind> kind;
    std::string message_start;
  } cases[] = {
      {"known", name + " " + presented + "\n", std::nullopt, "tofu", true, std::nullopt, ""},
      {"unknown under tofu", "", std::nullopt, "tofu", true, HostKeyOutcome::Kind::kNewKey, ""},
      {"unknown, host strict wins", "", "strict", "tofu", false,
       HostKeyOutcome::Kind::kUnknownStrict, "unknown host key " + fp + " for "},
      {"unknown, settings strict", "", std::nullopt, "strict", false,
       HostKeyOutcome::Kind::kUnknownStrict, "unknown host key "},
      {"policy compared exactly", "", "Strict", "tofu", true, HostKeyOutcome::Kind::kNewKey, ""},
      {"changed under tofu", name + " " + other_ed + "\n", std::nullopt, "tofu", false,
       HostKeyOutcome::Kind::kChanged, "HOST KEY CHANGED for "},
      {"revoked", "@revoked " + name + " " + presented + "\n", std::nullopt, "tofu", false,
       HostKeyOutcome::Kind::kRevoked, "host key " + fp + " of "},
  };
  for (const auto& c : cases) {
    // A fresh environment for each row, or a key recorded under tofu would be known to the next
    // row.
    SshEnv env;
    write_file(env.dir() / "known_hosts", c.known_hosts);
    env.context().config.host_key_policy = c.config_policy;
    Host h = SshEnv::host_for(*sshd);
    h.host_key_policy = c.host_policy;
    Outcome o = connect_once(env, h);
    EXPECT_EQ(o.ok, c.ok) << c.what << ": " << o.error.message;
    if (c.ok) {
      EXPECT_EQ(o.outcome.has_value(), c.kind.has_value()) << c.what;
      if (o.outcome && c.kind) {
        EXPECT_EQ(o.outcome->kind, *c.kind) << c.what;
      }
    } else {
      EXPECT_EQ(o.error.code, ErrorCode::kHostKeyMismatch) << c.what;
      // rfind with position 0 tests for a prefix; the rest of the message is left open.
      EXPECT_EQ(o.error.message.rfind(c.message_start, 0), 0u) << c.what << ": " << o.error.message;
    }
    bool appended = env.known_hosts_text().find(name + " " + presented) != std::string::npos;
    bool recorded_before = c.known_hosts.find(name + " " + presented) != std::string::npos;
    // The presented key is in the file afterwards exactly if it was there before or was accepted
    // as new. In the revoked row the seeded line already contains the name and key, so both sides
    // are true although the connect fails; in the strict rows the file stays empty and both are
    // false.
    EXPECT_EQ(appended, recorded_before || (c.ok && c.kind == HostKeyOutcome::Kind::kNewKey))
        << c.what;
  }
}

TEST(HostKeyCheck, AnotherKeyTypeRecordedIsAChangeNotANewKey) {
  // The host was recorded with its RSA key only; a server that presents an
  // Ed25519 key (as a man in the middle with another key type would) is refused.
  VORN_START_SSHD(sshd, SshdOptions{});
  SshEnv env;
  std::string rsa = fresh_public_key("rsa");
  write_file(env.dir() / "known_hosts", sshd->known_hosts_name() + " " + rsa + "\n");
  Outcome o = connect_once(env, SshEnv::host_for(*sshd));
  ASSERT_FALSE(o.ok);
  EXPECT_EQ(o.error.code, ErrorCode::kHostKeyMismatch);
  EXPECT_EQ(o.error.message.rfind("HOST KEY CHANGED for 127.0.0.1:", 0), 0u) << o.error.message;
  // A refusal leaves the file byte for byte as it was: the presented key is not added and the
  // recorded one is not dropped.
  EXPECT_EQ(env.known_hosts_text(), sshd->known_hosts_name() + " " + rsa + "\n");
}

TEST(HostKeyCheck, AliasNamesTheEntryAndUnwritableFileStillConnects) {
  VORN_START_SSHD(sshd, SshdOptions{});
  SshEnv env;
  Host h = SshEnv::host_for(*sshd, "web");
  h.host_key_alias = "web-alias";
  Outcome o = connect_once(env, h);
  ASSERT_TRUE(o.ok) << o.error.message;
  // The entry is filed under the alias instead of the address, in the bracketed form used for
  // ports other than 22.
  std::string line = "[web-alias]:" + std::to_string(sshd->port()) + " " + sshd->host_public_key();
  EXPECT_EQ(env.known_hosts_text(), line + "\n");
  // The notice names the host by its own alias, web, not by the host_key_alias the file uses.
  EXPECT_EQ(o.notice, "new host key for web trusted on first use: " +
                          fingerprint_of(sshd->host_public_key()));

  // A known_hosts that cannot be written (a folder stands at its name, which
  // stops root as well): the key is accepted for this connection only.
  SshEnv ro;
  std::filesystem::create_directory(ro.dir() / "known_hosts");
  Outcome unsaved = connect_once(ro, SshEnv::host_for(*sshd));
  ASSERT_TRUE(unsaved.ok) << unsaved.error.message;
  ASSERT_TRUE(unsaved.outcome.has_value());
  // Failing to save does not fail the connect; it shows only in this flag and in the wording of
  // the notice.
  EXPECT_FALSE(unsaved.outcome->saved);
  EXPECT_EQ(unsaved.notice,
            "new host key for t1 accepted for this connection but NOT saved (known_hosts not "
            "writable): " +
                fingerprint_of(sshd->host_public_key()));
}

TEST(HostKeyCheck, KeyTrustedOnFirstUseStaysAfterFailedLogin) {
  VORN_START_SSHD(sshd, SshdOptions{});
  SshEnv env;
  Host h = SshEnv::host_for(*sshd);
  h.key = TestSshd::unauthorized_key().string();
  Outcome o = connect_once(env, h);
  ASSERT_FALSE(o.ok);
  // An authentication error means the host key check had already passed. SSH verifies the server
  // before the user logs in, so the key is recorded even though the login is refused.
  EXPECT_EQ(o.error.code, ErrorCode::kAuth);
  EXPECT_NE(env.known_hosts_text().find(sshd->host_public_key()), std::string::npos);
}

TEST(HostKeyFetch, ReturnsThePresentedKeyAndWritesNothing) {
  VORN_START_SSHD(sshd, SshdOptions{});
  SshEnv env;
  write_file(env.dir() / "known_hosts", "");
  Host h = SshEnv::host_for(*sshd);
  // The first argument is the connection through a jump host; null means there is none.
  auto key = env.run(fetch_host_key(nullptr, env.context(), h));
  ASSERT_TRUE(key.ok()) << key.error().message;
  EXPECT_EQ(public_key_text(*key), sshd->host_public_key());
  EXPECT_EQ(env.known_hosts_text(), "");
  // The key is obtained during the key exchange, so no login may show up in the server's log.
  EXPECT_EQ(sshd->log().find("Accepted publickey"), std::string::npos);
}

TEST(HostKeyFetch, FailuresKeepTheirOwnWording) {
  SshEnv env;
  env.context().config.connect_timeout_secs = 0;  // counts as 1 s
  FakePeer silent(FakePeer::Kind::kSilent, "", "127.0.0.2");
  FakePeer refused(FakePeer::Kind::kRefused, "", "127.0.0.2");
  // One Host is reused and changed step by step, so each later case still carries the settings of
  // the earlier ones.
  Host h;
  h.alias = "x";
  h.user = "u";
  h.host = "127.0.0.2";
  h.port = silent.port();
  auto r = env.run(fetch_host_key(nullptr, env.context(), h));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), Error(ErrorCode::kConnect, "127.0.0.2:" + std::to_string(silent.port()) +
                                                      " did not present a host key"));
  h.port = refused.port();
  r = env.run(fetch_host_key(nullptr, env.context(), h));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message.rfind("tcp connect to 127.0.0.2:", 0), 0u);
  // The port still belongs to the refusing peer, yet the error is about the command: a
  // ProxyCommand takes the place of the TCP connect. %h becomes the host, 127.0.0.2.
  h.proxy_command = "vorn-no-such-proxy %h";
  r = env.run(fetch_host_key(nullptr, env.context(), h));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), Error(ErrorCode::kConnect,
                             "cannot start ProxyCommand `vorn-no-such-proxy 127.0.0.2`: program "
                             "not found",
                             "fix the ProxyCommand (program on PATH?)"));
  // The ProxyCommand that cannot start is still set, so getting a usage error shows that the
  // algorithm options are checked before it is run.
  h.algorithms = {{"bogus", "x"}};
  r = env.run(fetch_host_key(nullptr, env.context(), h));
  EXPECT_EQ(r.error(), Error(ErrorCode::kUsage, "unsupported algorithm option: bogus"));
}

}  // namespace
}  // namespace vorn::test

namespace vorn::test {
namespace {

TEST(HostKeyFetch, ThroughAJumpHostTheChannelWinsOverTheProxyCommand) {
  // OpenSSH and dropbear as the jump host.
  for (SshdBinary binary : kOpenSshAndDropbear) {
    SshdOptions j;
    j.binary = binary;
    VORN_START_SSHD(jump, j);
    SshdOptions t;
    t.address = "127.0.0.2";
    VORN_START_SSHD(target, t);
    SshEnv env;
    Host h = SshEnv::host_for(*target, "T");
    h.jump = "J";
    // This program cannot start, so the fetch can succeed only by using the channel through J.
    h.proxy_command = "vorn-no-such-proxy";
    // h.jump holds just an alias, so J has to be saved before the pool is asked to connect through
    // it.
    env.save_hosts({SshEnv::host_for(*jump, "J"), h});
    Pool pool(env.context_ptr());
    auto via = env.run(pool.connect_via_jump(h));
    ASSERT_TRUE(via.ok()) << sshd_name(binary) << ": " << via.error().message;
    // A null connection would make the fetch below go without the jump host, so success alone is
    // not enough.
    ASSERT_TRUE(*via);
    auto key = env.run(fetch_host_key(*via, env.context(), h));
    ASSERT_TRUE(key.ok()) << sshd_name(binary) << ": " << key.error().message;
    EXPECT_EQ(public_key_text(*key), target->host_public_key()) << sshd_name(binary);
    // Only the jump host's own connection recorded a key.
    EXPECT_EQ(env.known_hosts_text().find(target->host_public_key()), std::string::npos)
        << sshd_name(binary);
    EXPECT_NE(env.known_hosts_text().find(jump->host_public_key()), std::string::npos)
        << sshd_name(binary);
  }
}

}  // namespace
}  // namespace vorn::test
