// The requests the file and session subcommands send, built from the parsed
// command line and local inputs, and the refusals made before anything is sent.
#include <gtest/gtest.h>

#include <fstream>

#include "cli/cli_parse.hpp"
#include "cli/file_commands.hpp"
#include "support/temp_dir.hpp"

namespace vorn {
namespace {

// The lookup passed to the parser finds no value for any name, so nothing set on the machine can
// leak into the tests. When parsing ends early, the test is marked failed with the parser's
// message and an empty Cli is returned.
cli::Cli parsed(const std::vector<std::string>& args) {
  auto r = cli::parse_command_line(args, [](const char*) { return std::optional<std::string>(); });
  if (auto* e = std::get_if<cli::ParseExit>(&r)) {
    ADD_FAILURE() << e->err;
    return {};
  }
  return std::get<cli::Cli>(r);
}

// The arguments must name a file subcommand: std::get throws when the parsed command is of another
// kind.
Result<Request> file_req(const std::vector<std::string>& args) {
  return file_request(std::get<cli::FileCommand>(parsed(args).command));
}

Result<Request> session_req(const std::vector<std::string>& args) {
  // Copied by value, because the Cli that parsed() returns is gone at the end of this statement.
  const auto s = std::get<cli::SessionArgs>(parsed(args).command);
  return session_request(s.agent, s.command);
}

// Unwraps the request parameters as T. Failures are recorded with ADD_FAILURE, since the fatal
// gtest macros need a function returning void; the caller then goes on with an empty T, so further
// expectations may fail too.
template <class T>
T as(const Result<Request>& r) {
  if (!r) {
    ADD_FAILURE() << r.error().message;
    return T{};
  }
  const T* t = std::get_if<T>(&r->params);
  if (t == nullptr) {
    ADD_FAILURE() << "another request";
    return T{};
  }
  return *t;
}

TEST(CommandRequests, FileRequestsCarryTheArgumentsAndLocalBytes) {
  test::TempDir dir;
  const std::string crlf = (dir / "crlf").string();
  // The explicit length and binary mode keep exactly five bytes: a, CR, LF, b and 0xff. The base64
  // expected below decodes to the same five, so neither line endings nor bytes that are not UTF-8
  // are altered. The temporary stream closes here, before the request reads the file.
  std::ofstream(crlf, std::ios::binary) << std::string("a\r\nb\xff", 5);
  auto w = as<req::FileWrite>(file_req({"file", "write", "web1", "/etc/x", "--from-file", crlf, "--no-backup"}));
  EXPECT_EQ(w.content_b64, "YQ0KYv8=");
  EXPECT_FALSE(w.backup);
  // The placeholder travels as typed: the expected base64 is the literal "{secret:db}", and the
  // secrets flag goes along with it.
  w = as<req::FileWrite>(file_req({"file", "write", "web1", "p", "--content", "{secret:db}", "--secrets",
                                   "--expect-sha256", "abc", "--mode", "600"}));
  EXPECT_EQ(w.content_b64, "e3NlY3JldDpkYn0=");
  EXPECT_TRUE(w.secrets && w.backup);
  EXPECT_EQ(w.expect_sha256, "abc");
  EXPECT_EQ(w.mode, "600");
  auto missing = file_req({"file", "write", "web1", "p", "--from-file", (dir / "none").string()});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code, ErrorCode::kNotFound);
  EXPECT_TRUE(missing.error().message.starts_with((dir / "none").string() + ": ")) << missing.error().message;
  auto none = file_req({"file", "write", "web1", "p"});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message, "give the content with --from-file, --stdin or --content");

  const std::string old_file = (dir / "old").string();
  std::ofstream(old_file, std::ios::binary) << "line\n";
  // The old text keeps its final newline, and "-x" is taken as the value of --new, not as an
  // option.
  auto e = as<req::FileEdit>(file_req({"file", "edit", "web1", "p", "--old-file", old_file, "--new", "-x"}));
  EXPECT_EQ(e.old, "line\n");
  EXPECT_EQ(e.new_, "-x");
  // The option wins over its file form, which is then not opened.
  e = as<req::FileEdit>(file_req({"file", "edit", "web1", "p", "--old", "a", "--old-file", "/nonexistent/x",
                                  "--new", "b", "--replace-all"}));
  EXPECT_EQ(e.old, "a");
  EXPECT_TRUE(e.replace_all);
  // A lone 0xff is not valid UTF-8. An edit carries its text as a plain string, so such a file is
  // refused, whereas a write encodes the bytes in base64 and accepts them.
  const std::string bad = (dir / "bad").string();
  std::ofstream(bad, std::ios::binary) << "\xff";
  auto refused = file_req({"file", "edit", "web1", "p", "--old-file", bad, "--new", "b"});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, ErrorCode::kIo);

  auto r = as<req::FileRead>(file_req({"file", "read", "web1", "/etc/hosts", "--offset", "3", "--sudo"}));
  EXPECT_EQ(r.offset, 3u);
  EXPECT_FALSE(r.limit);
  EXPECT_TRUE(r.sudo);
  EXPECT_EQ(as<req::FileLs>(file_req({"file", "ls", "web1"})).path, ".");
}

TEST(CommandRequests, SessionRequestsConvertDurationsAndConditions) {
  auto run = as<req::SessionRun>(session_req({"session", "run", "s1", "--as", "bot", "ls", "-la"}));
  EXPECT_EQ(run.command, "ls -la");
  EXPECT_EQ(run.timeout_ms, 90000u);
  EXPECT_EQ(run.agent, "bot");
  // With --no-wait the timeout is not even parsed: "soon" passes and 1000 ms is sent. Without the
  // flag the same word is a usage error.
  run = as<req::SessionRun>(session_req({"session", "run", "s1", "--no-wait", "--timeout", "soon", "make"}));
  EXPECT_EQ(run.timeout_ms, 1000u);
  EXPECT_EQ(session_req({"session", "run", "s1", "--timeout", "soon", "make"}).error().code, ErrorCode::kUsage);

  // With no condition given, a wait looks for the end of the run; --until replaces that, so
  // run_end is off in the next request.
  auto wait = as<req::SessionRead>(session_req({"session", "wait", "s1"}));
  EXPECT_TRUE(wait.wait.run_end);
  EXPECT_EQ(wait.wait_ms, 500u);
  EXPECT_EQ(wait.timeout_ms, 60000u);
  wait = as<req::SessionRead>(session_req({"session", "wait", "s1", "--until", "\\$ $"}));
  EXPECT_FALSE(wait.wait.run_end);
  EXPECT_EQ(wait.wait.until, "\\$ $");
  // A bare number is in seconds, so 1.5 becomes 1500 ms. Unlike a wait, a read does not ask for
  // the end of the run.
  auto read = as<req::SessionRead>(session_req({"session", "read", "s1", "--stable", "1.5"}));
  EXPECT_EQ(read.wait.stable_ms, 1500u);
  EXPECT_FALSE(read.wait.run_end);
  // Only --until is compiled when both are given.
  read = as<req::SessionRead>(session_req({"session", "read", "s1", "--until", "x", "--gone", "("}));
  EXPECT_EQ(read.wait.gone, "(");
  auto bad = session_req({"session", "read", "s1", "--until", "("});
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message.starts_with("invalid regex: ")) << bad.error().message;

  // "-q" is no known option here and becomes the text to send.
  auto send = as<req::SessionSend>(session_req({"session", "send", "s1", "-q", "--enter", "--wait", "2s"}));
  EXPECT_EQ(send.text, "-q");
  EXPECT_TRUE(send.enter);
  EXPECT_EQ(send.wait_ms, 2000u);
  EXPECT_EQ(send.timeout_ms, 15000u);

  EXPECT_EQ(as<req::SessionExpect>(session_req({"session", "expect", "s1", "--pattern", "ok"})),
            as<req::SessionExpect>(session_req({"session", "expect", "s1", "ok"})));
  // The positional size wins over the option: 120 columns, not 100.
  auto resize = as<req::SessionResize>(session_req({"session", "resize", "s1", "120", "40", "--cols", "100"}));
  EXPECT_EQ(resize.cols, 120);
  EXPECT_EQ(resize.rows, 40);

  // The split is at the first "=>", so the reply may contain the delimiter itself: "pw:" and
  // "x=>y". Rows and agent were not given and stay unset.
  auto open = as<OpenParams>(session_req({"session", "open", "web1", "--respond", "pw:=>x=>y", "--cols", "80"}));
  ASSERT_EQ(open.responders.size(), 1u);
  EXPECT_EQ(open.responders[0].pattern, "pw:");
  EXPECT_EQ(open.responders[0].reply, "x=>y");
  EXPECT_EQ(open.cols, 80);
  EXPECT_FALSE(open.rows);
  EXPECT_FALSE(open.agent);
  // One malformed responder refuses the whole open, even after a good one, and the message quotes
  // the one at fault.
  auto refused = session_req({"session", "open", "web1", "--respond", "a=>b", "--respond", "nope"});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "--respond must be 'REGEX=>TEXT': 'nope'");
}

}  // namespace
}  // namespace vorn
