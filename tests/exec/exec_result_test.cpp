#include "engine/exec/exec_result.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "support/temp_dir.hpp"

namespace vorn {
namespace {

using namespace std::chrono_literals;

constexpr const char* kKilled = "the remote process group was killed (verified)";
constexpr const char* kNotKilled =
    "killing the remote processes could not be verified, they may still run (check with `pgrep "
    "-af ...`)";
constexpr const char* kWrongPassword =
    "ask the user to store the right sudo password: `vorn host set-password web1 --sudo` (the "
    "login password is used when none is stored)";
constexpr const char* kNeedsPassword =
    "sudo needs a password: ask the user and store it with `vorn host set-password web1 --sudo` "
    "(or the login password is used by default)";
constexpr const char* kGbkNote =
    "output was not UTF-8 and was decoded as gbk; `vorn host edit web1 --encoding gbk` makes this "
    "explicit";

Truncated preview(std::string text, std::optional<std::string> capture_error = std::nullopt) {
  Truncated t;
  t.total_bytes = text.size();
  t.text = std::move(text);
  t.full_output_path = "/o/web1-x.log";
  t.capture_error = std::move(capture_error);
  return t;
}

class FinishTest : public ::testing::Test {
 protected:
  FinishTest() {
    home_.root = dir_.str();
    std::filesystem::create_directory(home_.outputs_dir());
  }
  ExecResult finish(RunOutcome run, std::vector<std::string> secrets = {},
                    std::uint64_t limit = 16000) {
    return finish_exec_result("web1", std::move(run), secrets, std::nullopt, limit, home_, 100s);
  }
  test::TempDir dir_;
  DataHome home_;
};

TEST_F(FinishTest, HintAndExecutionState) {
  const std::string gbk_bytes = "\xC4\xE3\xBA\xC3";  // 你好 in GBK, not UTF-8
  auto captured = [](std::string err, std::optional<std::string> capture_error = std::nullopt) {
    return std::make_pair(preview("out"), preview(std::move(err), std::move(capture_error)));
  };
  auto lost = [](std::string capture_error) {
    Truncated err = preview("head ... tail", std::move(capture_error));
    err.truncated = true;
    return std::make_pair(preview("out"), err);
  };
  struct Case {
    const char* what;
    RunOutcome run;
    std::optional<std::string> hint;
    const char* state;
  } cases[] = {
      {"exit 0", {.exit_status = 0}, std::nullopt, "completed"},
      {"signal only", {.signal = "TERM"}, std::nullopt, "completed"},
      {"neither status nor signal", {}, std::nullopt, "unknown"},
      {"error beats a status",
       {.error = Error(ErrorCode::kRemote, "connection lost"), .exit_status = 0},
       std::nullopt,
       "unknown"},
      {"timed out, kill confirmed",
       {.duration = 100'500ms, .timed_out = true, .killed = true},
       std::string("stopped after 100s; ") + kKilled +
           ". For long work use `vorn job start web1 -- <cmd>` then `vorn job wait`",
       "completed"},
      {"cancelled and timed out",
       {.duration = 2'999ms, .timed_out = true, .cancelled = true},
       std::string("cancelled after 2s; ") + kNotKilled,
       "unknown"},
      {"wrong password beats the decoding note",
       {.stdout = gbk_bytes, .stderr = "vorn: sudo: wrong sudo password [x]\n", .exit_status = 126},
       kWrongPassword,
       "completed"},
      {"decoding note beats the missing password",
       {.stdout = gbk_bytes, .stderr = "sudo: a password is required\n", .exit_status = 1},
       kGbkNote,
       "completed"},
      {"missing password",
       {.stderr = "sudo: a password is required\n", .exit_status = 1},
       kNeedsPassword,
       "completed"},
      {"missing terminal",
       {.stderr = "sudo: a terminal is required to read the password\n", .exit_status = 1},
       kNeedsPassword,
       "completed"},
      // With captured output the hints read the stderr capture's preview.
      {"captured: wrong password",
       {.captured = captured("vorn: sudo: wrong sudo password [Sorry, try again.]\n"),
        .exit_status = 126},
       kWrongPassword,
       "completed"},
      {"captured: missing password",
       {.captured = captured("sudo: a password is required\n"), .exit_status = 1},
       kNeedsPassword,
       "completed"},
      {"captured: fallback encoding",
       {.captured = captured(""), .exit_status = 0, .captured_encoding = "gbk"},
       kGbkNote,
       "completed"},
      {"lost output beats a timeout",
       {.captured = lost("output file quota reached (10 bytes)"),
        .timed_out = true,
        .killed = true},
       "output is incomplete: stdout=complete stderr=output file quota reached (10 bytes)",
       "completed"},
      // The preview holds everything: only the file failed, which warns and no more.
      {"whole preview, failed file",
       {.captured = captured("", "output file write failed: No space left on device (os error 28)"),
        .exit_status = 0},
       "the output shown is complete; its file is not: stdout=saved stderr=output file write "
       "failed: No space left on device (os error 28)",
       "completed"},
      // Output with NUL bytes is no text, and the answer says so.
      {"captured: binary beats the decoding note",
       {.captured = captured(""),
        .exit_status = 0,
        .captured_encoding = "gbk",
        .captured_binary = {true, false}},
       "stdout is not text (NUL bytes): what is shown is not the bytes the command wrote; pipe "
       "them through `base64`, or write them to a file on the host and copy it with `vorn cp "
       "web1:PATH ./local`",
       "completed"},
      {"binary in memory, both streams",
       {.stdout = std::string("a\0b", 3), .stderr = std::string("\0", 1), .exit_status = 0},
       "stdout and stderr are not text (NUL bytes): what is shown is not the bytes the command "
       "wrote; pipe them through `base64`, or write them to a file on the host and copy it with "
       "`vorn cp web1:PATH ./local`",
       "completed"},
      {"whole preview, failed file: a timeout keeps its hint",
       {.captured = captured("", "output file quota reached (10 bytes)"),
        .timed_out = true,
        .killed = true},
       std::string("stopped after 100s; ") + kKilled +
           ". For long work use `vorn job start web1 -- <cmd>` then `vorn job wait`",
       "completed"},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.what);
    ExecResult r = finish(std::move(c.run));
    EXPECT_EQ(r.hint, c.hint);
    EXPECT_EQ(r.execution_state, c.state);
  }
}

TEST_F(FinishTest, FieldsFromTheRun) {
  ExecResult r =
      finish({.signal = "Custom(\"USR2\")", .duration = 2'999'999'999ns, .killed = true});
  EXPECT_EQ(r.host, "web1");
  EXPECT_EQ(r.exit_code, std::nullopt);
  EXPECT_EQ(r.signal, "Custom(\"USR2\")");
  EXPECT_EQ(r.duration_ms, 2999u);
  EXPECT_TRUE(r.killed);
  EXPECT_FALSE(r.timed_out || r.cancelled);

  RunOutcome captured{.captured = std::make_pair(preview("o"), preview("e")), .exit_status = 3};
  r = finish(std::move(captured));
  EXPECT_EQ(r.exit_code, 3);
  EXPECT_EQ(r.stdout, preview("o"));
  EXPECT_EQ(r.stderr, preview("e"));
}

TEST_F(FinishTest, InMemoryStreamsAreCleanedMaskedAndCut) {
  std::string long_out;
  for (int i = 0; i < 200; ++i) long_out += "line " + std::to_string(i) + " pw=hunter22\n";
  ExecResult r = finish({.stdout = long_out, .stderr = "\x1b[31mfail\x1b[0m\r\n", .exit_status = 0},
                        {"hunter22"}, 1000);
  EXPECT_EQ(r.stderr.text, "fail\n");
  EXPECT_EQ(r.stderr.total_bytes, 15u);  // what the command wrote, escapes and all
  EXPECT_FALSE(r.stderr.truncated);
  EXPECT_TRUE(r.stdout.truncated);
  EXPECT_EQ(r.stdout.text.find("hunter22"), std::string::npos);
  ASSERT_TRUE(r.stdout.full_output_path);
  const std::string saved = test::read_file(*r.stdout.full_output_path);
  EXPECT_NE(saved.find("line 199 pw=******\n"), std::string::npos);
  EXPECT_EQ(saved.find("hunter22"), std::string::npos);
  EXPECT_NE(r.stdout.full_output_path->find("web1-stdout"), std::string::npos);
}

}  // namespace
}  // namespace vorn
