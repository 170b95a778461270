#include "store/settings.hpp"
#include "core/file_error.hpp"

#include <filesystem>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace vorn {
namespace {

using test::TempDir;
using test::write_file;

class SettingsTest : public ::testing::Test {
 protected:
  Result<Config> load(const std::string& text) {
    write_file(dir_ / "config.toml", text);
    return load_config(DataHome{dir_.str()});
  }
  std::string path() const { return (dir_ / "config.toml").string(); }
  TempDir dir_;
};

TEST_F(SettingsTest, MissingFileGivesTheDefaultsAndCreatesNothing) {
  auto c = load_config(DataHome{dir_.str()});
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(*c, Config{});
  EXPECT_FALSE(std::filesystem::exists(path()));
  // The defaults, as documented for users.
  EXPECT_EQ(c->max_output_bytes, 16000u);
  EXPECT_EQ(c->output_file_max_bytes, 1073741824u);
  EXPECT_EQ(c->session_cols, 200);
  EXPECT_EQ(c->host_key_policy, "tofu");
  EXPECT_EQ(c->busy_patterns,
            (std::vector<std::string>{R"((?i)\besc to (interrupt|cancel)\b)",
                                      R"((?i)\bctrl\+c to (interrupt|cancel|stop)\b)"}));
  EXPECT_EQ(c->busy_patterns[0].size(), 33u);
  EXPECT_EQ(c->busy_patterns[1].size(), 42u);
  EXPECT_TRUE(c->responders.empty());
}

TEST_F(SettingsTest, KeysReplaceDefaultsAndUnknownKeysAreSkipped) {
  for (const char* text : {"", "# only a comment\n",
                           "Exec_concurrency = 64\nmystery = [1, {a = 2}]\n[table]\nx = 1\n"}) {
    auto c = load(text);
    ASSERT_TRUE(c.ok()) << text;
    EXPECT_EQ(*c, Config{}) << text;
  }
  auto c = load(
      "exec_concurrency = 0x40\n"
      "exec_per_host = 2048_0\n"  // > exec_concurrency is fine, but too big: checked below
      "connection_idle_secs = 5\n");
  ASSERT_FALSE(c.ok());
  c = load(
      "exec_concurrency = 0x40\n"
      "exec_per_host = 1_000\n"
      "connection_idle_secs = 5\n"
      "busy_patterns = []\n"
      "host_key_policy = \"strict\"\n"
      "compression = true\n"
      "max_output_bytes = 18446744073709551615  # the whole unsigned range\n"
      "responders = [\n"
      "  { pattern = 'Password:\\s*$', reply = \"{password}\" },\n"
      "  ['(y/n)', 'y'],\n"
      "  ['more', ' ', false, 'ignored'],\n"
      "]\n");
  ASSERT_TRUE(c.ok()) << c.error().message;
  EXPECT_EQ(c->exec_concurrency, 64u);
  EXPECT_EQ(c->exec_per_host, 1000u);
  EXPECT_EQ(c->connection_idle_secs, 5u);
  EXPECT_TRUE(c->busy_patterns.empty());
  EXPECT_EQ(c->host_key_policy, "strict");
  EXPECT_TRUE(c->compression);
  EXPECT_EQ(c->max_output_bytes, 18446744073709551615u);
  ASSERT_EQ(c->responders.size(), 3u);
  EXPECT_EQ(c->responders[0], (ResponderRule{R"(Password:\s*$)", "{password}", true}));
  EXPECT_EQ(c->responders[1], (ResponderRule{"(y/n)", "y", true}));
  EXPECT_EQ(c->responders[2], (ResponderRule{"more", " ", false}));

  c = load("[[responders]]\npattern = 'a'\nreply = 'b'\nenter = false\nextra = 1\n");
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(c->responders, std::vector<ResponderRule>{(ResponderRule{"a", "b", false})});
}

TEST_F(SettingsTest, ReadingErrorsAreTomlParseErrors) {
  const char* cases[] = {
      "session_cols = 65536\n",
      "max_output_bytes = -1\n",
      "exec_concurrency = \"32\"\n",
      "exec_concurrency = 32.0\n",
      "use_agent = 1\n",
      "host_key_policy = 1\n",
      "busy_patterns = \"x\"\n",
      "busy_patterns = [1]\n",
      "responders = [{ pattern = 'a' }]\n",
      "responders = [['a']]\n",
      "responders = [{ pattern = 'a', reply = 'b', enter = 'yes' }]\n",
      "responders = 'x'\n",
      "exec_concurrency = 1\nexec_concurrency = 2\n",
      "max_output_bytes = 18446744073709551616\n",
      "max_output_bytes = 09223372036854775808\n",  // no leading zeros in TOML
      "max_output_bytes = +0xFFFFFFFFFFFFFFFF\n",   // nor a sign before a base prefix
      "exec_concurrency = \n",
      "busy_patterns = ['''\nmax_output_bytes = 99999999999999999999\n''']\nx = [\n",
  };
  for (const char* text : cases) {
    auto c = load(text);
    ASSERT_FALSE(c.ok()) << text;
    EXPECT_EQ(c.error().code, ErrorCode::kIo) << text;
    EXPECT_TRUE(c.error().message.starts_with("toml parse: ")) << c.error().message;
    EXPECT_FALSE(c.error().hint.has_value());
  }
  // A literal that only looks like a big integer inside a string is kept as written.
  auto c = load("busy_patterns = ['''\nmax_output_bytes = 99999999999999999999\n''']\n");
  ASSERT_TRUE(c.ok()) << c.error().message;
  EXPECT_EQ(c->busy_patterns,
            std::vector<std::string>{"max_output_bytes = 99999999999999999999\n"});
  EXPECT_EQ(c->max_output_bytes, 16000u);
}

// Values above the signed 64-bit range are read wherever a key may stand,
// whatever comes before them in the file.
TEST_F(SettingsTest, LargeIntegersReadAfterArraysStringsAndTables) {
  constexpr std::uint64_t kMax = 18446744073709551615u;
  struct Case {
    std::string text;
    std::optional<std::uint64_t> max_output_bytes;  // none: a parse error
  };
  const Case cases[] = {
      {"responders = [\n  ['(y/n)', 'y'],\n]\nmax_output_bytes = 18446744073709551615\n", kMax},
      {"busy_patterns = ['''\n[x]\n''']\nmax_output_bytes = 18446744073709551615\n", kMax},
      {"busy_patterns = ['''\nmax_output_bytes = 99999999999999999999\n''']\n"
       "max_output_bytes = 9223372036854775808\n",
       9223372036854775808u},
      {"\"max_output_bytes\" = 0xFFFF_FFFF_FFFF_FFFF\n", kMax},
      {"\xEF\xBB\xBFmax_output_bytes = 18446744073709551615\n", kMax},
      {"[unknown]\nbig = 18446744073709551615\n", 16000},
      {"\"cl\xC3\xA9\" = 18446744073709551615\nmax_output_bytes = 1\n", 1},
      {"[[responders]]\npattern = 'a'\nreply = 'b'\n[x]\ny = 18446744073709551615\n", 16000},
      {"max_output_bytes = 18446744073709551615\nmax_output_bytes = 1\n", std::nullopt},
      {"max_output_bytes = 18446744073709551615 x\n", std::nullopt},
  };
  for (const Case& c : cases) {
    auto r = load(c.text);
    if (!c.max_output_bytes) {
      ASSERT_FALSE(r.ok()) << c.text;
      EXPECT_TRUE(r.error().message.starts_with("toml parse: ")) << r.error().message;
      continue;
    }
    ASSERT_TRUE(r.ok()) << c.text << ": " << r.error().message;
    EXPECT_EQ(r->max_output_bytes, *c.max_output_bytes) << c.text;
  }
  auto r = load(cases[2].text);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->busy_patterns,
            std::vector<std::string>{"max_output_bytes = 99999999999999999999\n"});
}

TEST_F(SettingsTest, RangeChecksInOrder) {
  const std::string positive =
      "exec_concurrency, exec_per_host, operation_limit and output_file_max_bytes must be positive";
  const std::string limits =
      "exec concurrency/per-host must be <=1024; queue limit <=10000; operation limit <=1000; "
      "queue timeout <=86400s";
  const std::string log = "event_log_max_mb must be 1..1024 and event_log_keep <=1000";
  struct Case {
    std::string text;
    std::optional<std::string> error;  // none: loads
  };
  const Case cases[] = {
      {"exec_concurrency = 0", positive},
      {"exec_per_host = 0", positive},
      {"operation_limit = 0", positive},
      {"output_file_max_bytes = 0", positive},
      {"exec_concurrency = 1025", limits},
      {"exec_concurrency = 1024", std::nullopt},
      {"exec_per_host = 1025", limits},
      {"exec_queue_limit = 10001", limits},
      {"exec_queue_limit = 0", std::nullopt},
      {"operation_limit = 1001", limits},
      {"exec_queue_timeout_secs = 86400", std::nullopt},
      {"exec_queue_timeout_secs = 86401", limits},
      {"event_log_max_mb = 0", log},
      {"event_log_max_mb = 1025", log},
      {"event_log_max_mb = 1", std::nullopt},
      {"event_log_max_mb = 1024", std::nullopt},
      {"event_log_keep = 0", std::nullopt},
      {"event_log_keep = 1001", log},
      {"event_log = false\nevent_log_max_mb = 0", log},
      {"exec_concurrency = 0\nevent_log_max_mb = 0", positive},
      {"operation_limit = 2000\nhost_key_policy = 'bad'", limits},
      {"exec_per_host = 64\nexec_concurrency = 8", std::nullopt},
  };
  for (const Case& c : cases) {
    auto r = load(c.text + "\n");
    if (!c.error) {
      EXPECT_TRUE(r.ok()) << c.text << ": " << r.error().message;
      continue;
    }
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_EQ(r.error(), Error::usage(*c.error)) << c.text;
  }
}

// A duration far beyond any use (keepalive_secs = 10000000000) is taken as 100 years:
// as given, it overflowed the clock it was added to and fired at once, so every exec
// failed with unanswered keepalives. A backup count beyond a million would wrap in the
// pruning script and remove every backup.
TEST_F(SettingsTest, DurationsAndCountsAreHeldToTheirRange) {
  constexpr std::uint64_t kSecs = 100ull * 365 * 24 * 3600;
  auto r = load(
      "keepalive_secs = 10000000000\nconnect_timeout_secs = 18446744073709551615\n"
      "exec_timeout_secs = 99999999999\ndaemon_idle_exit_secs = 99999999999\n"
      "session_idle_close_secs = 99999999999\nconnection_idle_secs = 99999999999\n"
      "outputs_retention_hours = 99999999999\nbackup_retention_days = 99999999999\n"
      "job_retention_days = 18446744073709551615\nbackup_keep = 18446744073709551615\n");
  ASSERT_TRUE(r.ok()) << r.error().message;
  for (std::uint64_t secs : {r->keepalive_secs, r->connect_timeout_secs, r->exec_timeout_secs,
                             r->daemon_idle_exit_secs, r->session_idle_close_secs,
                             r->connection_idle_secs}) {
    EXPECT_EQ(secs, kSecs);
  }
  EXPECT_EQ(r->outputs_retention_hours, 100u * 365 * 24);
  EXPECT_EQ(r->backup_retention_days, 100u * 365);
  EXPECT_EQ(r->job_retention_days, 100u * 365);
  EXPECT_EQ(r->backup_keep, 1000000u);
  // Values within the range stay as they are.
  r = load("keepalive_secs = 3153600000\nbackup_keep = 7\n");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->keepalive_secs, kSecs);
  EXPECT_EQ(r->backup_keep, 7u);
}

TEST_F(SettingsTest, HostKeyPolicyIsCheckedExactly) {
  for (const char* bad : {"Strict", " tofu", "", "TOFU"}) {
    auto r = load(fmt::format("host_key_policy = \"{}\"\n", bad));
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_EQ(r.error(), Error::usage(fmt::format(
                             "{}: invalid host_key_policy '{}': use tofu or strict", path(), bad)));
  }
  EXPECT_TRUE(load("host_key_policy = 'strict'\n").ok());
}

TEST_F(SettingsTest, UnreadableFileIsAnIoErrorNotTheDefaults) {
  std::filesystem::create_symlink("config.toml", path());  // ELOOP
  auto r = load_config(DataHome{dir_.str()});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), file_error("read", path(), ELOOP));  // names the file
  std::filesystem::remove(path());
  std::filesystem::create_directory(path());
  r = load_config(DataHome{dir_.str()});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().code, ErrorCode::kIo);
  std::filesystem::remove(path());
  write_file(path(), "x = \"\xff\"\n");
  EXPECT_EQ(load_config(DataHome{dir_.str()}).error(),
            Error::io("stream did not contain valid UTF-8"));
}

}  // namespace
}  // namespace vorn
