// The frame of a status run: sections, OS detection text, the script chosen, and
// how a run is judged (sudo refused, incomplete, complete) before and after parsing.

#include <gtest/gtest.h>

#include "engine/probe/probe_runner.hpp"
#include "probe/probe_fixtures.hpp"

namespace vorn {
namespace {

TEST(StatusProbe, SplitSections) {
  const Sections s = split_sections("banner\r\n@@ a \r\nx\r\n\r\n@@b\ny\n@@a\nz\n@@\nlast");
  EXPECT_EQ(s, (Sections{{"a", "z\n"}, {"b", "y\n"}, {"", "last\n"}}));
  EXPECT_TRUE(split_sections("no markers\n").empty());
}

TEST(StatusProbe, OsKindFromUname) {
  struct Case {
    const char* out;
    const char* kind;
  } cases[] = {
      {"Linux\r\n", "linux"},
      {"  Darwin  ", "darwin"},
      {"FreeBSD\n", "freebsd"},
      {"Welcome to web1\n\nLinux\n\n", "linux"},  // a login banner before the answer
      {"SunOS\n", "sunos"},
  };
  for (const Case& c : cases) EXPECT_EQ(*os_kind_from_uname(c.out), c.kind) << c.out;
  for (const char* empty : {"", " \n\r\n"}) {
    auto r = os_kind_from_uname(empty);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().code, ErrorCode::kRemote);
    EXPECT_EQ(r.error().message,
              "cannot determine remote OS (uname failed); only Unix-like hosts are supported");
    EXPECT_FALSE(r.error().hint);
  }
}

TEST(StatusProbe, ScriptChoiceAndTopPlaceholder) {
  for (const char* k : {"darwin", "freebsd", "openbsd", "netbsd", "dragonfly"}) {
    EXPECT_EQ(status_script_for(k, 5)->find("@@sockstat") != std::string::npos, true) << k;
  }
  EXPECT_FALSE(status_script_for("sunos", 5));
  EXPECT_FALSE(status_script_for("Linux", 5));
  const std::string top0 = *status_script_for("linux", 0);
  EXPECT_EQ(top0.find("__TOP1__"), std::string::npos);
  EXPECT_NE(top0.find("head -n 1\n"), std::string::npos);
  EXPECT_NE(status_script_for("linux", 5)->find("head -n 6\n"), std::string::npos);
  EXPECT_NE(status_script_for("linux", UINT64_MAX)->find("head -n 18446744073709551616\n"),
            std::string::npos);
}

RunOutcome outcome(std::string out, std::optional<std::uint32_t> status, std::string err = {}) {
  RunOutcome r;
  r.stdout = std::move(out);
  r.stderr = std::move(err);
  r.exit_status = status;
  r.timed_out = !status;
  return r;
}

TEST(StatusProbe, RunsJudged) {
  const std::string full = test::probe_fixture("linux_full.txt");
  // Complete, as a normal user whose ports show owners and whose kernel log reads.
  auto s = assemble_status("linux", outcome(full, 0), false, 1);
  ASSERT_TRUE(s.ok());
  EXPECT_TRUE(s->notes.empty());
  EXPECT_EQ(s->top_cpu.size(), 1u);
  ASSERT_FALSE(s->findings.empty());
  EXPECT_EQ(s->findings[0].message, "filesystem / is 96% full (0.0 GB free)");
  EXPECT_EQ(s->findings.back().message, "host rebooted 5 minutes ago");

  // Cut after the pscpu marker: the note names it, no hints (no user section).
  const std::string cut = full.substr(0, full.find("@@psmem")) + "@@psmem\n   PID";
  s = assemble_status("linux", outcome(cut, std::nullopt), false, 5);
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(s->notes, std::vector<std::string>{"the status script stopped during 'psmem' (timed "
                                               "out); later sections are missing"});
  EXPECT_FALSE(s->top_cpu.empty());
  EXPECT_TRUE(s->ports.empty());

  // Ports without owners and no kernel log, as a normal user: both hints, in order.
  std::string unprivileged = full;
  unprivileged.replace(unprivileged.find("users:((\"sshd\",pid=612,fd=3))"), 29, "");
  unprivileged.replace(unprivileged.find("users:((\"sshd\",pid=612,fd=4))"), 29, "");
  unprivileged.replace(unprivileged.find("users:((\"other\",pid=1,fd=3))"), 28, "");
  unprivileged.replace(unprivileged.find("@@oomsrc\ndmesg"), 14, "@@oomsrc\nnone");
  s = assemble_status("linux", outcome(unprivileged, 0), false, 5);
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(s->notes, (std::vector<std::string>{
                          "ports show no owning process without root: add --sudo",
                          "kernel log not readable, OOM kills unknown: add --sudo"}));
  // The same as root, or on another kind: no hints.
  std::string as_root = unprivileged;
  as_root.replace(as_root.find("@@user\nvorntest"), 15, "@@user\nroot");
  EXPECT_TRUE(assemble_status("linux", outcome(as_root, 0), false, 5)->notes.empty());
  EXPECT_TRUE(assemble_status("freebsd", outcome(unprivileged, 0), false, 5)->notes.empty());

  // "end" without "uname" is complete.
  EXPECT_TRUE(assemble_status("linux", outcome("@@end\n", 0), false, 5).ok());
}

TEST(StatusProbe, FailedRuns) {
  // Sudo refused by the wrapper: status 126, nothing printed.
  auto r = assemble_status("linux",
                           outcome("", 126, "  vorn: sudo: wrong sudo password [Sorry, try again.]\n"),
                           true, 5);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().code, ErrorCode::kAuth);
  EXPECT_EQ(r.error().message,
            "status --sudo: vorn: sudo: wrong sudo password [Sorry, try again.]");
  EXPECT_EQ(r.error().hint, "store the sudo password with `vorn host set-password <host> --sudo`");
  // 126 without sudo: not a sudo failure, but nothing usable came.
  r = assemble_status("linux", outcome("", 126, "boom"), false, 5);
  EXPECT_EQ(r.error().code, ErrorCode::kRemote);
  EXPECT_EQ(r.error().message, "status script did not complete: boom");
  EXPECT_FALSE(r.error().hint);
  // 126 with sudo but a uname section: parsed.
  EXPECT_TRUE(assemble_status("linux", outcome("@@uname\nLinux h 6 x\n", 126), true, 5).ok());
  // Markers, but neither end nor uname; an empty standard error leaves the space.
  r = assemble_status("linux", outcome("@@osrel\nx\n", 1), false, 5);
  EXPECT_EQ(r.error().message, "status script did not complete: ");
  // No stored password: sudo's own refusal, no section.
  r = assemble_status("linux", outcome("", 1, "sudo: a password is required\n"), true, 5);
  EXPECT_EQ(r.error().message, "status script did not complete: sudo: a password is required");
}

}  // namespace
}  // namespace vorn
