/*
 * Checks how finished exec results become the text and the exit code that a run ends with.
 * host_result builds a result in memory, each test changes its fields, and format_exec_result or
 * exec_exit_code turns it into an answer. A single result keeps its two streams apart and gets its
 * notes on stderr, while two results are merged into one report on stdout. The last test covers
 * the mapping from error codes to statuses and the narrowing to what a process can return.
 */
#include "cli/exec_text.hpp"

#include <gtest/gtest.h>

#include "cli/exit_codes.hpp"

namespace vorn {
namespace {

// An empty code stands for a host that reported no exit status; streams, signal and error keep
// their defaults until a test sets them.
ExecResult host_result(std::string host, std::optional<std::int64_t> code) {
  ExecResult r;
  r.host = std::move(host);
  r.exit_code = code;
  r.execution_state = "completed";
  return r;
}

TEST(ExecText, OneHostPassesOutputThroughAndAppendsNotes) {
  ExecResult r = host_result("web1", 0);
  r.stdout.text = "out\n";
  r.stderr.text = "err";
  ExecText t = format_exec_result(std::span(&r, 1));
  EXPECT_EQ(t.stdout, "out\n");
  EXPECT_EQ(t.stderr, "err");
  EXPECT_EQ(t.exit_code, 0);

  // A non-zero code brings the status note. "warn" has no final line feed, so one is put in first
  // to keep the note on its own line; 500 ms prints as 0.5s.
  r.exit_code = 3;
  r.stderr.text = "warn";
  r.duration_ms = 500;
  t = format_exec_result(std::span(&r, 1));
  EXPECT_EQ(t.stderr, "warn\n[vorn] exit=3 time=0.5s\n");
  EXPECT_EQ(t.exit_code, 3);

  // Many notes at once, to fix their order. Only stdout has a full_output_path, so only its line
  // ends in "full:", and 1234 ms is cut to 1.2s.
  r.stderr.text.clear();
  r.exit_code.reset();
  r.duration_ms = 1234;
  r.hint = "h";
  r.stdout.truncated = true;
  r.stdout.total_bytes = 99;
  r.stdout.full_output_path = "/o/x";
  r.stderr.truncated = true;
  r.stderr.total_bytes = 12;
  r.stderr.capture_error = "disk full";
  r.stderr.saved_bytes = 5;
  r.stderr.dropped_bytes = 7;
  t = format_exec_result(std::span(&r, 1));
  EXPECT_EQ(t.stderr,
            "[vorn] exit=none time=1.2s\n"
            "[vorn] stdout truncated (99 bytes total), full: /o/x\n"
            "[vorn] stderr truncated (12 bytes total)\n"
            "[vorn] hint: h\n"
            "[vorn] stderr incomplete: saved=5 dropped=7 partial=unavailable\n");
  // A missing status alone would give 255; stderr being both truncated and not captured turns it
  // into 125.
  EXPECT_EQ(t.exit_code, 125);
}

// A file that could not be written (a full disk) under a preview that holds the whole
// output loses nothing: the command's exit code stands and the note names the file.
TEST(ExecText, AFailedFileUnderAWholePreviewIsAWarning) {
  ExecResult r = host_result("web1", 0);
  r.stdout.text = "hi\n";
  // The total equals the three bytes of "hi\n" and truncated stays false, which is what makes the
  // preview whole although the file got none of them.
  r.stdout.total_bytes = 3;
  r.stdout.dropped_bytes = 3;
  r.stdout.partial_output_path = "/o/web1-stdout.log";
  r.stdout.capture_error = "output file write failed: No space left on device (os error 28)";
  r.hint = "the output shown is complete; its file is not: stdout=" + *r.stdout.capture_error +
           " stderr=saved";
  const ExecText t = format_exec_result(std::span(&r, 1));
  EXPECT_EQ(t.stdout, "hi\n");
  EXPECT_EQ(t.stderr, "[vorn] hint: " + *r.hint +
                          "\n[vorn] stdout file incomplete: saved=0 dropped=3 "
                          "partial=/o/web1-stdout.log\n");
  EXPECT_EQ(t.exit_code, 0);
}

TEST(ExecText, ExitCodeRules) {
  struct Case {
    const char* name;
    ExecResult r;
    std::int64_t code;
  };
  auto with = [](auto f) {
    ExecResult r = host_result("h", std::nullopt);
    f(r);
    return r;
  };
  // TERM gives 128 + 15 = 143. The lower-case name is not recognised and gets 137, the same value
  // as SIGKILL.
  const Case cases[] = {
      {"no status", with([](ExecResult&) {}), 255},
      {"SIGKILL", with([](ExecResult& r) { r.signal = "SIGKILL"; }), 137},
      {"TERM", with([](ExecResult& r) { r.signal = "TERM"; }), 143},
      {"lower case", with([](ExecResult& r) { r.signal = "sigterm"; }), 137},
      {"timed out with 0", with([](ExecResult& r) {
         // The timeout outranks the status, so a command that was cut off does not read as
         // success.
         r.exit_code = 0;
         r.timed_out = true;
       }),
       124},
      {"cancelled sent", with([](ExecResult& r) {
         // Cancelling outranks the connect error, which would give 69 by itself.
         r.cancelled = true;
         r.execution_state = "sent";
         r.error = Error(ErrorCode::kConnect, "x");
       }),
       130},
      {"cancelled unknown timeout", with([](ExecResult& r) {
         r.cancelled = true;
         r.execution_state = "unknown";
         r.error = Error(ErrorCode::kTimeout, "x");
       }),
       124},
      {"auth error", with([](ExecResult& r) { r.error = Error(ErrorCode::kAuth, "x"); }), 77},
      {"status 256 kept", with([](ExecResult& r) { r.exit_code = 256; }), 256},
      {"stdout lost", with([](ExecResult& r) {
         // With a cut preview and a failed file, part of the output exists nowhere, so 125
         // replaces even a 0.
         r.exit_code = 0;
         r.stdout.truncated = true;
         r.stdout.capture_error = "disk full";
       }),
       125},
      {"stderr lost", with([](ExecResult& r) {
         r.exit_code = 3;
         r.stderr.truncated = true;
         r.stderr.capture_error = "disk full";
       }),
       125},
      {"file failed, preview whole", with([](ExecResult& r) {
         r.exit_code = 3;
         r.stdout.capture_error = "disk full";
         r.stderr.capture_error = "disk full";
       }),
       3},
      {"truncated, file whole", with([](ExecResult& r) {
         // Truncation without a capture error loses nothing, so the status stands.
         r.exit_code = 0;
         r.stdout.truncated = true;
       }),
       0},
  };
  for (const Case& c : cases) EXPECT_EQ(exec_exit_code(c.r), c.code) << c.name;
}

TEST(ExecText, SeveralHosts) {
  std::vector<ExecResult> rs{host_result("a", 0), host_result("b", 5), host_result("c", 5)};
  // Codes 0, 5 and 5 agree on one failure, which is passed on; 3, 5 and 5 differ and collapse to
  // 1.
  EXPECT_EQ(format_exec_result(rs).exit_code, 5);
  rs[0].exit_code = 3;
  EXPECT_EQ(format_exec_result(rs).exit_code, 1);
  EXPECT_EQ(format_exec_result({}).exit_code, 0);
  EXPECT_EQ(format_exec_result({}).stdout, "");

  std::vector<ExecResult> two{host_result("a", 0), host_result("b", std::nullopt)};
  two[0].stdout.text = "x";
  two[0].stderr.text = "e\n";
  two[0].duration_ms = 1500;
  two[1].error = Error(ErrorCode::kConnect, "refused", "check it");
  two[1].host_key = "new key";
  const ExecText t = format_exec_result(two);
  EXPECT_EQ(t.stdout,
            "=== a (exit 0, 1.5s) ===\nx\n--- stderr ---\ne\n"
            "[vorn] new key\n=== b (error) ===\nrefused\nhint: check it\n");
  // With two hosts, even what host a wrote to stderr goes to stdout, under its own separator.
  EXPECT_EQ(t.stderr, "");
  EXPECT_EQ(t.exit_code, 69);
}

TEST(ExitCodes, ErrorTableAndProcessRange) {
  EXPECT_EQ(error_exit_code(ErrorCode::kUsage), 64);
  EXPECT_EQ(error_exit_code(ErrorCode::kNotFound), 66);
  EXPECT_EQ(error_exit_code(ErrorCode::kAlreadyExists), 64);
  EXPECT_EQ(error_exit_code(ErrorCode::kSecret), 77);
  EXPECT_EQ(error_exit_code(ErrorCode::kBusy), 75);
  EXPECT_EQ(error_exit_code(ErrorCode::kDaemon), 125);
  EXPECT_EQ(error_exit_code(ErrorCode::kIo), 125);
  EXPECT_EQ(error_exit_code(ErrorCode::kInternal), 125);
  // A status that 8 bits cannot carry must not read as success.
  EXPECT_EQ(process_exit_code(256), 125);
  // exec_exit_code keeps 256 as it is, so the narrowing happens here: the low 8 bits of 256 would
  // be 0.
  EXPECT_EQ(process_exit_code(-1), 125);
  EXPECT_EQ(process_exit_code(255), 255);
  EXPECT_EQ(process_exit_code(0), 0);
}

}  // namespace
}  // namespace vorn
