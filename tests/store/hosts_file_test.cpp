#include "store/hosts_file.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "store/settings.hpp"
#include "store/toml_text.hpp"

namespace vorn {
namespace {

constexpr std::string_view kExample = R"([[hosts]]
alias = "db"
host = "192.0.2.7"
port = 2222
user = "admin"
jump = "bastion"
tags = [
    "prod",
    "sql",
]
identity_files = ['C:\keys\db_ed25519']
identities_only = true
legacy_algos = true

[hosts.facts]
os = "linux"
last_ok = "2025-03-14T09:26:53.589+01:00"
last_addr = "192.0.2.7:2222"

[hosts.algorithms]
ciphers = "+aes128-cbc"
kexalgorithms = "+diffie-hellman-group14-sha1"

[[hosts]]
alias = "web"
host = "192.0.2.8"
port = 22
user = "deploy"
tags = ["prod"]
)";

Host minimal(std::string alias) {
  Host h;
  h.alias = std::move(alias);
  h.host = "192.0.2.1";
  h.user = "u";
  return h;
}

HostsFile parse_ok(std::string_view text) {
  auto r = HostsFile::parse(text);
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error());
  return r.ok() ? std::move(r).value() : HostsFile{};
}

std::string write_ok(const std::vector<Host>& hosts) {
  auto r = HostsFile::to_toml(hosts);
  EXPECT_TRUE(r.ok());
  return r.ok() ? std::move(r).value() : std::string();
}

TEST(HostsFile, ExampleReadsAndWritesBackByteExact) {
  HostsFile doc = parse_ok(kExample);
  ASSERT_EQ(doc.hosts.size(), 2u);
  const Host& db = doc.hosts[0];
  EXPECT_EQ(db.port, 2222);
  EXPECT_EQ(db.identity_files, std::vector<std::string>{R"(C:\keys\db_ed25519)"});
  EXPECT_EQ(db.identities_only, true);
  EXPECT_TRUE(db.legacy_algos);
  ASSERT_TRUE(db.facts.has_value());
  EXPECT_EQ(db.facts->last_addr, "192.0.2.7:2222");
  EXPECT_FALSE(db.facts->kernel.has_value());
  EXPECT_EQ(db.algorithms.size(), 2u);
  EXPECT_FALSE(db.unsaved);
  EXPECT_EQ(write_ok(doc.hosts), kExample);
  EXPECT_EQ(parse_ok(write_ok(doc.hosts)).hosts, doc.hosts);
}

TEST(HostsFile, EmptyAndForeignDocumentsHoldNoHosts) {
  for (std::string_view text : {"", "# nothing\n", "other = 1\n[table]\nx = [1, 2]\n"}) {
    EXPECT_TRUE(parse_ok(text).hosts.empty()) << text;
  }
  EXPECT_EQ(write_ok({}), "hosts = []\n");
}

TEST(HostsFile, MinimalHostTakesDefaultsAndWritesFourLines) {
  HostsFile doc = parse_ok(
      "[[hosts]]\nalias = \"a\"\nhost = \"h\"\nuser = \"u\"\nunsaved = true\n"
      "mystery = { x = 1 }\n");
  ASSERT_EQ(doc.hosts.size(), 1u);
  Host expected;
  expected.alias = "a";
  expected.host = "h";
  expected.user = "u";
  EXPECT_EQ(doc.hosts[0], expected);
  EXPECT_EQ(write_ok(doc.hosts),
            "[[hosts]]\nalias = \"a\"\nhost = \"h\"\nport = 22\nuser = \"u\"\n");
}

TEST(HostsFile, ReadingRefusesWrongTypesRangesAndMissingFields) {
  struct Case {
    std::string body;
    std::string key_named;  // the message must name the offending key
  };
  const std::string base = "alias = \"a\"\nhost = \"h\"\nuser = \"u\"\n";
  const Case cases[] = {
      {base + "port = 65536\n", "`port`"},
      {base + "port = -1\n", "`port`"},
      {base + "port = \"22\"\n", "`port`"},
      {base + "expires = 2026-10-10T00:00:00Z\n", "`expires`"},
      {base + "tags = \"prod\"\n", "`tags`"},
      {base + "tags = [\"a\", 1]\n", "`tags`"},
      {base + "identities_only = \"yes\"\n", "`identities_only`"},
      {base + "algorithms = { ciphers = 1 }\n", "`algorithms.ciphers`"},
      {base + "facts = { os = 5 }\n", "`facts.os`"},
      {base + "facts = \"linux\"\n", "`facts`"},
      {"host = \"h\"\nuser = \"u\"\n", "`alias`"},
      {"alias = \"a\"\nuser = \"u\"\n", "`host`"},
      {"alias = \"a\"\nhost = \"h\"\n", "`user`"},
  };
  for (const Case& c : cases) {
    // A bad host anywhere makes the whole document unreadable.
    auto r = HostsFile::parse("[[hosts]]\n" + base + "\n[[hosts]]\n" + c.body);
    ASSERT_FALSE(r.ok()) << c.body;
    EXPECT_NE(r.error().find(c.key_named), std::string::npos) << r.error();
  }
  EXPECT_FALSE(HostsFile::parse("hosts = 3\n").ok());
  EXPECT_FALSE(HostsFile::parse("[[hosts]\n").ok());
}

TEST(HostsFile, PortBoundsRead) {
  for (int port : {0, 65535}) {
    HostsFile doc = parse_ok(
        fmt::format("[[hosts]]\nalias = \"a\"\nhost = \"h\"\nport = {}\nuser = \"u\"\n", port));
    ASSERT_EQ(doc.hosts.size(), 1u);
    EXPECT_EQ(doc.hosts[0].port, port);
  }
}

TEST(HostsFile, ArrayFormsOfHostAndFacts) {
  HostsFile doc = parse_ok("hosts = [[\"a\", \"h\", 2200, \"u\"]]\n");
  ASSERT_EQ(doc.hosts.size(), 1u);
  EXPECT_EQ(doc.hosts[0].port, 2200);
  EXPECT_EQ(doc.hosts[0].user, "u");
  EXPECT_FALSE(HostsFile::parse("hosts = [[\"a\", \"h\", 22]]\n").ok());

  doc = parse_ok(
      "[[hosts]]\nalias = \"a\"\nhost = \"h\"\nuser = \"u\"\nfacts = [\"linux\", \"L\"]\n");
  ASSERT_TRUE(doc.hosts[0].facts.has_value());
  EXPECT_EQ(doc.hosts[0].facts->os, "linux");
  EXPECT_EQ(doc.hosts[0].facts->os_pretty, "L");
  EXPECT_FALSE(doc.hosts[0].facts->kernel.has_value());
}

TEST(HostsFile, OptionalFieldsKeepAbsentEmptyFalseApart) {
  Host h = minimal("a");
  h.identities_only = false;
  h.compression = true;
  h.legacy_algos = false;
  h.note = "";
  h.facts = Facts{};
  h.facts->charmap = "";
  h.algorithms = {{"macs", "hmac-sha2-256"}, {"ciphers", "aes128-ctr"}};
  const std::string text = write_ok({h});
  EXPECT_NE(text.find("identities_only = false\n"), std::string::npos);
  EXPECT_EQ(text.find("legacy_algos"), std::string::npos);
  EXPECT_NE(text.find("note = \"\"\n"), std::string::npos);
  EXPECT_NE(text.find("[hosts.facts]\ncharmap = \"\"\n"), std::string::npos);
  EXPECT_LT(text.find("ciphers"), text.find("macs"));
  EXPECT_EQ(parse_ok(text).hosts, std::vector<Host>{h});

  // A present facts record with nothing in it survives as a bare header.
  h.facts = Facts{};
  const std::string bare = write_ok({h});
  EXPECT_NE(bare.find("[hosts.facts]\n\n[hosts.algorithms]"), std::string::npos) << bare;
  EXPECT_EQ(parse_ok(bare).hosts, std::vector<Host>{h});
}

TEST(HostsFile, StringFormsFollowTheFirstFittingRule) {
  struct Case {
    std::string text;
    std::string written;
  };
  const Case cases[] = {
      {"plain", "\"plain\""},
      {"", "\"\""},
      {"a\tb", "\"a\\tb\""},
      {R"(D:\keys\id_ed25519)", R"('D:\keys\id_ed25519')"},
      {R"(say "hi")", R"('say "hi"')"},
      {R"(it's "x")", R"("""it's "x"""")"},
      {"two\nlines", "\"\"\"\ntwo\nlines\"\"\""},
      {"it's\\", "'''it's\\'''"},
      {"it's\\\nx", "'''\nit's\\\nx'''"},
      {"bell\x07", "\"bell\\u0007\""},
      {"cr\r\nlf", "\"\"\"\ncr\\r\nlf\"\"\""},
      {"'''\"\"\"\\", "\"'''\\\"\\\"\\\"\\\\\""},
      {"del\x7f", "\"del\\u007F\""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(toml_string(c.text), c.written) << c.text;
    // Every form reads back to the same text.
    Host h = minimal("a");
    h.note = c.text;
    EXPECT_EQ(parse_ok(write_ok({h})).hosts, std::vector<Host>{h}) << c.text;
  }
}

TEST(HostsFile, ListsAndMapKeys) {
  Host h = minimal("a");
  h.tags = {"prod"};
  EXPECT_NE(write_ok({h}).find("tags = [\"prod\"]\n"), std::string::npos);
  h.tags = {"prod", "", "prod"};
  EXPECT_NE(write_ok({h}).find("tags = [\n    \"prod\",\n    \"\",\n    \"prod\",\n]\n"),
            std::string::npos);
  h.algorithms = {{"odd key", "x"}, {"ciphers", "y"}};
  const std::string text = write_ok({h});
  EXPECT_NE(text.find("\"odd key\" = \"x\"\n"), std::string::npos);
  EXPECT_EQ(parse_ok(text).hosts, std::vector<Host>{h});
}

TEST(HostsFile, InvalidUtf8IsAWriteErrorNotAnUnreadableFile) {
  Host h = minimal("a");
  h.note = std::string("bad \xff byte");
  auto r = HostsFile::to_toml({h});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), Error::internal("toml serialize: an error occurred when writing a value"));
}

// toml++ 3.3 has undefined behaviour when it tests some non-ASCII characters
// for white space; those places are refused before it parses.
TEST(HostsFile, CharactersThatTripTheTomlReaderAreRefused) {
  struct Case {
    std::string text;
    std::optional<std::string> error;
  };
  const Case cases[] = {
      {"\xC8\xAD", "unexpected character U+022D at line 1 column 1"},
      {"a = 1\n  \xD0\x96 = 2\n", "unexpected character U+0416 at line 2 column 3"},
      {"a = \"\"\"x\\\xC3\xA9\"\"\"\n", "unexpected character U+00E9 at line 1 column 10"},
      {"a = \"\"\"x\\\n  \xE3\x80\x81\"\"\"\n", "unexpected character U+3001 at line 2 column 3"},
      {"a = 87'\xC8\xAD'", "unexpected character U+022D at line 1 column 8"},
      {"a = \"x\"\xC8\xAD", "unexpected character U+022D at line 1 column 8"},
      // A value begun by a digit or a sign is read on through quotes.
      {"a = 7.\"\xCE\x8B\"\n", "unexpected character U+038B at line 1 column 8"},
      {"a = [1, 2[\"\xC8\xAD\"]]\n", "unexpected character U+022D at line 1 column 12"},
      {"a = -1{'\xC8\xAD'}\n", "unexpected character U+022D at line 1 column 9"},
      {"[x.\"\xC8\xAD\"]\n1.'\xC8\xAD' = [1, '\xC8\xAD', [2, \"\xC8\xAD\"]]\n", std::nullopt},
      {"a = \"K\xC3\xB6ln \xD0\x96\" # \xC8\xAD\nb = '\xC8\xAD'\nc = '''\xC8\xAD'''\n",
       std::nullopt},
  };
  for (const Case& c : cases) {
    auto r = HostsFile::parse(c.text);
    if (c.error) {
      ASSERT_FALSE(r.ok()) << c.text;
      EXPECT_EQ(r.error(), *c.error);
    } else {
      EXPECT_TRUE(r.ok()) << r.error();
    }
  }
  Host h = minimal("a");
  h.note = "K\xC3\xB6ln \xD0\x96 \xC8\xAD\\\xC8\xAD \"'\n";
  EXPECT_EQ(parse_ok(write_ok({h})).hosts, std::vector<Host>{h});
}

// After a line-ending backslash in a multi-line string toml++ tests the next
// character for white space; for characters of three stretches its lookup reached an
// unreachable branch (undefined behaviour; the instrumented builds stopped), both in
// hosts.toml and in config.toml. An escaped backslash before it kept our own check of
// such places from seeing it. Such strings read as they are, and the hosts.toml
// fuzzer's find is an error like any other.
TEST(HostsFile, CharactersAfterALineEndingBackslashReadSafely) {
  for (const std::string c : {"\xC2\xA7", "\xE3\x80\x81", "\xEF\xB3\xBF"}) {
    SCOPED_TRACE(c);
    const std::string value = "\"\"\"\\\n  \\\\\\\n" + c + "\"\"\"";
    const HostsFile doc =
        parse_ok("[[hosts]]\nalias = \"a\"\nhost = \"h\"\nuser = \"u\"\nnote = " + value + "\n");
    ASSERT_EQ(doc.hosts.size(), 1u);
    EXPECT_EQ(doc.hosts[0].note, "\\" + c);
    auto config = parse_config("host_key_policy = " + value + "\n");
    ASSERT_TRUE(config.ok()) << config.error();
    EXPECT_EQ(config->host_key_policy, "\\" + c);
  }
  const std::string found(
      "\"\"\"\\\n\n\n\n\n\n\n\\\\\\\n\n\n\n\n\xEF\xB3\xBF\n\n\x0B@\0\n\n\n\n\n\n\n\n\n", 36);
  const std::string error =
      R"(Error while parsing string: vertical tabs '\v' and form-feeds '\f' are not legal line )"
      "breaks in TOML at line 15 column 1";
  auto hosts = HostsFile::parse(found);
  ASSERT_FALSE(hosts.ok());
  EXPECT_EQ(hosts.error(), error);
  auto config = parse_config(found);
  ASSERT_FALSE(config.ok());
  EXPECT_EQ(config.error(), error);
}

TEST(HostsFile, NeededUtf8Locale) {
  struct Case {
    std::optional<std::string> charmap, utf8_locale, expected;
  };
  const Case cases[] = {
      {"UTF-8", "C.utf8", std::nullopt},
      {"utf8", "C.utf8", std::nullopt},
      {"Utf-8", std::nullopt, std::nullopt},
      {"ANSI_X3.4-1968", "C.utf8", "C.utf8"},
      {"ANSI_X3.4-1968", std::nullopt, std::nullopt},
      {std::nullopt, "C.utf8", std::nullopt},
  };
  for (const Case& c : cases) {
    Facts f;
    f.charmap = c.charmap;
    f.utf8_locale = c.utf8_locale;
    EXPECT_EQ(needed_utf8_locale(f), c.expected) << c.charmap.value_or("(none)");
  }
}

}  // namespace
}  // namespace vorn
