// `vorn file` as users run it: the built program, its daemon and a real sshd;
// contents checked byte for byte on the host.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "cli/cli_e2e.hpp"

namespace vorn {
namespace {

using Out = test::CliOut;
using FileE2e = test::CliE2e;

TEST_F(FileE2e, ReadNumbersLinesWithItsFooter) {
  remote().put("notes.txt", "one\ntwo\nthree");
  remote().put("crlf.txt", "a\r\nb\r\n");
  Out o = run("file read web1 " + r("notes.txt"));
  ASSERT_EQ(o.code, 0) << o.err;
  EXPECT_EQ(o.out, "     1\tone\n     2\ttwo\n     3\tthree\n[vorn no final newline]\n");
  o = run("file read web1 " + r("notes.txt") + " --offset 2 --limit 1");
  EXPECT_EQ(o.out,
            "     2\ttwo\n[vorn no final newline]\n[hint] showing lines 2-2 of 3; continue with --offset 3\n")
      << o.err;
  o = run("file read web1 " + r("crlf.txt"));
  EXPECT_EQ(o.out, "     1\ta\n     2\tb\n[vorn eol=crlf]\n") << o.err;
  o = run("--json file read web1 " + r("crlf.txt"));
  EXPECT_TRUE(o.out.starts_with("{\"path\":\"" + r("crlf.txt") + "\",\"total_lines\":2,")) << o.out;
  EXPECT_NE(o.out.find("\"sha256\":\"" + test::hex_sha256("a\r\nb\r\n") + "\""), std::string::npos) << o.out;
  EXPECT_EQ(o.out.find("no_final_newline"), std::string::npos) << o.out;

  // Errors keep their code; numbers go through the decimal check.
  const test::Refusal refused[] = {
      {"file read web1 " + r("missing"), 66, "error[NOT_FOUND]: "},
      {"file read web9 /etc/hostname", 66, "error[NOT_FOUND]: "},
      {"file read web1 /x --offset -1", 64, "error: --offset needs a value, got '-1'"},
      {"file read web1 /x --limit 1e3", 64, "--limit: '1e3' is not a decimal unsigned number\n"},
  };
  expect_refusals(refused);
}

TEST_F(FileE2e, WriteIsByteForByte) {
  // From a file: CRLF and no final line feed kept.
  const std::string crlf = "first\r\nsecond";
  std::ofstream(l("local.txt"), std::ios::binary) << crlf;
  Out o = run("file write web1 " + r("w.txt") + " --from-file '" + l("local.txt") + "'");
  ASSERT_EQ(o.code, 0) << o.err;
  EXPECT_EQ(o.out, "wrote 13 bytes to " + r("w.txt") + " (sha256 " + test::hex_sha256(crlf).substr(0, 12) + ")\n");
  EXPECT_EQ(test::read_file(r("w.txt")), crlf);
  // From stdin: bytes that are not UTF-8; the old content goes to a backup.
  const std::string raw("\xff\xfe\x00\r\n", 5);
  o = run("file write web1 " + r("w.txt") + " --stdin", raw);
  ASSERT_EQ(o.code, 0) << o.err;
  EXPECT_NE(o.out.find(", backup: "), std::string::npos) << o.out;
  EXPECT_EQ(test::read_file(r("w.txt")), raw);
  // From --content, with --no-backup and an empty value.
  o = run("--json file write web1 " + r("w.txt") + " --no-backup --content ''");
  EXPECT_EQ(o.out, "{\"path\":\"" + r("w.txt") + "\",\"bytes\":0,\"sha256\":\"" + test::hex_sha256("") + "\"}\n") << o.err;
  EXPECT_EQ(test::read_file(r("w.txt")), "");

  // A stale precondition and a missing parent are the engine's refusals.
  o = run("file write web1 " + r("w.txt") + " --content x --expect-sha256 " + test::hex_sha256("other"));
  EXPECT_EQ(o.code, 75) << o.err;
  EXPECT_EQ(test::read_file(r("w.txt")), "");
  o = run("file write web1 " + r("no/such/f") + " --content x");
  EXPECT_EQ(o.code, 66) << o.err;
  o = run("file write web1 " + r("made/f") + " --content x --mkdirs");
  EXPECT_EQ(o.code, 0) << o.err;
  EXPECT_EQ(test::read_file(r("made/f")), "x");

  // A name with a line feed, a tab and ESC: text answers show it escaped, JSON whole.
  const std::string odd = "\"$(printf '%s/n\\nl\\tt\\033[31mx' '" + remote().str() + "')\"";
  const std::string shown = remote().str() + "/n\\nl\\tt\\x1b[31mx";
  o = run("file write web1 " + odd + " --content x --no-backup");
  EXPECT_EQ(o.out,
            "wrote 1 bytes to " + shown + " (sha256 " + test::hex_sha256("x").substr(0, 12) + ")\n")
      << o.err;
  EXPECT_EQ(test::read_file(remote().str() + "/n\nl\tt\x1b[31mx"), "x");
  o = run("--json file write web1 " + odd + " --content y");
  EXPECT_TRUE(o.out.starts_with("{\"path\":\"" + remote().str() + "/n\\nl\\tt\\u001b[31mx\","))
      << o.out;
  EXPECT_NE(o.out.find("%n\\nl\\tt\\u001b[31mx."), std::string::npos)
      << "the backup, whole: " << o.out;
  o = run("file edit web1 " + odd + " --old y --new z");
  EXPECT_TRUE(o.out.starts_with("edited " + shown + " (1 replacement), backup: ")) << o.out;
  const std::string first_line = o.out.substr(0, o.out.find('\n'));
  EXPECT_NE(first_line.find("%n\\nl\\tt\\x1b[31mx."), std::string::npos) << o.out;
  EXPECT_EQ(first_line.find('\t'), std::string::npos) << o.out;
  EXPECT_EQ(o.out.find('\x1b'), std::string::npos) << o.out;

  // Local rules before anything is sent.
  const test::Refusal refused[] = {
      {"file write web1 /x --from-file '" + l("missing") + "'", 66,
       "error[NOT_FOUND]: " + l("missing") + ": No such file or directory"},
      {"file write web1 /x", 64, "error[USAGE]: give the content with --from-file, --stdin or --content\n"},
      {"file write web1 /x --stdin --content y", 64, ""},
      {"file write web1 /x --from-file a --content y", 64, ""},
  };
  expect_refusals(refused);
}

// Content over the 64 MiB cap is refused as the cap's USAGE error before it is read
// whole or sent: a file by its size, one byte over; standard input as soon as more
// than the cap has come, leaving the rest unread (the writer finds the pipe closed).
// Nothing reaches the daemon, so the engine records no write.
TEST_F(FileE2e, ContentOverTheCapIsRefusedBeforeItIsReadWholeOrSent) {
  const std::string big = l("big");
  std::ofstream(big).close();
  std::filesystem::resize_file(big, 64 * 1048576 + 1);  // sparse: nothing to write out
  Out o = run("file write web1 " + r("big") + " --from-file '" + big + "'");
  EXPECT_EQ(o.code, 64);
  EXPECT_EQ(o.err,
            "error[USAGE]: content is 64 MB; `file write` takes up to 64 MB\n"
            "hint: copy large files with `vorn cp LOCAL HOST:PATH` (atomic, resumable)\n");

  const std::string drained = l("drained");
  const std::string piped = "{ head -c 200000000 /dev/zero && touch '" + drained + "'; } | " +
                            vorn_command() + "file write web1 " + r("big") + " --stdin >'" +
                            l("out") + "' 2>'" + l("err") + "'";
  const int status = std::system(piped.c_str());
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 64);
  EXPECT_EQ(test::read_file(l("err")),
            "error[USAGE]: content is over 64 MB; `file write` takes up to 64 MB\n"
            "hint: copy large files with `vorn cp LOCAL HOST:PATH` (atomic, resumable)\n");
  EXPECT_FALSE(std::filesystem::exists(drained));

  EXPECT_FALSE(std::filesystem::exists(r("big")));
  EXPECT_EQ(test::read_file(home() / "audit.jsonl").find("file_write"), std::string::npos);
}

TEST_F(FileE2e, EditListAndStat) {
  remote().put("cfg", "port = 80\nhost = a\n");
  Out o = run("file edit web1 " + r("cfg") + " --old 'port = 80' --new 'port = 8080'");
  ASSERT_EQ(o.code, 0) << o.err;
  EXPECT_TRUE(o.out.starts_with("edited " + r("cfg") + " (1 replacement), backup: ")) << o.out;
  EXPECT_EQ(test::read_file(r("cfg")), "port = 8080\nhost = a\n");
  // The old text from a file, its final line feed included.
  std::ofstream(l("old")) << "host = a\n";
  o = run("file edit web1 " + r("cfg") + " --old-file '" + l("old") + "' --new 'host = b\n' --no-backup");
  EXPECT_EQ(o.code, 0) << o.err;
  EXPECT_EQ(test::read_file(r("cfg")), "port = 8080\nhost = b\n");
  o = run("file edit web1 " + r("cfg") + " --old 'absent' --new x");
  EXPECT_NE(o.code, 0);
  EXPECT_EQ(test::read_file(r("cfg")), "port = 8080\nhost = b\n");
  o = run("file edit web1 " + r("cfg") + " --new x");
  EXPECT_EQ(o.code, 64) << o.err;

  std::filesystem::create_directory(r("sub"));
  remote().put("sub/inner", "12345");
  std::filesystem::create_directory(r("empty"));
  o = run("file ls web1 " + r(""));
  ASSERT_EQ(o.code, 0) << o.err;
  EXPECT_NE(o.out.find(" sub/\n"), std::string::npos) << o.out;
  EXPECT_NE(o.out.find(" cfg\n"), std::string::npos) << o.out;
  o = run("file ls web1 " + r("empty"));
  EXPECT_EQ(o.code, 0) << o.err;
  EXPECT_EQ(o.out, "");
  o = run("--json file ls web1 " + r("empty"));
  EXPECT_EQ(o.out, "[]\n");
  o = run("file stat web1 " + r("sub/inner"));
  EXPECT_TRUE(o.out.starts_with("file   ")) << o.out;
  EXPECT_NE(o.out.find(std::string(10, ' ') + "5 "), std::string::npos) << o.out;  // size in 10 columns
  EXPECT_TRUE(o.out.ends_with(" " + r("sub/inner") + "\n")) << o.out;
  o = run("file stat web1 " + r("sub"));
  EXPECT_TRUE(o.out.starts_with("dir ") && o.out.ends_with(" " + r("sub") + "/\n")) << o.out;
  o = run("file stat web1 " + r("nope"));
  EXPECT_EQ(o.code, 66) << o.err;
  EXPECT_EQ(o.err, "error[NOT_FOUND]: stat " + r("nope") +
                       ": No such file\nhint: list the folder above it (file ls) to check the "
                       "name; a path without a leading / starts in the login user's home folder\n");
}

// Answers that could not be written fail, and names holding control
// characters keep to one line of text without a byte the terminal would act on.
TEST_F(FileE2e, AnswersTellTheTruthAboutTheirWritesAndNames) {
  remote().put("notes.txt", "one\n");
  const std::string full =
      "error[IO]: could not write the answer to standard output: No space left on device (os "
      "error 28)\n";
  for (const std::string& args :
       {"file read web1 " + r("notes.txt"), "--json file read web1 " + r("notes.txt")}) {
    Out o = run_into(args, "/dev/full");
    EXPECT_EQ(o.code, 125) << args;
    EXPECT_EQ(o.err, full) << args;
  }

  std::filesystem::create_directory(r("odd"));
  remote().put("odd/two\nlines", "");
  remote().put("odd/red\x1b[31m", "");
  remote().put("odd/back\\slash", "");
  Out o = run("file ls web1 " + r("odd"));
  ASSERT_EQ(o.code, 0) << o.err;
  EXPECT_EQ(o.out.find('\x1b'), std::string::npos) << o.out;
  EXPECT_EQ(std::count(o.out.begin(), o.out.end(), '\n'), 3) << o.out;
  EXPECT_NE(o.out.find(" two\\nlines\n"), std::string::npos) << o.out;
  EXPECT_NE(o.out.find(" red\\x1b[31m\n"), std::string::npos) << o.out;
  EXPECT_NE(o.out.find(" back\\\\slash\n"), std::string::npos) << o.out;
  o = run("--json file ls web1 " + r("odd"));
  EXPECT_NE(o.out.find("\"name\":\"two\\nlines\""), std::string::npos) << o.out;
}

}  // namespace
}  // namespace vorn
