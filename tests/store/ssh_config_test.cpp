#include "store/ssh_config.hpp"

#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace vorn {
namespace {

using Words = std::vector<std::string>;
using test::TempDir;
using test::write_file;

ParsedConfig parse(std::string_view text, std::string_view name,
                   std::optional<std::string> user = std::nullopt, const std::string& base = "") {
  return ssh_config::parse_file(text, base, name, user);
}

TEST(SshConfigWords, SplitLikeOpenSsh) {
  struct Case {
    std::string line;
    Words words;
  };
  const Case cases[] = {
      {"Host=web", {"Host", "web"}},
      {"Host = web", {"Host", "web"}},
      {"Port =22", {"Port", "=22"}},
      {"Port= 22", {"Port", "22"}},
      {R"(IdentityFile "C:\Users\me\my key")", {"IdentityFile", R"(C:\Users\me\my key)"}},
      {R"(User a\"b)", {"User", "a\"b"}},
      {R"(User a\\b\n)", {"User", R"(a\b\n)"}},
      {R"(User trailing\)", {"User", R"(trailing\)"}},
      {"Host web # office", {"Host", "web"}},
      {"Host web#1", {"Host", "web#1"}},
      {"Host \"#quoted\"", {"Host", "#quoted"}},
      {"User \"\"", {"User", ""}},
      {"User \"open quote", {"User", "open quote"}},
      {"SendEnv\tA\xC2\xA0"
       "B",
       {"SendEnv", "A", "B"}},  // no-break space separates
      {"X a=b", {"X", "a=b"}},
  };
  for (const Case& c : cases) EXPECT_EQ(ssh_config::split_words(c.line), c.words) << c.line;
}

TEST(SshConfigParse, BlocksAndGatheringRules) {
  const std::string text =
      "Port\n"
      "Host *\n"
      "  User first\n"
      "  IdentityFile ~/.ssh/one\n"
      "  ProxyCommand nc %h %p\n"
      "Host web\r\n"
      "  User second\n"
      "  Port 2222\n"
      "  IdentityFile ~/.ssh/two\n"
      "  ProxyJump bastion\n"
      "  UserKnownHostsFile ~/.ssh/a ~/.ssh/b\n"
      "  UserKnownHostsFile ~/.ssh/c\n"
      "  HOSTNAME web.example\n";
  const ParsedConfig p = parse(text, "web");
  EXPECT_EQ(p.first("user"), "first");
  EXPECT_EQ(p.first("port"), "2222");
  EXPECT_EQ(p.values("identityfile"), (Words{"~/.ssh/one", "~/.ssh/two"}));
  EXPECT_EQ(p.first("proxycommand"), "nc %h %p");
  EXPECT_FALSE(p.first("proxyjump").has_value());
  EXPECT_EQ(p.values("userknownhostsfile"), (Words{"~/.ssh/a", "~/.ssh/b"}));
  EXPECT_EQ(p.first("hostname"), "web.example");
  EXPECT_TRUE(p.unsupported.empty());

  const ParsedConfig other = parse(text, "db");
  EXPECT_EQ(other.values("identityfile"), Words{"~/.ssh/one"});
  EXPECT_FALSE(other.first("port").has_value());
}

TEST(SshConfigParse, HostPatternLists) {
  struct Case {
    Words patterns;
    std::string name;
    bool match;
  };
  const Case cases[] = {
      {{"*.example.com", "!bad.example.com"}, "a.example.com", true},
      {{"*.example.com", "!bad.example.com"}, "bad.example.com", false},
      {{"*.example.com", "!bad.example.com"}, "BAD.EXAMPLE.COM", false},
      {{"*.example.com,!bad.example.com"}, "bad.example.com", false},
      {{"!bad"}, "good", false},  // a negation alone matches nothing
      {{"web?"}, "web1", true},
      {{"web?"}, "web", false},
      {{",,web,"}, "web", true},
      {{"*a*b"}, "xaxxb", true},
      {{"*a*b"}, "xaxxbc", false},
      {{"KÖLN"}, "köln", true},
      {{}, "web", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ssh_config::patterns_match(c.patterns, c.name), c.match)
        << fmt::format("{} vs {}", fmt::join(c.patterns, " "), c.name);
  }
}

TEST(SshConfigParse, MatchCriteria) {
  // Host patterns see the name as typed; Match host sees the HostName gathered so far.
  const std::string text =
      "Host db\n"
      "  HostName 10.0.0.5\n"
      "Host 10.*\n"
      "  User via-host-line\n"
      "Match host 10.*\n"
      "  Port 2200\n"
      "Match originalhost db user admin\n"
      "  IdentityFile ~/.ssh/admin\n"
      "Match !localuser nobody-here all\n"
      "  Compression yes\n";
  ParsedConfig p = parse(text, "db", std::string("admin"));
  EXPECT_FALSE(p.first("user").has_value());
  EXPECT_EQ(p.first("port"), "2200");
  EXPECT_EQ(p.values("identityfile"), Words{"~/.ssh/admin"});
  EXPECT_EQ(p.first("compression"), "yes");
  p = parse(text, "db", std::string("other"));
  EXPECT_TRUE(p.values("identityfile").empty());
}

TEST(SshConfigParse, UnsupportedMatchCriteriaAreNotedNotRun) {
  TempDir dir;
  const std::string marker = (dir / "ran").string();
  const std::string text = fmt::format(
      "Match exec \"touch {}\"\n"
      "  User from-exec\n"
      "Match host other exec y\n"
      "  Port 1\n"
      "Match canonical host web\n"
      "  Port 2\n"
      "Match all\n"
      "  User after\n",
      marker);
  const ParsedConfig p = parse(text, "web");
  EXPECT_EQ(p.unsupported, (Words{"Match exec", "Match canonical"}));
  EXPECT_EQ(p.first("user"), "after");
  EXPECT_FALSE(p.first("port").has_value());
  EXPECT_FALSE(std::filesystem::exists(marker));
}

TEST(SshConfigParse, ConcreteHosts) {
  EXPECT_EQ(ssh_config::concrete_hosts("Host a,b *.x !c\nHost A\nMatch host z\nHost c d?\n", ""),
            (Words{"a", "b", "c"}));
}

TEST(SshConfigInclude, GlobOrderMissingFilesAndFolders) {
  TempDir dir;
  std::filesystem::create_directories(dir / "conf.d" / "c.conf");
  write_file(dir / "conf.d" / "b.conf", "IdentityFile b\n");
  write_file(dir / "conf.d" / "a.conf", "IdentityFile a\nHost other\n");
  write_file(dir / "conf.d" / "a.txt", "IdentityFile txt\n");
  mkfifo((dir / "conf.d" / "fifo.conf").c_str(), 0600);  // must not block the reader
  const std::string text =
      "Include conf.d/*.conf missing.conf\n"
      "IdentityFile after\n";
  const ParsedConfig p = parse(text, "web", std::nullopt, dir.str());
  // The Host line of a.conf closes the block for everything after it, b.conf
  // and the including file's own later lines too.
  EXPECT_EQ(p.values("identityfile"), Words{"a"});
  EXPECT_EQ(ssh_config::expand_include("conf.d/*.conf", dir.str()),
            (Words{(dir / "conf.d" / "a.conf").string(), (dir / "conf.d" / "b.conf").string()}));
  EXPECT_EQ(ssh_config::expand_include("/abs/none", dir.str()), Words{"/abs/none"});
}

TEST(SshConfigInclude, DepthLimitTurnsIncludeIntoAnOption) {
  TempDir dir;
  // f0 includes f1 ... f19: f16 is read at depth 16, where Include stops.
  for (int i = 0; i < 20; ++i) {
    write_file(dir / fmt::format("f{}", i), fmt::format("SendEnv L{}\nInclude f{}\n", i, i + 1));
  }
  const ParsedConfig p = parse("Include f0\n", "web", std::nullopt, dir.str());
  EXPECT_EQ(p.values("sendenv").size(), 16u);
  EXPECT_EQ(p.values("sendenv").back(), "L15");
  EXPECT_EQ(p.first("include"), "f16");
  EXPECT_TRUE(p.errors.empty());
}

TEST(SshConfigInclude, LoopsAreReportedAndFanOutIsBounded) {
  TempDir dir;
  write_file(dir / "self", "SendEnv S\nInclude self\n");
  write_file(dir / "ring_a", "Include ring_b\n");
  write_file(dir / "ring_b", "Include ring_a\n");
  ParsedConfig p = parse("Include self\n", "web", std::nullopt, dir.str());
  EXPECT_EQ(p.values("sendenv"), Words{"S"});
  EXPECT_EQ(p.errors, Words{fmt::format("Include: {} includes itself (include loop)",
                                        (dir / "self").string())});
  p = parse("Include ring_a\n", "web", std::nullopt, dir.str());
  EXPECT_EQ(p.errors.size(), 1u);
  // A loop inside a block that does not apply is not this host's problem.
  p = parse("Host other\nInclude self\n", "web", std::nullopt, dir.str());
  EXPECT_TRUE(p.errors.empty());

  // Each level includes the next one twice: 2^16 reads without a budget.
  for (int i = 0; i < 17; ++i) {
    write_file(dir / fmt::format("fan{}", i),
               fmt::format("SendEnv F\nInclude fan{} fan{}\n", i + 1, i + 1));
  }
  const auto start = std::chrono::steady_clock::now();
  p = parse("Include fan0\n", "web", std::nullopt, dir.str());
  EXPECT_EQ(p.values("sendenv").size(), static_cast<std::size_t>(ssh_config::kMaxIncludedFiles));
  EXPECT_EQ(p.errors, Words{"Include: more than 256 files; the rest were not read"});
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
}

TEST(SshConfigPaths, TildeAndDefaultPath) {
  test::ScopedEnv home("HOME", "/home/tester");
  EXPECT_EQ(expand_tilde("~/.ssh/id"), "/home/tester/.ssh/id");
  EXPECT_EQ(expand_tilde("~\\keys"), "/home/tester/keys");
  EXPECT_EQ(expand_tilde("~"), "~");
  EXPECT_EQ(expand_tilde("~user/x"), "~user/x");
  {
    test::ScopedEnv config("VORN_SSH_CONFIG", nullptr);
    EXPECT_EQ(ssh_config::default_path(), "/home/tester/.ssh/config");
  }
  test::ScopedEnv config("VORN_SSH_CONFIG", "relative/cfg");
  EXPECT_EQ(ssh_config::default_path(), "relative/cfg");
}

}  // namespace
}  // namespace vorn
