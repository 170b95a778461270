#include "store/ssh_hosts.hpp"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "store_helpers.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace vorn {
namespace {

using Words = std::vector<std::string>;
using test::TempDir;
using test::write_file;

// Runs each test with HOME in a fresh folder holding an empty ~/.ssh.
class SshHosts : public ::testing::Test {
 protected:
  void SetUp() override { std::filesystem::create_directories(ssh_dir()); }

  std::string ssh_dir() const { return (home_ / ".ssh").string(); }
  std::string touch(const std::string& name) {
    const std::string p = ssh_dir() + "/" + name;
    write_file(p, "x");
    return p;
  }
  std::optional<Host> resolve(std::string_view target, std::string_view config = "") {
    auto r = ssh_config::resolve_host(target, config, ssh_dir());
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().message);
    return r.ok() ? *r : std::nullopt;
  }
  Host build(std::string_view config, std::string_view name = "web") {
    return ssh_config::host_from_block(name, ssh_config::parse_file(config, ssh_dir(), name, {}),
                                       std::nullopt, std::nullopt, "local");
  }

  TempDir home_;
  test::ScopedEnv home_env_{"HOME", home_.str().c_str()};
};

TEST_F(SshHosts, TargetsParseAndResolve) {
  struct Case {
    std::string target;
    std::string host;
    std::optional<std::string> user;
    std::optional<std::uint16_t> port;
  };
  const Case cases[] = {
      {"me@web", "web", "me", std::nullopt},
      {"web:2200", "web", std::nullopt, 2200},
      {"ssh://ssh://me@web:2222//", "web", "me", 2222},
      {"[fe80::1]:2222", "fe80::1", std::nullopt, 2222},
      {"[fe80::1]", "fe80::1", std::nullopt, std::nullopt},
      // Text after "]" that is not ":port" keeps the brackets, so it never resolves.
      {"[fe80::1]x", "[fe80::1]x", std::nullopt, std::nullopt},
      {"[fe80::1]:abc", "[fe80::1]:abc", std::nullopt, std::nullopt},
      {"[fe80::1]:", "[fe80::1]:", std::nullopt, std::nullopt},
      {"fe80::1", "fe80::1", std::nullopt, std::nullopt},
      {"web:abc", "web:abc", std::nullopt, std::nullopt},
      {"web:+22", "web", std::nullopt, 22},
      {"web:65536", "web:65536", std::nullopt, std::nullopt},
      {"web:", "web:", std::nullopt, std::nullopt},
      {"@web", "@web", std::nullopt, std::nullopt},
      {"a@b@c", "c", "a@b", std::nullopt},
      {"a@b@[::1]:22", "::1", "a@b", 22},
      {"  me@web  ", "web", "me", std::nullopt},
  };
  for (const Case& c : cases) {
    const SshTarget t = ssh_config::parse_target(c.target);
    EXPECT_EQ(t.host, c.host) << c.target;
    EXPECT_EQ(t.user, c.user) << c.target;
    EXPECT_EQ(t.port, c.port) << c.target;
  }

  EXPECT_FALSE(resolve("web").has_value());
  EXPECT_FALSE(resolve("").has_value());
  const auto me = resolve("me@web");
  ASSERT_TRUE(me.has_value());
  EXPECT_EQ(me->alias, "me@web");
  EXPECT_EQ(me->host, "web");
  EXPECT_EQ(me->user, "me");
  EXPECT_EQ(me->port, 22);
  EXPECT_TRUE(me->unsaved);
  const auto url = resolve("ssh://me@web:2222/");
  ASSERT_TRUE(url.has_value());
  EXPECT_EQ(url->alias, "ssh://me@web:2222/");
  EXPECT_EQ(url->port, 2222);
  EXPECT_TRUE(resolve("10.0.0.5").has_value());
  EXPECT_TRUE(resolve("fe80::1").has_value());
  EXPECT_FALSE(resolve("fe80::1%eth0").has_value());
  EXPECT_FALSE(resolve("web:abc").has_value());
  for (const char* bracketed : {"[::1]x", "me@[::1]x", "[::1]:x", "[::1]:22x"}) {
    auto r = ssh_config::resolve_host(bracketed, "", ssh_dir());
    ASSERT_FALSE(r.ok()) << bracketed;
    EXPECT_TRUE(r.error().message.starts_with("invalid host name '[::1]")) << r.error().message;
  }
  const auto two_at = resolve("a@b@10.0.0.5");
  ASSERT_TRUE(two_at.has_value());
  EXPECT_EQ(two_at->user, "a@b");
  EXPECT_EQ(two_at->host, "10.0.0.5");
}

TEST_F(SshHosts, DeclaredNamesTakeTheirOptions) {
  const std::string config =
      "Host db\n  HostName 10.1.2.3\n  User admin\n  Port 2200\n"
      "Host app\n  HostName %h.internal\n";
  auto db = resolve("db", config);
  ASSERT_TRUE(db.has_value());
  EXPECT_EQ(db->host, "10.1.2.3");
  EXPECT_EQ(db->user, "admin");
  EXPECT_EQ(db->port, 2200);
  EXPECT_EQ(resolve("admin2@db", config)->user, "admin2");
  EXPECT_EQ(resolve("DB", config)->host, "10.1.2.3");
  EXPECT_EQ(resolve("app", config)->host, "app.internal");
}

// Names typed by an agent or a user reach a ProxyCommand through %h/%r/%n.
TEST_F(SshHosts, UnsafeTargetNamesAreRefused) {
  const Words bad_hosts = {"-oProxyCommand=x",
                           "web;id",
                           "a b",
                           "a\tb",
                           "w$(id)",
                           "w`id`",
                           "w|x",
                           "w&",
                           "w>f",
                           "w<f",
                           "w'",
                           "w\"",
                           "w\\",
                           "w*",
                           "w?",
                           "w[1]",
                           "w{a}",
                           "~w",
                           "w!",
                           "w#",
                           std::string("w\x01"),
                           "w\x7f",
                           "w\xC2\x80",
                           "w\xC2\x9Bx",
                           "w\xC2\xA0x"};
  for (const auto& h : bad_hosts) {
    for (const std::string& target : {h, "me@" + h, h + ":22"}) {
      auto r = ssh_config::resolve_host(target, "", ssh_dir());
      ASSERT_FALSE(r.ok()) << target;
      EXPECT_EQ(r.error().code, ErrorCode::kUsage) << target;
      EXPECT_TRUE(r.error().message.starts_with("invalid host name '")) << r.error().message;
      EXPECT_TRUE(r.error().hint.has_value());
    }
  }
  for (const std::string user : {"-l", "a;b", "a b", "$USER", "x`y`", "r\\"}) {
    auto r = ssh_config::resolve_host(user + "@web", "Host web\n", ssh_dir());
    ASSERT_FALSE(r.ok()) << user;
    EXPECT_EQ(r.error().message, fmt::format("invalid user name '{}' in target", user));
  }
  auto ctl = ssh_config::resolve_host("a\nb@web", "", ssh_dir());
  ASSERT_FALSE(ctl.ok());
  EXPECT_EQ(ctl.error().message, "invalid user name 'a?b' in target");
  auto c1 = ssh_config::resolve_host("a\xC2\x9B" "b@web", "", ssh_dir());
  ASSERT_FALSE(c1.ok());
  EXPECT_EQ(c1.error().message, "invalid user name 'a?b' in target");
  // Not even a declared name may hold a control character, C0 or C1.
  for (const std::string& declared : {std::string("w\x01x"), std::string("w\xC2\x9Bx")}) {
    const std::string config = fmt::format("Host \"{}\"\n  HostName 10.0.0.5\n", declared);
    auto r = ssh_config::resolve_host(declared, config, ssh_dir());
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message, "invalid host name 'w?x' in target");
  }
  // A name the user declared is the user's own; ordinary names pass.
  EXPECT_TRUE(resolve("web#1", "Host web#1\n").has_value());
  // Declared or not, several words or a leading dash never name a host.
  for (const std::string declared : {"-oProxyCommand=x", "a b"}) {
    const std::string config = fmt::format("Host \"{}\"\n  HostName 10.0.0.5\n", declared);
    auto r = ssh_config::resolve_host(declared, config, ssh_dir());
    ASSERT_FALSE(r.ok()) << declared;
    EXPECT_EQ(r.error().message, fmt::format("invalid host name '{}' in target", declared));
  }
  for (const char* ok : {"me@web-1.example.com", "deploy_user@10.0.0.5:2222", "[::1]:22",
                         "u.name@host_x", "ci+bot@web", "user%x@web"}) {
    EXPECT_TRUE(resolve(ok).has_value()) << ok;
  }
}

TEST_F(SshHosts, OptionsMapOntoTheRecord) {
  const std::string key = touch("id_ed25519");
  const std::string cert = touch("id_ed25519-cert.pub");
  Host h = build(
      "Host web\n"
      "  IdentityFile ~/.ssh/missing\n"
      "  IdentityFile ~/.ssh/id_ed25519\n"
      "  IdentityFile %d/.ssh/id_ed25519\n"
      "  CertificateFile ~/.ssh/id_ed25519-cert.pub\n"
      "  CertificateFile ~/.ssh/%n-cert\n"
      "  ProxyJump ssh://me@jump:2222/, other ,,\n"
      "  HostKeyAlias alias.example\n"
      "  Ciphers +aes128-cbc\n"
      "  MACs hmac-sha2-256\n"
      "  UserKnownHostsFile ~/.ssh/known_hosts ~/.ssh/work_hosts /dev/null\n"
      "  ServerAliveInterval 30\n"
      "  LocalForward 8080 localhost:80\n"
      "  CanonicalizeHostname no\n");
  EXPECT_EQ(h.key, key);
  EXPECT_TRUE(h.identity_files.empty());
  EXPECT_EQ(h.identities_only, false);
  EXPECT_EQ(h.certificate, cert);
  EXPECT_EQ(h.jump, "me@jump:2222,other");
  EXPECT_EQ(h.host_key_alias, "alias.example");
  EXPECT_EQ(h.algorithms, (std::map<std::string, std::string>{{"ciphers", "+aes128-cbc"},
                                                              {"macs", "hmac-sha2-256"}}));
  EXPECT_EQ(h.known_hosts_files, Words{ssh_dir() + "/work_hosts"});
  EXPECT_EQ(h.user, "local");
  EXPECT_EQ(h.config_errors, Words{"CertificateFile: multiple certificates are not implemented"});
  EXPECT_EQ(
      h.config_warnings,
      (Words{"UserKnownHostsFile none or /dev/null: vorn still verifies and persists its own "
             "host keys",
             fmt::format("certificatefile: configured file is unavailable, skipped: {}/web-cert",
                         ssh_dir()),
             fmt::format("identityfile: configured file is unavailable, skipped: {}/missing",
                         ssh_dir()),
             "localforward: not implemented; OpenSSH setting is not applied",
             "serveraliveinterval: use vorn config/command options; OpenSSH setting is not "
             "applied"}));
}

TEST_F(SshHosts, ValueChecksGiveErrorsAndWarnings) {
  struct Case {
    std::string lines;
    Words errors;
    Words warnings;
    std::function<void(const Host&)> check;
  };
  const Case cases[] = {
      {"StrictHostKeyChecking accept-new",
       {},
       {},
       [](const Host& h) { EXPECT_EQ(h.host_key_policy, "tofu"); }},
      {"StrictHostKeyChecking yes",
       {},
       {},
       [](const Host& h) { EXPECT_EQ(h.host_key_policy, "strict"); }},
      {"StrictHostKeyChecking No",
       {},
       {"StrictHostKeyChecking No: mapped to tofu; vorn never bypasses changed keys"},
       [](const Host& h) { EXPECT_EQ(h.host_key_policy, "tofu"); }},
      {"StrictHostKeyChecking ask",
       {},
       {"StrictHostKeyChecking ask: mapped to strict; vorn never bypasses changed keys"},
       [](const Host& h) { EXPECT_EQ(h.host_key_policy, "strict"); }},
      {"StrictHostKeyChecking maybe",
       {"StrictHostKeyChecking: invalid value"},
       {},
       [](const Host& h) { EXPECT_FALSE(h.host_key_policy.has_value()); }},
      {"Port 0", {"Port: expected 1..65535"}, {}, [](const Host& h) { EXPECT_EQ(h.port, 0); }},
      {"Port 70000", {"Port: expected 1..65535"}, {}, [](const Host& h) { EXPECT_EQ(h.port, 22); }},
      {"Port =22", {"Port: expected 1..65535"}, {}, [](const Host& h) { EXPECT_EQ(h.port, 22); }},
      {"Port +2222", {}, {}, [](const Host& h) { EXPECT_EQ(h.port, 2222); }},
      {"Compression maybe",
       {"compression: expected yes or no"},
       {},
       [](const Host& h) { EXPECT_EQ(h.compression, false); }},
      {"Compression YES", {}, {}, [](const Host& h) { EXPECT_EQ(h.compression, true); }},
      {"IdentitiesOnly yes",
       {},
       {},
       [](const Host& h) {
         EXPECT_EQ(h.identities_only, true);
         EXPECT_FALSE(h.key.has_value());
       }},
      {"IdentitiesOnly no",
       {},
       {},
       [](const Host& h) { EXPECT_FALSE(h.identities_only.has_value()); }},
      {"IdentitiesOnly perhaps", {"identitiesonly: expected yes or no"}, {}, nullptr},
      {"ProxyJump none", {}, {}, [](const Host& h) { EXPECT_FALSE(h.jump.has_value()); }},
      {"ProxyCommand NONE",
       {},
       {},
       [](const Host& h) { EXPECT_FALSE(h.proxy_command.has_value()); }},
      {"ProxyCommand nc %h %p",
       {},
       {},
       [](const Host& h) { EXPECT_EQ(h.proxy_command, "nc %h %p"); }},
      {"CanonicalizeHostname yes", {"canonicalizehostname: not implemented"}, {}, nullptr},
      {"KnownHostsCommand /bin/x", {"knownhostscommand: not implemented"}, {}, nullptr},
      {"PubkeyAcceptedAlgorithms +ssh-rsa",
       {},
       {"pubkeyacceptedalgorithms: not applied; vorn picks the RSA signature the server "
        "advertises (server-sig-algs)"},
       nullptr},
      {"UserKnownHostsFile none",
       {},
       {"UserKnownHostsFile none or /dev/null: vorn still verifies and persists its own host keys"},
       [](const Host& h) { EXPECT_TRUE(h.known_hosts_files.empty()); }},
      {"HostName %h.internal", {}, {}, [](const Host& h) { EXPECT_EQ(h.host, "web.internal"); }},
  };
  for (const Case& c : cases) {
    const Host h = build("Host web\n  " + c.lines + "\n");
    EXPECT_EQ(h.config_errors, c.errors) << c.lines;
    EXPECT_EQ(h.config_warnings, c.warnings) << c.lines;
    if (c.check) c.check(h);
  }
}

TEST_F(SshHosts, MatchExecIsAConfigurationErrorAndOtherBlocksStillApply) {
  const Host h = build("Host web\n  User deploy\nMatch exec \"true\"\n  Port 1\n");
  EXPECT_EQ(h.config_errors, Words{"Match exec"});
  EXPECT_EQ(h.user, "deploy");
  EXPECT_EQ(h.port, 22);
}

TEST_F(SshHosts, ImportTakesConcreteValidAliases) {
  const auto hosts = ssh_config::import_hosts(
      "Host web\n  User deploy\nHost *.corp\nHost x/y\nHost db\n", ssh_dir(), "me");
  ASSERT_EQ(hosts.size(), 2u);
  EXPECT_EQ(hosts[0].alias, "web");
  EXPECT_EQ(hosts[0].user, "deploy");
  EXPECT_EQ(hosts[0].tags, Words{"imported"});
  EXPECT_FALSE(hosts[0].unsaved);
  EXPECT_EQ(hosts[1].alias, "db");
  EXPECT_EQ(hosts[1].user, "me");
}

TEST_F(SshHosts, LookupReadsTheUsersConfiguration) {
  write_file(ssh_dir() + "/config", "Include conf.d/*\n");
  std::filesystem::create_directories(ssh_dir() + "/conf.d");
  write_file(ssh_dir() + "/conf.d/db", "Host db\n  HostName 10.9.9.9\n");
  test::ScopedEnv config("VORN_SSH_CONFIG", nullptr);
  auto r = ssh_config::lookup_alias("db");
  ASSERT_TRUE(r.ok() && r->has_value());
  EXPECT_EQ((*r)->host, "10.9.9.9");
  // VORN_SSH_CONFIG names another file; includes stay relative to ~/.ssh.
  const std::string other = home_.str() + "/elsewhere.conf";
  write_file(other, "Host app\n  Include conf.d/*\n");
  setenv("VORN_SSH_CONFIG", other.c_str(), 1);
  r = ssh_config::lookup_alias("db");
  ASSERT_TRUE(r.ok() && r->has_value());
  EXPECT_EQ((*r)->host, "10.9.9.9");
  setenv("VORN_SSH_CONFIG", (home_.str() + "/absent").c_str(), 1);
  r = ssh_config::lookup_alias("me@web");
  ASSERT_TRUE(r.ok() && r->has_value());
  EXPECT_FALSE(ssh_config::lookup_alias("db")->has_value());
}

// Where our reading follows OpenSSH's, `ssh -G` must resolve the same fixture alike.
TEST_F(SshHosts, ResolutionAgreesWithOpenSsh) {
  const std::string config = ssh_dir() + "/config";
  write_file(config,
             "Include conf.d/*.conf\n"
             "Host *.corp !bad.corp\n"
             "  User corpuser\n"
             "  Port 2200\n"
             "Host web api\n"
             "  HostName %h.internal\n"
             "  IdentityFile ~/.ssh/web_key\n"
             "  ProxyJump bastion\n"
             "Match host *.internal\n"
             "  User internal\n"
             "Match originalhost api\n"
             "  Port 8022\n"
             "Match !originalhost db user fallback\n"
             "  SendEnv X\n"
             "Host *\n"
             "  User fallback\n"
             "  IdentityFile \"~/.ssh/common key\"\n");
  std::filesystem::create_directories(ssh_dir() + "/conf.d");
  write_file(ssh_dir() + "/conf.d/extra.conf", "Host db\n  HostName 10.0.0.5\n  Port=5432\n");
  const std::string text = test::read_file(config);
  for (const char* name : {"web", "api", "db", "a.corp", "bad.corp", "other"}) {
    auto g = test::ssh_dash_g(config, name, home_.str());
    ASSERT_TRUE(g.has_value()) << name;
    test::SshOptions& theirs = *g;
    const ParsedConfig parsed = ssh_config::parse_file(text, ssh_dir(), name, std::nullopt);
    const Host ours = ssh_config::host_from_block(name, parsed, std::nullopt, std::nullopt, "x");
    EXPECT_EQ(Words{ours.host}, theirs["hostname"]) << name;
    EXPECT_EQ(Words{ours.user}, theirs["user"]) << name;
    EXPECT_EQ(Words{std::to_string(ours.port)}, theirs["port"]) << name;
    EXPECT_EQ(parsed.values("identityfile"), theirs["identityfile"]) << name;
    EXPECT_EQ(parsed.values("proxyjump"), theirs["proxyjump"]) << name;
  }
}

}  // namespace
}  // namespace vorn
