/*
 * Tests how a host is probed and connected. The parser of the probe's output is checked alone on
 * fixed texts. The other tests mostly log in to an sshd started on this machine and compare the
 * answer with what local commands print, with the saved hosts.toml and with the pool. Each test
 * has its own data home and pool, and within a test connections and recorded host keys carry over
 * from one call to the next, so the order of the calls matters.
 */
#include "engine/hosts/host_test.hpp"

#include <filesystem>

#include <gtest/gtest.h>

#include "engine/host_env.hpp"
#include "harness/process_run.hpp"
#include "support/temp_dir.hpp"

namespace vorn {
namespace {

using test::HostEnv;
using Opt = std::optional<std::string>;

// Cuts line breaks at the end only, so the result can be compared with a fact taken from a single
// output line.
std::string trimmed_output(const std::vector<std::string>& argv) {
  std::string out = test::run_program(argv).out;
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

TEST(ProbeFacts, LinesByPositionAndTheLocaleLines) {
  struct Case {
    const char* what;
    std::string output;
    Facts want;
  };
  Facts ubuntu;
  // The system name is lower-cased from "Linux"; the other positional lines are taken as they
  // stand.
  ubuntu.os = "linux";
  ubuntu.kernel = "5.15.0-91-generic";
  ubuntu.arch = "x86_64";
  ubuntu.hostname = "web1";
  ubuntu.os_pretty = "Ubuntu 22.04.4 LTS";
  ubuntu.charmap = "UTF-8";
  ubuntu.utf8_locale = "C.utf8";
  Facts three;
  three.os = "linux";
  three.kernel = "6.1.0";
  three.arch = "aarch64";
  // A missing line and an empty one differ: "three" leaves the host name unset, while here it is
  // set to an empty string.
  Facts blank_locale = three;
  blank_locale.hostname = "";
  Facts padded = ubuntu;
  padded.charmap = "ISO-8859-1";
  // A locale line with nothing but blanks after its prefix leaves the value unset, unlike an empty
  // positional line.
  padded.utf8_locale = std::nullopt;
  const std::string lf =
      "Linux\n5.15.0-91-generic\nx86_64\nweb1\nUbuntu 22.04.4 LTS\nCHARMAP=UTF-8\nUTF8LOC=C.utf8\n";
  // The same text with CR LF must give equal facts; a carriage return left behind would turn
  // "x86_64" into another value.
  std::string crlf;
  for (char c : lf) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
  const Case cases[] = {
      {"LF", lf, ubuntu},
      {"CR LF", crlf, ubuntu},
      {"no final line feed", lf.substr(0, lf.size() - 1), ubuntu},
      {"locale lines between the positional ones",
       "CHARMAP=UTF-8\nLinux\n5.15.0-91-generic\nUTF8LOC=C.utf8\nx86_64\nweb1\nUbuntu 22.04.4 "
       "LTS\n",
       ubuntu},
      {"three lines before the locale lines", "Linux\n6.1.0\naarch64\nCHARMAP=\nUTF8LOC=\n", three},
      {"an empty line in its place is an empty value",
       "Linux\n6.1.0\naarch64\n\nCHARMAP=  \t\nUTF8LOC=\n", blank_locale},
      {"blanks around locale values, the first CHARMAP line decides",
       "Linux\n5.15.0-91-generic\nx86_64\nweb1\nUbuntu 22.04.4 LTS\nCHARMAP=  ISO-8859-1 "
       "\r\nCHARMAP=UTF-8\nUTF8LOC=\n",
       padded},
      {"nothing", "", Facts{}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_probe_facts(c.output), c.want) << c.what;

  // An empty value ends the search: a later line with the prefix is not read.
  EXPECT_EQ(facts_line_value("CHARMAP=\nCHARMAP=UTF-8\n", "CHARMAP="), std::nullopt);
  // A line shorter than the prefix is a positional line, not a locale line.
  EXPECT_EQ(parse_probe_facts("CHARMAP\n").os, Opt("charmap"));
}

class HostTestOnSshd : public ::testing::Test {
 protected:
  HostEnv env_;
};

TEST_F(HostTestOnSshd, ProbesAndStoresTheFactsOfASavedHost) {
  VORN_START_SSHD(sshd, test::SshdOptions{});
  env_.save(HostEnv::host_for(*sshd, "web"));

  auto first = env_.run(host_test(env_.context(), env_.pool(), "web"));
  ASSERT_TRUE(first.ok()) << first.error().message;
  EXPECT_EQ(first->host, "web");
  EXPECT_TRUE(first->ok);
  EXPECT_EQ(first->auth, "publickey");
  const Facts& f = first->facts;
  EXPECT_EQ(f.os, Opt("linux"));
  // The server runs on this machine, so the same commands run locally give the values to expect.
  EXPECT_EQ(f.kernel, Opt(trimmed_output({"uname", "-r"})));
  EXPECT_EQ(f.arch, Opt(trimmed_output({"uname", "-m"})));
  EXPECT_EQ(f.hostname, Opt(trimmed_output({"hostname"})));
  // Takes all that follows the first "=" and drops the quotes: PRETTY_NAME="Ubuntu 22.04.4 LTS"
  // becomes Ubuntu 22.04.4 LTS.
  std::string pretty = trimmed_output(
      {"sh", "-c", "grep '^PRETTY_NAME=' /etc/os-release | cut -d= -f2- | tr -d '\"'"});
  EXPECT_EQ(f.os_pretty, Opt(pretty));
  EXPECT_TRUE(f.charmap.has_value());
  const std::string utf8 =
      trimmed_output({"sh", "-c", "locale -a 2>/dev/null | grep -i -m1 -E '^(C|en_US)\\.utf-?8$'"});
  // A machine with neither locale prints nothing, and then the fact must be unset rather than
  // empty.
  EXPECT_EQ(f.utf8_locale, utf8.empty() ? Opt() : Opt(utf8));
  ASSERT_TRUE(f.last_ok.has_value());
  EXPECT_EQ(f.last_addr, Opt(fmt::format("127.0.0.1:{}", sshd->port())));
  ASSERT_TRUE(first->host_key.has_value());
  EXPECT_TRUE(first->host_key->starts_with("new host key trusted on first use: SHA256:"))
      << *first->host_key;

  // Stored in the saved host, whole.
  auto saved = env_.saved("web");
  ASSERT_TRUE(saved && saved->facts);
  // Comparing whole records also covers the time and address, so the stored facts are the very
  // ones answered.
  EXPECT_EQ(*saved->facts, f);

  // The answer carried the first-use notice: the connection does not repeat it.
  auto conn = env_.run(env_.pool().get("web"));
  ASSERT_TRUE(conn.ok());
  EXPECT_EQ(format_new_host_key_notice(**conn), std::nullopt);

  // The key is known now; a second test connects anew and has no host_key.
  auto second = env_.run(host_test(env_.context(), env_.pool(), "web"));
  ASSERT_TRUE(second.ok()) << second.error().message;
  EXPECT_EQ(second->host_key, std::nullopt);
  auto again = env_.run(env_.pool().get("web"));
  ASSERT_TRUE(again.ok());
  // conn still holds the first connection, so its address cannot have been reused and unequal
  // pointers do mean a new connection.
  EXPECT_NE(again->get(), conn->get()) << "host_test must reconnect";
}

TEST_F(HostTestOnSshd, AFailedProbeStillAnswersAndLeavesOnlyTimeAndAddress) {
  test::SshdOptions o;
  // The login succeeds, but the server runs /bin/false in place of the requested command, so only
  // the probe fails and not the connect.
  o.extra_config.push_back("ForceCommand /bin/false");
  VORN_START_SSHD(sshd, o);
  Host h = HostEnv::host_for(*sshd, "web");
  // Old facts that must not survive: a failed probe replaces the record instead of merging into
  // it, so neither "plan9" nor "old" may remain.
  h.facts = Facts{};
  h.facts->os = "plan9";
  h.facts->hostname = "old";
  env_.save(h);

  auto r = env_.run(host_test(env_.context(), env_.pool(), "web"));
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_TRUE(r->ok);
  Facts want;
  // The time cannot be known beforehand, so it is copied from the answer and checked for presence
  // below. The comparison then proves that fields other than time and address are unset.
  want.last_ok = r->facts.last_ok;
  want.last_addr = fmt::format("127.0.0.1:{}", sshd->port());
  EXPECT_TRUE(want.last_ok.has_value());
  EXPECT_EQ(r->facts, want);
  auto saved = env_.saved("web");
  ASSERT_TRUE(saved && saved->facts);
  EXPECT_EQ(*saved->facts, want);
}

TEST_F(HostTestOnSshd, ATargetIsTestedAndNothingIsStored) {
  VORN_START_SSHD(sshd, test::SshdOptions{});
  test::TestAgent agent;
  // A bare target has no saved host to name a key file, so the login depends on the agent, which
  // the "publickey(agent)" answer confirms.
  ASSERT_TRUE(agent.add(test::TestSshd::client_key()));
  // Saved under another alias for the same server: if facts were stored by address, hosts.toml
  // would change and the last check would fail.
  env_.save(HostEnv::host_for(*sshd, "other"));
  const std::string before = env_.hosts_toml();
  const std::string target =
      fmt::format("{}@127.0.0.1:{}", test::TestSshd::login_user(), sshd->port());

  auto r = env_.run(host_test(env_.context(), env_.pool(), target));
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_EQ(r->host, target);
  EXPECT_EQ(r->auth, "publickey(agent)");
  EXPECT_EQ(r->facts.os, Opt("linux"));
  EXPECT_EQ(r->facts.last_addr, Opt(fmt::format("127.0.0.1:{}", sshd->port())));
  EXPECT_EQ(env_.hosts_toml(), before);
}

TEST_F(HostTestOnSshd, AnUnknownAliasFailsWithTheResolutionError) {
  auto r = env_.run(host_test(env_.context(), env_.pool(), "nope"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().code, ErrorCode::kNotFound);
  EXPECT_EQ(r.error().message, "unknown host alias 'nope'");

  auto c = env_.run(connect_host(env_.context(), env_.pool(), "nope"));
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error().message, "unknown host alias 'nope'");
}

// The sudo password is looked up after the connect and only when sudo applies. With a
// store that cannot be read: a failed connect answers with its own error, a target
// (whose login reads no stored secret) connects, and the lookup fails after it. A saved
// host's login reads the store itself (its key's pass phrase), so its connect fails:
// that failure, and only that one, is named after the host when asked.
TEST_F(HostTestOnSshd, ConnectWithSudoConnectsBeforeItReadsTheStore) {
  VORN_START_SSHD(sshd, test::SshdOptions{});
  test::TestAgent agent;
  ASSERT_TRUE(agent.add(test::TestSshd::client_key()));
  env_.save(HostEnv::host_for(*sshd, "web"));
  const std::string target =
      fmt::format("{}@127.0.0.1:{}", test::TestSshd::login_user(), sshd->port());
  test::write_file(env_.home().secrets_enc_path(), "x");
  // The error that a lookup gives with this store. It is kept to show below that the sudo lookup
  // passes it on unchanged.
  const Error broken = env_.context().secrets.get("any").error();
  auto connect = [&](const std::string& arg, bool sudo, ConnectFailure failure) {
    return env_.run(connect_host_with_sudo(env_.context(), env_.pool(), arg, sudo, failure));
  };

  auto unknown = connect("nope", true, ConnectFailure::kAsIs);
  ASSERT_FALSE(unknown.ok());
  // The alias already fails to resolve, so the answer equals that of a plain connect and the
  // store's error does not show, although sudo was asked for.
  EXPECT_EQ(unknown.error(), env_.run(connect_host(env_.context(), env_.pool(), "nope")).error());

  auto plain = connect(target, false, ConnectFailure::kNamingHost);
  ASSERT_TRUE(plain.ok()) << plain.error().message;
  // Without sudo no password is needed, so the unreadable store does not get in the way.
  EXPECT_FALSE(plain->plan.applies);
  EXPECT_TRUE(plain->conn);
  auto sudo = connect(target, true, ConnectFailure::kNamingHost);
  ASSERT_FALSE(sudo.ok());
  // Naming the host was asked for here too, yet the error has no prefix: the connect had
  // succeeded, and only connect failures are named.
  EXPECT_EQ(sudo.error(), broken);

  auto failed = connect("web", true, ConnectFailure::kAsIs);
  ASSERT_FALSE(failed.ok());
  // The plain message does not mention the host, so the prefix seen next can come only from
  // kNamingHost.
  EXPECT_EQ(failed.error().message.find("web"), std::string::npos) << failed.error().message;
  auto named = connect("web", true, ConnectFailure::kNamingHost);
  ASSERT_FALSE(named.ok());
  EXPECT_EQ(named.error(), prefix_with_host(failed.error(), "web"));
}

}  // namespace
}  // namespace vorn
