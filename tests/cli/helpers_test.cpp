/*
 * Checks the small functions that turn command-line input into values, requests and messages,
 * without a daemon or a host. The groups cover option parsing, local paths and identities,
 * redaction of secrets in errors, secrets read from stdin, and the arguments of a remote command.
 * Most tests are tables of input and expected result, and refusals are compared by error code, by
 * exact message or by both. The remote-argument tests build a parsed command with exec_cli and
 * hand it to the check or to the repair, which changes it in place.
 */
#include <gtest/gtest.h>

#include "cli/command_helpers.hpp"
#include "cli/secret_prompt.hpp"
#include "cli/value_parsers.hpp"
#include "core/json/parse.hpp"
#include "core/regex.hpp"
#include "core/request_helpers.hpp"

namespace vorn {
namespace {

TEST(ValueParsers, EnvPairs) {
  // The first "=" splits the pair, so "A=b=c" gives A the value "b=c". An empty value and a name
  // that starts with a digit are both accepted.
  auto ok = parse_env_pairs(std::vector<std::string>{"FOO=", "A=b=c", "1X=y"}, "--env");
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(*ok, (EnvPairs{{"FOO", ""}, {"A", "b=c"}, {"1X", "y"}}));
  const std::pair<std::string, std::string> bad[] = {
      {"=x", "invalid variable name ''"},
      {"A-B=1", "invalid variable name 'A-B'"},
      {"NOEQ", "--env-secret must be KEY=VALUE: 'NOEQ'"},
  };
  for (const auto& [item, message] : bad) {
    auto r = parse_env_pairs(std::vector<std::string>{item}, "--env-secret");
    ASSERT_FALSE(r.ok()) << item;
    EXPECT_EQ(r.error().code, ErrorCode::kUsage);
    // Only NOEQ goes on to its message here, which names the flag passed in; the text for A-B=1 is
    // compared after the loop.
    if (item != "NOEQ") continue;
    EXPECT_EQ(r.error().message, message);
  }
  EXPECT_EQ(parse_env_pairs(std::vector<std::string>{"A-B=1"}, "--env").error().message,
            "invalid variable name 'A-B'");
}

TEST(ValueParsers, Responders) {
  // The rule splits at the first "=>", so later ones belong to the reply, which may be empty. The
  // pattern is checked while parsing, so a bad regex is refused here and not when output arrives.
  auto r = parse_responder("password:=>{password}");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, (ResponderRule{"password:", "{password}", true}));
  EXPECT_EQ(parse_responder("a=>b=>c")->reply, "b=>c");
  EXPECT_EQ(parse_responder("done=>")->reply, "");
  EXPECT_EQ(parse_responder("x").error().message, "--respond must be 'REGEX=>TEXT': 'x'");
  EXPECT_TRUE(parse_responder("(=>y").error().message.starts_with("invalid regex: "));
}

TEST(ValueParsers, CaptureGroups) {
  auto re = Regex::compile("(a)(x)?(b)");
  ASSERT_TRUE(re.ok());
  auto caps = re->captures("zab");
  ASSERT_TRUE(caps);
  // The match starts at "a", so group 0 is "ab". The optional (x) took no part and stays as an
  // empty slot, which keeps (b) at index 3.
  EXPECT_EQ(capture_groups(*caps),
            (std::vector<std::optional<std::string>>{"ab", "a", std::nullopt, "b"}));
}

TEST(ValueParsers, SessionLabels) {
  auto v = json::parse_value(
      R"({"sessions":[{"name":"build","host":"web1"},{"id":"s1","persistent":true},{}]})");
  ASSERT_TRUE(v.ok());
  // A session without a "persistent" field counts as not persistent, and each missing part of a
  // label becomes "?".
  EXPECT_EQ(nonpersistent_session_labels(*v), (std::vector<std::string>{"build@web1", "?@?"}));
}

TEST(CommandHelpers, AbsolutizeLocalPath) {
  // ".." is resolved and doubled slashes collapse, but a trailing "/" or "/." survives, so "dir/"
  // and "dir" stay different paths.
  const std::pair<std::string, std::string> cases[] = {
      {".", "/work/."},          {"dir/", "/work/dir/"},     {"dir/.", "/work/dir/."},
      {"a/../b", "/work/b"},     {"/x//y/", "/x/y/"},        {"f.txt", "/work/f.txt"},
      {"dir//", "/work/dir/"},
  };
  for (const auto& [in, out] : cases) {
    auto r = absolutize_local_path(in, "/work");
    ASSERT_TRUE(r.ok()) << in;
    EXPECT_EQ(r->path, out) << in;
    EXPECT_FALSE(r->host);
  }
  EXPECT_EQ(absolutize_local_path("", "/work").error().message, "empty path");
  // Bytes that are no UTF-8 would turn into U+FFFD and name another file.
  auto bad = absolutize_local_path("caf\xe9.txt", "/work");
  // 0xE9 opens a three-byte sequence in UTF-8, and the "." after it cannot continue one.
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().code, ErrorCode::kUsage);
}

TEST(CommandHelpers, AgentIdentityAndAuthModes) {
  EXPECT_EQ(resolve_agent_identity(std::string("a1"), std::nullopt), "a1");
  // A blank name counts as not given, so the second argument decides, cut to its first 8
  // characters. An empty one yields no identity instead of a bare "claude-".
  EXPECT_EQ(resolve_agent_identity(std::string("  "), std::string("0123456789abcdef")),
            "claude-01234567");
  EXPECT_EQ(resolve_agent_identity(std::nullopt, std::string("")), std::nullopt);
  EXPECT_EQ(resolve_agent_identity(std::nullopt, std::nullopt), std::nullopt);

  Host h;
  h.alias = "web1";
  const std::vector<std::string> none;
  EXPECT_EQ(host_auth_modes(h, none), "agent/default-keys");
  // The modes come out in a fixed order, not in that of this list, and the passphrase adds no mode
  // of its own.
  const std::vector<std::string> secrets{"host/web1/passphrase", "host/web1/sudo",
                                         "host/web1/password"};
  h.key_name = "deploy";
  EXPECT_EQ(host_auth_modes(h, secrets), "key:deploy+password+sudo");
  h.key_name.reset();
  h.key = "/home/me/.ssh/id_ed25519";
  EXPECT_EQ(host_auth_modes(h, none), "keyfile:id_ed25519");
}

TEST(RequestHelpers, RedactionLeavesNoPartOfALongerSecret) {
  Error e(ErrorCode::kRemote, "bad value hunter2xyz in line", "try hunter2xyz");
  // "hunter2" is the start of "hunter2xyz": replacing it first would leave "xyz" readable. The
  // empty value must be skipped, since it would match at every position.
  const std::vector<std::string> secrets{"hunter2", "hunter2xyz", "", "ab"};
  const Error r = redact_secret_values(e, secrets);
  EXPECT_EQ(r.message, "bad value ****** in line");
  EXPECT_EQ(r.hint, "try ******");
  EXPECT_EQ(r.code, ErrorCode::kRemote);
  // A two-character secret is left in the text.
  EXPECT_EQ(redact_secret_values(Error::usage("ab"), secrets).message, "ab");
}

TEST(RequestHelpers, SmallOnes) {
  EXPECT_EQ(default_agent_name(std::nullopt), "default");
  // Only a missing name becomes "default"; an empty one that was given is kept.
  EXPECT_EQ(default_agent_name(std::string()), "");
  EXPECT_EQ(format_in_the_last(std::string("24h")), " in the last 24h");
  EXPECT_EQ(logs_window_note(5, std::nullopt), std::nullopt);
  // 17 bytes is one more than a 16-byte vector holds, so with that width the differing last byte
  // lies in the remainder.
  std::string a(17, 'x');
  std::string b = a;
  b.back() = 'y';
  EXPECT_FALSE(bytes_eq_simd(a, b));
  EXPECT_TRUE(bytes_eq_simd(std::string(32, 'q'), std::string(32, 'q')));
}

TEST(SecretPrompt, StdinRules) {
  struct Case {
    std::string in;
    bool ok;
    std::string value_or_message;
  };
  // Line ends are stripped from the end only and spaces are kept as part of the secret. A line
  // feed left inside after that makes the input more than one line.
  const Case cases[] = {
      {"pw\r\n\r\n", true, "pw"},
      {"  pw  \n", true, "  pw  "},
      {"a\nb\n", false, "secret values must be a single line"},
      {"\r\n\n", false, "empty secret on stdin"},
      {"", false, "empty secret on stdin"},
      {"\xff\n", false, "stream did not contain valid UTF-8"},
  };
  for (const Case& c : cases) {
    std::string bytes = c.in;
    auto r = secret_from_stdin_bytes(bytes);
    EXPECT_EQ(r.ok(), c.ok) << c.in;
    EXPECT_EQ(r.ok() ? *r : r.error().message, c.value_or_message);
    // The caller's buffer is emptied on success and on refusal alike, so callers must not read it
    // afterwards.
    EXPECT_TRUE(bytes.empty());
  }
}

}  // namespace
}  // namespace vorn

#include <map>

#include "cli/remote_args.hpp"

namespace vorn {
namespace {

// Gives the parsed form of an exec on web1; each element of words is one argument after `--`.
cli::Cli exec_cli(std::vector<std::string> words, std::optional<std::string> cwd = std::nullopt) {
  cli::Cli c;
  cli::ExecArgs x;
  x.host = "web1";
  x.command = std::move(words);
  x.cwd = std::move(cwd);
  c.command = x;
  return c;
}

TEST(RemoteArgs, Checks) {
  struct Case {
    std::vector<std::string> words;
    std::string message;  // empty: accepted
  };
  // A vorn option is refused when the first word is a whole command line such as "ls -l", because
  // the words after it look like misplaced options. After a plain "grep" the same option passes as
  // the program's own. The drive check catches "C:/x" but lets "C:\x" through.
  const Case cases[] = {
      {{"ls", "C:/x"}, "remote command argument 'C:/x' is a Windows path"},
      {{"-x"}, "unknown option '-x' (a remote command cannot start with '-')"},
      {{"ls -l", "--timeout", "5m"},
       "vorn option '--timeout' appears after `--` and would be sent to the remote command"},
      {{"ls -l", "--timeout=5"},
       "vorn option '--timeout=5' appears after `--` and would be sent to the remote command"},
      {{"grep", "--timeout", "x"}, ""},
      {{"ls", "C:\\x"}, ""},
  };
  for (const Case& c : cases) {
    auto r = check_remote_arguments(exec_cli(c.words));
    EXPECT_EQ(r.ok(), c.message.empty()) << c.message;
    if (!r.ok()) {
      EXPECT_EQ(r.error().message, c.message);
      EXPECT_EQ(r.error().code, ErrorCode::kUsage);
    }
  }
  EXPECT_EQ(check_remote_arguments(exec_cli({"ls"}, "D:/srv")).error().message,
            "remote path 'D:/srv' is a Windows path");
}

TEST(RemoteArgs, GitBashRepair) {
  std::map<std::string, std::string> env{{"TEMP", "C:\\Users\\me\\AppData\\Local\\Temp\\"},
                                         {"USERPROFILE", "C:\\Users\\me"},
                                         {"EXEPATH", "C:\\Program Files\\Git\\usr\\bin"},
                                         {"TMP", ""}};
  // Reads env by reference, so MSYSTEM set further down is seen by the same getter. It returns an
  // empty string for TMP, which differs from a variable that is not set.
  auto get = [&](const char* name) -> std::optional<std::string> {
    auto it = env.find(name);
    return it == env.end() ? std::nullopt : std::optional<std::string>(it->second);
  };
  // With no root from this source, the Git root has to come from EXEPATH, less its "usr\bin".
  auto no_root = []() -> std::optional<std::string> { return std::nullopt; };
  const auto rules = git_bash_prefixes(get, no_root);
  ASSERT_EQ(rules.size(), 3u);  // the empty TMP gives no rule
  // Temp lies inside the user's profile, yet it must become /tmp and not a path under "~", so the
  // more specific prefix has to win. Matching ignores case and the kind of slash, and works at the
  // start of an argument or after "--to=", but not in the middle of a word.
  const std::pair<std::string, std::string> cases[] = {
      {"C:/Users/me/AppData/Local/Temp/x", "/tmp/x"},
      {"C:/Program Files/Git", "/"},
      {"--to=C:/Program Files/Git/etc", "--to=/etc"},
      {"c:/users/me/src", "~/src"},
      {"xC:/Users/me", ""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(repair_argument(in, rules).value_or(""), out) << in;

  cli::Cli c = exec_cli({"cat", "C:/Program Files/Git/etc/hosts"});
  EXPECT_TRUE(git_bash_repair(c, get, no_root).empty());  // MSYSTEM unset: inert
  env["MSYSTEM"] = "MINGW64";
  // The returned list holds the repaired arguments, while the command inside c is rewritten as
  // well, as the next check shows.
  EXPECT_EQ(git_bash_repair(c, get, no_root), std::vector<std::string>{"/etc/hosts"});
  EXPECT_EQ(std::get<cli::ExecArgs>(c.command).command[1], "/etc/hosts");
}

}  // namespace
}  // namespace vorn
