// File read, write and edit against a real sshd, as the test users scripts/setup made.

#include <gtest/gtest.h>

#include <sys/mount.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <thread>

#include "core/random_id.hpp"
#include "engine/files/file_scripts.hpp"
#include "engine/files/files.hpp"
#include "env/files_env.hpp"
#include "harness/process_run.hpp"
#include "harness/relay.hpp"
#include "support/small_disk.hpp"

namespace vorn::test {
namespace {

using namespace std::chrono_literals;

// Checks the reading, writing and editing of remote files at two levels. The helpers that build
// scripts and error texts, parse headers, number lines and choose line endings are called directly
// with literal input, and the read script is run under local shells. The other tests need root:
// they start an sshd, make a folder for a test user and hand run_as a coroutine that works on one
// pooled connection. The server is on the same machine, so a test compares the answer with what it
// finds on disk through plain file calls. Files made outside the test's own folder, such as
// backups in the user's home, are removed by hand.
constexpr const char* kUser = "vorntest";

TEST(FileFrame, PureTexts) {
  // Within single quotes a shell can't escape a quote, so each inner one becomes '\'': close the
  // string, add an escaped quote, open it again.
  EXPECT_EQ(sh_c_command("echo 'a b'"), R"(sh -c 'echo '\''a b'\''')");
  // Trailing slashes shrink to the one separator, and an empty folder or "." adds no prefix:
  // "dir//" gives "dir/f", "//" keeps the root and gives "/f". A leading "./" is left as it is.
  struct {
    const char* folder;
    const char* want;
  } joins[] = {{"", "f"},          {".", "f"},       {"/", "/f"},
               {"dir//", "dir/f"}, {"./d", "./d/f"}, {"//", "/f"}};
  for (const auto& j : joins) EXPECT_EQ(join_remote_path(j.folder, "f"), j.want) << j.folder;
  // The tilde is replaced when it stands alone or comes right before a slash. "~root/x" names
  // another user's home, which the home passed in says nothing about, so it stays unchanged.
  EXPECT_EQ(expand_tilde("~", "/home/u"), "/home/u");
  EXPECT_EQ(expand_tilde("~/a b", "/home/u"), "/home/u/a b");
  EXPECT_EQ(expand_tilde("~root/x", "/home/u"), "~root/x");

  RunOutcome out;
  out.stderr = "cat: /x: No such file or directory\n";
  // The error is made from what the remote program wrote to stderr: its text decides the code, and
  // its final line feed is dropped from the message.
  Error e = remote_file_error("read", "/x", out, true);
  EXPECT_EQ(e.code, ErrorCode::kNotFound);
  EXPECT_EQ(e.message, "read /x: cat: /x: No such file or directory");
  out.stderr = "cat: /x: Permission denied";
  // The last argument says whether sudo was in use. The same "Permission denied" gets the --sudo
  // hint without it and no hint with it, since the advice would then lead nowhere.
  EXPECT_EQ(remote_file_error("read", "/x", out, false).hint, "retry with --sudo");
  EXPECT_EQ(remote_file_error("read", "/x", out, true).hint, std::nullopt);
  out.stderr = "sudo: a password is required";
  EXPECT_EQ(remote_file_error("write", "/x", out, true).hint,
            "store the sudo password with `vorn host set-password <host> --sudo`");
}

TEST(FileRead, HeaderAndNumbering) {
  // A plus sign before the size is accepted, and "sha=-" is the script's way of saying that it has
  // no digest, which leaves the field empty instead of holding "-".
  auto h = parse_read_header("@VORN size=+12 nl=3 last=1 bin=0 sha=-");
  ASSERT_TRUE(h);
  EXPECT_EQ(h->size, 12u);
  EXPECT_TRUE(h->last);
  EXPECT_FALSE(h->sha256);
  EXPECT_FALSE(parse_read_header("@VORN size=-1"));
  EXPECT_FALSE(parse_read_header("@VORN size=1 junk"));
  EXPECT_FALSE(parse_read_header("@VOR"));

  // Numbering starts at the second argument, 7 here. Each number is right-aligned in six columns
  // and followed by a tab, and the CR of a CRLF ending is left out of the content. One CRLF and
  // one plain LF make the style "mixed".
  auto n = number_lines("a\r\nb\n", 7, false);
  EXPECT_EQ(n.content, "     7\ta\n     8\tb\n");
  EXPECT_EQ(n.eol, "mixed");
  n = number_lines("a\r\nb\r\npart", 1, true);  // cut at the cap: the partial line goes
  EXPECT_EQ(n.count, 2u);
  EXPECT_EQ(n.eol, "crlf");
  // A last line without its line feed gets one from the read script; a CR
  // before that one ends no CRLF line (a file of CR-only lines is one such line).
  n = number_lines("a\rb\rc\r\n", 1, false, 1);
  // A CR that is not part of a line ending is shown as the two characters \r, so the text stays on
  // one numbered line. No real CRLF is left, hence no style.
  EXPECT_EQ(n.content, "     1\ta\\rb\\rc\\r\n");
  EXPECT_EQ(n.eol, std::nullopt);
  n = number_lines("a\r\nb\r\n", 1, false, 2);
  EXPECT_EQ(n.eol, "mixed");
  n = number_lines("a\r\nb\r\n", 1, false);
  EXPECT_EQ(n.eol, "crlf");
  // This is how the read script hands over an overlong line: its first 8000 bytes, the byte 0x1f,
  // then the full length in digits. number_lines shows 2000 bytes of it and takes the 10000 in the
  // notice from those digits, not from the bytes it was given.
  n = number_lines(std::string(8000, 'x') + "\x1f" + "10000\n", 1, false);
  EXPECT_EQ(n.content, "     1\t" + std::string(2000, 'x') + "… [line truncated, 10000 bytes]\n");
  // A cut never splits a character.
  n = number_lines("a" + std::string(1000, '\xce') + "\n", 1, false);
  EXPECT_EQ(n.content.find("\xce…"), std::string::npos);
}

// The read script prints, byte for byte, what a script of one program per question
// prints (sizes, line count, last byte, NUL probe, digest, then the lines through awk
// and head): for files around each of its limits (8192 bytes, 64 KiB, 1 MiB, the
// 8000-byte line, the 8 MiB of output, the 0x01 byte its second reading ends records
// at), under dash and busybox sh, with mawk and with busybox awk, which splits records
// at a NUL byte.
TEST(FileRead, TheScriptPrintsWhatOneProgramPerQuestionPrints) {
  // The reference answer, one pass over the file per header field. last is 0 when a file that
  // isn't empty lacks its final line feed. bin is 1 when the first 8192 bytes get fewer once tr
  // drops the NULs, and then no lines follow the header. Otherwise awk prints lines $2 to $3,
  // shortening those above 8000 bytes, and head cuts the output at 8388608 bytes. The helper h has
  // to come from kHashPreamble.
  const std::string many_passes =
      std::string(
          R"SH(p="$1"; if [ ! -e "$p" ]; then cat -- "$p" >/dev/null; exit 1; fi; if [ -d "$p" ]; then echo 'is a directory' >&2; exit 1; fi; [ -r "$p" ] || { cat -- "$p" >/dev/null; exit 1; }; )SH") +
      std::string(kHashPreamble) +
      R"SH(s=$(wc -c < "$p" | tr -d ' '); n=$(wc -l < "$p" | tr -d ' '); last=1; if [ "$s" -gt 0 ] && [ "$(tail -c 1 < "$p" | wc -l | tr -d ' ')" = 0 ]; then last=0; fi; a=$(head -c 8192 < "$p" | wc -c | tr -d ' '); b=$(head -c 8192 < "$p" | tr -d '\000' | wc -c | tr -d ' '); bin=0; [ "$a" != "$b" ] && bin=1; sha=; [ "$s" -le 268435456 ] && sha=$(h "$p"); echo "@VORN size=$s nl=$n last=$last bin=$bin sha=${sha:--}"; [ $bin = 1 ] && exit 0; LC_ALL=C awk -v s="$2" -v e="$3" -v m=8000 'NR>=s { if (length($0) > m) printf "%s\037%d\n", substr($0, 1, m), length($0); else print } NR>=e { exit }' < "$p" | head -c 8388608)SH";
  TempDir dir;
  TempDir busybox_awk;
  // Busybox picks its program by the name it is called under, so a link named awk, in a folder put
  // first in PATH, is enough to make the scripts use its awk.
  std::filesystem::create_symlink("/usr/bin/busybox", busybox_awk / "awk");
  // Builds n numbered lines of width bytes, each with a line feed on top, so lines(500, 40) is 500
  // * 41 = 20500 bytes. The number at the front makes a wrong line range show up in the
  // comparison.
  auto lines = [](std::size_t n, std::size_t width) {
    std::string s;
    for (std::size_t i = 0; i < n; ++i) {
      std::string line = "line " + std::to_string(i + 1) + " ";
      line.resize(width, 'x');
      s += line + "\n";
    }
    return s;
  };
  auto with_nul_at = [](std::string s, std::size_t at) {
    s[at] = '\0';
    return s;
  };
  const std::string text8k = lines(200, 40).substr(0, 8192);
  // Long enough to put a NUL on either side of the probe's limit: at offset 8191 it is the last
  // byte probed and the file counts as binary, at 8192 it is the first one past the probe and the
  // lines are printed.
  const std::string text20k = lines(500, 40);
  struct Range {
    std::uint64_t first, last;
  };
  const std::vector<Range> usual = {{1, 2000}, {2, 3}};
  // Each file brings the ranges it is read with. The 3000-line one adds a range that runs past the
  // end, a single line and a start beyond the last line. The largest has 9438 lines of 1001 bytes,
  // 9447438 in all, which is over the 8388608-byte cap, and its range ends at the highest 64-bit
  // number.
  struct File {
    const char* name;
    std::string bytes;
    std::vector<Range> ranges;
  } files[] = {
      {"empty", "", usual},
      {"one byte", "a", usual},
      {"one line", "a\n", usual},
      {"no final line feed", "a\nb", usual},
      {"crlf", "a\r\nb\r\n", usual},
      {"blank lines", "\n\n\n", usual},
      {"nul first", with_nul_at(text8k, 0), usual},
      {"nul at 8191", with_nul_at(text20k, 8191), usual},
      {"nul at 8192", with_nul_at(text20k, 8192), usual},
      {"nul in the last line", with_nul_at(text8k, 8180), usual},
      {"exactly 8192 bytes", text8k, usual},
      {"8193 bytes, no final line feed", text8k + "z", usual},
      {"20 KiB", text20k, usual},
      {"ends with 0x01", "a\nb\x01", usual},
      {"0x01 first and last", "\x01a\n\x01", usual},
      {"64 KiB", lines(65536 / 64, 64), usual},
      {"64 KiB and a byte, no final line feed", lines(65536 / 64, 64) + "z", usual},
      {"long lines",
       std::string(10000, 'y') + "\n" + std::string(8001, 'z') + "\nshort\n" +
           std::string(8000, 'w'),
       usual},
      {"1 MiB exactly", lines(1048576 / 64, 64), usual},
      {"1 MiB and a byte, ending in NUL", lines(1048576 / 64, 64) + std::string(1, '\0'), usual},
      {"3000 lines", lines(3000, 20), {{1, 2000}, {2999, 5000}, {10, 10}, {3001, 3001}}},
      {"9 MiB of lines: the output cap",
       lines(9 * 1048576 / 1000 + 1, 1000),
       {{1, 18446744073709551615u}}},
  };
  // The shell is a list because busybox needs its applet name, "sh", as an argument of its own
  // before -c.
  struct Runner {
    const char* what;
    std::vector<std::string> shell;
    std::string path;
  } runners[] = {
      {"dash, mawk", {"/usr/bin/dash", "-c"}, "/usr/bin:/bin"},
      {"busybox sh, busybox awk",
       {"/usr/bin/busybox", "sh", "-c"},
       busybox_awk.str() + ":/usr/bin:/bin"},
  };
  for (const File& f : files) {
    const std::string path = (dir / "f").string();
    // The files take turns under one path, so each write has to replace the bytes of the file
    // before it.
    write_file(path, f.bytes);
    for (const Range& r : f.ranges) {
      for (const Runner& run : runners) {
        SCOPED_TRACE(std::string(f.name) + ", lines " + std::to_string(r.first) + "-" +
                     std::to_string(r.last) + ", " + run.what);
        // With -c the first word after the script becomes $0, so "sh" fills that place and path,
        // first and last arrive as $1, $2 and $3, where the reference script looks for them. env
        // sets the PATH that decides which awk is found.
        auto go = [&](const std::string& script) {
          std::vector<std::string> argv = {"env", "PATH=" + run.path};
          argv.insert(argv.end(), run.shell.begin(), run.shell.end());
          argv.insert(argv.end(),
                      {script, "sh", path, std::to_string(r.first), std::to_string(r.last)});
          return run_program(argv);
        };
        const ProgramRun want = go(many_passes);
        const ProgramRun got = go(read_script(path, r.first, r.last));
        // The reference has to succeed before its output can serve as a measure, so its failure
        // ends the test, while a difference in the tested script is recorded and the loop goes on.
        ASSERT_EQ(want.exit_code, 0) << want.err;
        EXPECT_EQ(got.exit_code, 0) << got.err;
        EXPECT_EQ(got.err, "");
        EXPECT_EQ(got.out.size(), want.out.size());
        // The texts are compared inside EXPECT_TRUE because they can be megabytes long: a failure
        // then prints the first 200 bytes of each instead of both in full.
        EXPECT_TRUE(got.out == want.out) << got.out.substr(0, 200) << "\n--- against ---\n"
                                         << want.out.substr(0, 200);
      }
    }
  }
}

TEST(FileRead, RealFiles) {
  VORN_REQUIRE_ROOT();
  VORN_START_SSHD(sshd, SshdOptions{});
  ExecEnv env;
  UserDir dir(kUser);
  // These two files lie in the user's home and not in the test's folder, so they get random names
  // to keep clear of what is there, and they need their own clean-up.
  const std::string home_name = "vorn-files-" + random_id(8);
  // A full path starts with a slash and could never look like an option. To put "-n5-..." in front
  // of the remote programs, the file must be read by its bare name, which is looked up from the
  // login user's home.
  const std::string dash_name = "-n5-" + random_id(6);
  std::string gbk = "\xc4\xe3\xba\xc3\n";  // 你好
  dir.put("empty", "");
  dir.put("crlf", "a\r\nb\r\n");
  dir.put("mixed", "a\r\nb");
  dir.put("cr-only", "a\rb\r");
  dir.put("long", std::string(10000, 'y') + "\n");
  // The length is given because a string built from the literal alone would end at the NUL. This
  // NUL falls within the probed first 8192 bytes, the one in late-nul at offset 9000 does not, so
  // the first file is refused and the second is read as text.
  dir.put("nul", std::string("a\0b\n", 4));
  dir.put("late-nul", std::string(9000, 'a') + std::string("\0", 1) + "\n");
  dir.put("gbk", gbk);
  dir.put("x=1.txt", "one\ntwo\n");
  dir.put("big", [] {
    std::string s;
    for (int i = 0; i < 3000; ++i) s += "line " + std::to_string(i + 1) + "\n";
    return s;
  }());
  write_file(home_of(kUser) + "/" + home_name, "home\n");
  write_file(home_of(kUser) + "/" + dash_name, "1\n2\n3\n4\n5\n6\n");
  // Removal sits in a destructor so that the files also go when the test function is left early,
  // by an exception for instance.
  struct Cleanup {
    std::string a, b;
    ~Cleanup() {
      std::filesystem::remove(a);
      std::filesystem::remove(b);
    }
  } cleanup{home_of(kUser) + "/" + home_name, home_of(kUser) + "/" + dash_name};

  run_as(env, *sshd, kUser, [&](PooledConn conn) -> asio::awaitable<void> {
    // Reads over this connection without sudo. An offset, limit or encoding that is left out
    // reaches read_remote_file as nullopt, so its own defaults apply.
    auto read = [&](std::string path, std::optional<std::uint64_t> offset = std::nullopt,
                    std::optional<std::uint64_t> limit = std::nullopt,
                    std::optional<std::string> enc = std::nullopt) {
      return read_remote_file(conn, std::move(path), offset, limit, std::move(enc), {});
    };
    auto aw1 = read(dir / "empty");
    FileContent fc = value_or_fail(co_await std::move(aw1));
    EXPECT_EQ(fc.total_lines, 0u);
    EXPECT_EQ(fc.end_line, 0u);
    EXPECT_EQ(fc.content, "");
    EXPECT_EQ(fc.hint, std::nullopt);
    EXPECT_EQ(fc.sha256, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");

    auto aw2 = read(dir / "crlf");
    fc = value_or_fail(co_await std::move(aw2));
    EXPECT_EQ(fc.content, "     1\ta\n     2\tb\n");
    EXPECT_EQ(fc.eol, "crlf");
    auto aw3 = read(dir / "mixed");
    fc = value_or_fail(co_await std::move(aw3));
    // The one line feed of "a\r\nb" is a CRLF, but the unfinished "b" counts as a line too:
    // total_lines is 2, the style is mixed and no_final_newline is set.
    EXPECT_EQ(fc.eol, "mixed");
    EXPECT_TRUE(fc.no_final_newline);
    EXPECT_EQ(fc.total_lines, 2u);
    auto aw3b = read(dir / "cr-only");
    fc = value_or_fail(co_await std::move(aw3b));
    EXPECT_EQ(fc.content, "     1\ta\\rb\\r\n");
    EXPECT_EQ(fc.eol, std::nullopt);
    EXPECT_TRUE(fc.no_final_newline);

    auto aw4 = read(dir / "long");
    fc = value_or_fail(co_await std::move(aw4));
    EXPECT_EQ(fc.content,
              "     1\t" + std::string(2000, 'y') + "… [line truncated, 10000 bytes]\n");

    auto aw5 = read(dir / "nul");
    auto bin = co_await std::move(aw5);
    // error() is read just when the call failed. A success is turned into kInternal, a code this
    // check doesn't expect, so it shows up as an ordinary mismatch. The same pattern is used for
    // the other expected failures.
    EXPECT_EQ(bin.ok() ? ErrorCode::kInternal : bin.error().code, ErrorCode::kUsage);
    auto aw6 = read(dir / "late-nul");
    EXPECT_TRUE((co_await std::move(aw6)).ok());

    auto aw7 = read(dir / "gbk");
    fc = value_or_fail(co_await std::move(aw7));
    EXPECT_EQ(fc.content, "     1\t你好\n");
    EXPECT_EQ(fc.encoding, "gbk");
    EXPECT_EQ(fc.hint,
              "file is not UTF-8; decoded as gbk (`vorn host edit HOST --encoding gbk` makes this "
              "permanent)");
    // With UTF-8 named by the caller the answer carries no encoding, whereas the gbk file above
    // had its guessed one reported together with a hint.
    auto aw8 = read(dir / "crlf", std::nullopt, std::nullopt, "UTF-8");
    fc = value_or_fail(co_await std::move(aw8));
    EXPECT_EQ(fc.encoding, std::nullopt);

    // Names that readers would take as an assignment or an option.
    auto aw9 = read(dir / "x=1.txt");
    fc = value_or_fail(co_await std::move(aw9));
    EXPECT_EQ(fc.content, "     1\tone\n     2\ttwo\n");
    auto aw10 = read(dash_name, 2, 2);
    fc = value_or_fail(co_await std::move(aw10));
    EXPECT_EQ(fc.content, "     2\t2\n     3\t3\n");
    EXPECT_EQ(fc.total_lines, 6u);
    auto aw11 = read("~/" + home_name);
    fc = value_or_fail(co_await std::move(aw11));
    EXPECT_EQ(fc.content, "     1\thome\n");

    // Without a limit a read stops after 2000 lines. The hint names the next offset, 2001, so a
    // caller can go on without a gap or a repeated line.
    auto aw12 = read(dir / "big");
    fc = value_or_fail(co_await std::move(aw12));
    EXPECT_EQ(fc.end_line, 2000u);
    EXPECT_EQ(fc.hint, "showing lines 1-2000 of 3000; continue with --offset 2001");
    // Starting past the end is not an error. The range comes back empty, with end_line one below
    // the offset (10 - 1 = 9), and the hint tells how many lines there are.
    auto aw13 = read(dir / "crlf", 10);
    fc = value_or_fail(co_await std::move(aw13));
    EXPECT_EQ(fc.end_line, 9u);
    EXPECT_EQ(fc.hint, "--offset 10 is past the end: the file has 2 lines");

    auto aw14 = read(dir / "nope");
    auto missing = co_await std::move(aw14);
    EXPECT_EQ(missing.ok() ? ErrorCode::kInternal : missing.error().code, ErrorCode::kNotFound);
    auto aw15 = read(dir.str());
    auto folder = co_await std::move(aw15);
    EXPECT_TRUE(!folder.ok() && folder.error().message.ends_with("is a directory"));
  });
}

TEST(FileWrite, ModesLinksBackupsAndPreconditions) {
  VORN_REQUIRE_ROOT();
  VORN_START_SSHD(sshd, SshdOptions{});
  ExecEnv env;
  UserDir dir(kUser);
  dir.put("old", "old\n", 0640);
  dir.put("target", "t\n");
  std::filesystem::create_symlink(dir / "target", dir / "link");
  dir.put("app", "app v0\n");
  dir.put("app.conf", "conf v0\n");
  const std::string backups = home_of(kUser) + "/.vorn/backups";
  std::string long_backup;
  // A backup is named after the full path with each "/" turned into "%", so /a/b gives a name that
  // starts with %a%b. This stem is therefore the start of the backup names of the files in the
  // test's folder, save for names too long to be spelled out.
  const std::string stem = [&] {
    std::string s = dir.str();
    std::replace(s.begin(), s.end(), '/', '%');
    return s;
  }();

  run_as(env, *sshd, kUser, [&](PooledConn conn) -> asio::awaitable<void> {
    auto write = [&](std::string path, std::string content, WriteOptions o = {}) {
      return write_remote_file(std::move(path), std::move(content), conn, std::move(o), {});
    };
    // A new file gets mode 0644 when no mode is asked for, and has no backup because nothing was
    // there before.
    auto aw16 = write(dir / "new", "hello");
    WriteResult w = value_or_fail(co_await std::move(aw16));
    EXPECT_EQ(read_file(dir / "new"), "hello");
    EXPECT_EQ(mode_of(dir / "new"), 0644);
    EXPECT_EQ(w.sha256, "2cf24dba5fb0a30e26e83b2ac5b9e29e1b161e5c1fa7425e73043362938b9824");
    EXPECT_EQ(w.backup, std::nullopt);
    EXPECT_EQ(w.path, dir / "new");

    // Replacing a file must not reset it: the mode stays 0640, not the 0644 of a new file, and the
    // owner stays the same.
    auto aw17 = write(dir / "old", "new\n");
    value_or_fail(co_await std::move(aw17));
    EXPECT_EQ(mode_of(dir / "old"), 0640);
    EXPECT_EQ(owner_of(dir / "old"), owner_of(dir.str()));
    auto aw18 = write(dir / "secret", "s", WriteOptions{.mode = "600"});
    value_or_fail(co_await std::move(aw18));
    EXPECT_EQ(mode_of(dir / "secret"), 0600);

    // A link is followed before the write. Renaming a new file over the link's own name would turn
    // the link into a regular file and leave the target with its old content; the answer names the
    // target for the same reason.
    auto aw19 = write(dir / "link", "via link\n");
    w = value_or_fail(co_await std::move(aw19));
    EXPECT_EQ(w.path, dir / "target");
    EXPECT_TRUE(std::filesystem::is_symlink(dir / "link"));
    EXPECT_EQ(read_file(dir / "target"), "via link\n");

    // A missing parent folder stops the write with a hint instead of being made silently. With
    // mkdirs both missing levels, a and a/b, are created.
    auto aw20 = write(dir / "a/b/c", "x");
    auto nodir = co_await std::move(aw20);
    EXPECT_EQ(nodir.ok() ? ErrorCode::kInternal : nodir.error().code, ErrorCode::kNotFound);
    EXPECT_EQ(nodir.ok() ? "" : *nodir.error().hint, "add --mkdirs to create it");
    auto aw21 = write(dir / "a/b/c", "x", WriteOptions{.mkdirs = true});
    value_or_fail(co_await std::move(aw21));
    EXPECT_EQ(read_file(dir / "a/b/c"), "x");

    // The expected digest is well-formed but not that of the file, so the write is refused as
    // kBusy and the message carries the current digest.
    auto aw22 = write(dir / "old", "z", WriteOptions{.expect_sha256 = std::string(64, 'A')});
    auto changed = co_await std::move(aw22);
    EXPECT_EQ(changed.ok() ? ErrorCode::kInternal : changed.error().code, ErrorCode::kBusy);
    EXPECT_TRUE(!changed.ok() &&
                changed.error().message.find("changed since it was read (sha256 now ") !=
                    std::string::npos);
    // Someone who expects certain content expects the file to exist, so a missing target is an
    // error here and not a reason to create it.
    auto aw23 = write(dir / "gone", "z", WriteOptions{.expect_sha256 = std::string(64, 'a')});
    auto gone = co_await std::move(aw23);
    EXPECT_EQ(gone.ok() ? "" : gone.error().message,
              dir / "gone" + " no longer exists; nothing was written");
    // Upper-case digest of the current content matches.
    auto aw24 =
        write(dir / "new", "again",
              WriteOptions{.expect_sha256 =
                               "2CF24DBA5FB0A30E26E83B2AC5B9E29E1B161E5C1FA7425E73043362938B9824"});
    value_or_fail(co_await std::move(aw24));

    // A mode is up to four octal digits: "0644" passes, as "600" did above. An empty text, the
    // digit 8, a letter or a fifth digit is refused.
    struct {
      const char* mode;
      bool ok;
    } modes[] = {{"0644", true}, {"", false}, {"8", false}, {"64a", false}, {"12345", false}};
    for (const auto& m : modes) {
      auto aw25 = write(dir / "m", "m", WriteOptions{.mode = m.mode});
      auto r = co_await std::move(aw25);
      EXPECT_EQ(r.ok(), m.ok) << m.mode;
    }
    // One byte over the limit is refused. The message gives 64 MB on both sides because the extra
    // byte is lost when the size is rounded; a write of exactly kWriteMaxBytes passes in
    // ExactCapIsAccepted.
    auto aw26 = write(dir / "big", std::string(kWriteMaxBytes + 1, 'b'));
    auto big = co_await std::move(aw26);
    EXPECT_EQ(big.ok() ? "" : big.error().message,
              "content is 64 MB; `file write` takes up to 64 MB");

    // Backups of app.conf are not backups of app: keep 1 for app leaves them alone,
    // and the fresh backup survives its own write's pruning.
    WriteOptions keep1{.backup_keep = 1, .backup_retention_days = 1, .backup = true};
    auto aw27 = write(dir / "app.conf", "conf v1\n", keep1);
    value_or_fail(co_await std::move(aw27));
    auto aw28 = write(dir / "app", "app v1\n", keep1);
    value_or_fail(co_await std::move(aw28));
    std::this_thread::sleep_for(1100ms);  // a later time stamp for the next backup's name
    // This write backs up "app v1" and then prunes to one, which removes the backup of "app v0"
    // made by the write before.
    auto aw29 = write(dir / "app", "app v2\n", keep1);
    w = value_or_fail(co_await std::move(aw29));
    EXPECT_TRUE(w.backup && std::filesystem::exists(*w.backup));
    EXPECT_EQ(w.backup ? read_file(*w.backup) : "", "app v1\n");
    EXPECT_EQ(names_with(backups, stem + "%app.conf.").size(), 1u);
    // The prefix "%app." also fits "%app.conf.", which is why two names are expected although app
    // itself keeps a single backup.
    auto app_backups = names_with(backups, stem + "%app.");
    EXPECT_EQ(app_backups.size(), 2u);  // one of app, one of app.conf
    EXPECT_EQ(mode_of(*w.backup), 0600);

    // A name of 255 bytes (the most a file system takes) is written and backed
    // up: the temporary and backup names fit, and the backups are pruned as any other's.
    const std::string longest = dir / std::string(255, 'L');
    auto aw33 = write(longest, "first\n");
    value_or_fail(co_await std::move(aw33));
    // "second" replaces and backs up "first", then "third" does the same to "second". After the
    // loop long_backup is the later of the two, which the checks below rely on.
    for (const char* content : {"second\n", "third\n"}) {
      auto aw34 = write(longest, content, keep1);
      w = value_or_fail(co_await std::move(aw34));
      EXPECT_EQ(read_file(longest), content);
      EXPECT_TRUE(w.backup && std::filesystem::exists(*w.backup));
      if (w.backup) {
        long_backup = *w.backup;
        // Older than the next one, which the pruning then keeps alone.
        std::filesystem::last_write_time(
            long_backup, std::filesystem::file_time_type::clock::now() - std::chrono::hours(1));
      }
    }
    EXPECT_EQ(read_file(long_backup), "second\n");
  });
  EXPECT_TRUE(names_with(dir.str(), ".vorn-tmp-").empty());
  // The backups are in the user's home, which outlives the test's folder, so they are removed here
  // by their common stem.
  for (const auto& n : names_with(backups, stem)) std::filesystem::remove(backups + "/" + n);
  if (!long_backup.empty()) {
    // The long name's backups are named by a digest of its path: the same for each.
    const std::string name = std::filesystem::path(long_backup).filename().string();
    // Up to its first dot the name is the digest, so that part with the dot picks out the backups
    // of this one path.
    const auto cut = name.find('.');
    const auto same = names_with(backups, name.substr(0, cut + 1));
    EXPECT_EQ(same.size(), 1u) << "pruned to one";
    for (const auto& n : same) std::filesystem::remove(backups + "/" + n);
  }
}

// A file bind-mounted over another (as containers mount /etc/hosts or a config file),
// undone when the test ends.
class BindMount {
 public:
  // Puts the file from over the file onto, so that both paths lead to the same file until the
  // unmount. Both files must exist beforehand. Nothing runs after mount() that could change errno,
  // so a caller can still print the reason when ok() is false.
  BindMount(const std::string& from, const std::string& onto) : onto_(onto) {
    ok_ = ::mount(from.c_str(), onto.c_str(), nullptr, MS_BIND, nullptr) == 0;
  }
  ~BindMount() {
    // Unmounts only what this object mounted. MNT_DETACH takes the mount out of the tree at once
    // even if a process still has the file open, where a plain unmount would fail as busy.
    if (ok_) ::umount2(onto_.c_str(), MNT_DETACH);
  }
  // Copies are ruled out because each one would unmount the same path when it goes.
  BindMount(const BindMount&) = delete;
  BindMount& operator=(const BindMount&) = delete;
  bool ok() const { return ok_; }

 private:
  std::string onto_;
  bool ok_ = false;
};

// Names holding a line feed (one at the end, too), a tab or ESC come back whole in the
// answer's path and backup (the script's lines used to cut them at the line feed), and
// the backup is there under that name.
TEST(FileWrite, NamesWithControlCharactersComeBackWhole) {
  VORN_REQUIRE_ROOT();
  VORN_START_SSHD(sshd, SshdOptions{});
  ExecEnv env;
  UserDir dir(kUser);
  run_as(env, *sshd, kUser, [&](PooledConn conn) -> asio::awaitable<void> {
    for (const std::string name : {"a\nb\tc\x1b[31mred", "trail\n"}) {
      const std::string path = dir / name;
      auto first = write_remote_file(path, "one", conn, {}, {});
      WriteResult w = value_or_fail(co_await std::move(first));
      EXPECT_EQ(w.path, path);
      // The name is used three times: the first write creates the file, this one backs up "one",
      // and the edit below backs up "two". Path and backup must come back intact from both the
      // write and the edit.
      auto second = write_remote_file(path, "two", conn, WriteOptions{.backup = true}, {});
      w = value_or_fail(co_await std::move(second));
      EXPECT_EQ(w.path, path);
      // Named after the path, "/" as "%" (a shell's $(...) drops a final line feed).
      std::string stem = path;
      std::replace(stem.begin(), stem.end(), '/', '%');
      while (stem.ends_with('\n')) stem.pop_back();
      EXPECT_TRUE(w.backup &&
                  w.backup->starts_with(home_of(kUser) + "/.vorn/backups/" + stem + "."))
          << (w.backup ? *w.backup : "no backup");
      EXPECT_EQ(w.backup ? read_file(*w.backup) : "", "one");
      EXPECT_EQ(read_file(path), "two");
      EditRequest change{std::nullopt, path, "two", "three", false};
      auto editing = edit_remote_file(conn, std::move(change), WriteOptions{.backup = true}, {});
      EditResult e = value_or_fail(co_await std::move(editing));
      EXPECT_EQ(e.path, path);
      EXPECT_EQ(e.backup ? read_file(*e.backup) : "", "two");
      for (const auto& b : {w.backup, e.backup}) {
        if (b) std::filesystem::remove(*b);
      }
    }
  });
}

// A bind-mounted file cannot be replaced by a rename (EBUSY): it is written in place,
// its bytes checked as a renamed file's are, its backup kept, and the answer says so.
// Before, the write failed with mv's "Device or resource busy" and no hint. Writing in
// place that fails part-way (its file system full) says the file may hold part of the
// new content and where its old content is.
TEST(FileWrite, ABindMountedFileIsWrittenInPlaceAndSaysSo) {
  VORN_REQUIRE_ROOT();
  VORN_START_SSHD(sshd, SshdOptions{});
  ExecEnv env;
  UserDir dir(kUser);
  dir.put("mounted", "old\n", 0640);
  dir.put("target", "placeholder\n");
  // From here target and mounted are one file, so the checks can read the result through mounted.
  // Had the write replaced the name target instead, mounted would still hold the old text.
  BindMount bound(dir / "mounted", dir / "target");
  ASSERT_TRUE(bound.ok()) << "mount --bind: " << std::strerror(errno);
  VORN_SMALL_DISK(disk, 64 * 1024);
  const std::string full = (disk->path() / "full").string();
  std::filesystem::permissions(disk->path(), std::filesystem::perms::all);
  write_file(full, std::string(4096, 'o'));
  dir.give(full);
  dir.put("onfull", "placeholder\n");
  // Declared after the disk, so it is undone first: the file bound here lies on that disk.
  BindMount on_full(full, dir / "onfull");
  ASSERT_TRUE(on_full.ok()) << "mount --bind: " << std::strerror(errno);
  // Filling comes last, once the 4096-byte file is in place. The new content needs 16 * 4096 bytes
  // and finds no room for the rest. The temporary file lies beside the target, in the test's
  // folder and not on this disk, so the failure comes in the copy over the mounted file.
  disk->fill();
  run_as(env, *sshd, kUser, [&](PooledConn conn) -> asio::awaitable<void> {
    const std::string in_place =
        "written in place, not atomically: it cannot be replaced by a rename (a mount point of "
        "its own, such as a bind-mounted file)";
    auto writing =
        write_remote_file(dir / "target", "new\n", conn, WriteOptions{.backup = true}, {});
    WriteResult w = value_or_fail(co_await std::move(writing));
    EXPECT_EQ(w.note, in_place);
    EXPECT_EQ(read_file(dir / "mounted"), "new\n");
    EXPECT_EQ(mode_of(dir / "mounted"), 0640);
    EXPECT_EQ(w.backup ? read_file(*w.backup) : "", "old\n");
    EditRequest change{std::nullopt, dir / "target", "new", "newer", false};
    auto editing = edit_remote_file(conn, std::move(change), WriteOptions{}, {});
    EditResult e = value_or_fail(co_await std::move(editing));
    EXPECT_EQ(e.note, in_place);
    EXPECT_EQ(read_file(dir / "mounted"), "newer\n");

    auto cut = write_remote_file(dir / "onfull", std::string(16 * 4096, 'n'), conn,
                                 WriteOptions{.backup = true}, {});
    auto failed = co_await std::move(cut);
    const Error f = failed.ok() ? Error(ErrorCode::kInternal, "written") : failed.error();
    EXPECT_EQ(f.code, ErrorCode::kRemote);
    // The backup is named after the whole path, so it is looked up by the last piece of its name.
    // Unless there is exactly one match the result is empty, and the comparison of the message
    // below then fails.
    const std::string backup = [&] {
      const auto names = names_with(home_of(kUser) + "/.vorn/backups", "onfull.");
      return names.size() == 1 ? home_of(kUser) + "/.vorn/backups/" + names[0] : std::string();
    }();
    EXPECT_EQ(f.message, "write " + dir / "onfull" +
                             ": it cannot be replaced by a rename (a mount point of its own, such "
                             "as a bind-mounted file), and writing it in place failed (cat: write "
                             "error: No space left on device); it may hold part of the new "
                             "content; its old content is in " +
                             backup);
    // The backup is complete although the target may not be: it was made before the first byte was
    // written in place, and it lies in the home, away from the full disk.
    EXPECT_EQ(backup.empty() ? "" : read_file(backup), std::string(4096, 'o'));
    if (!backup.empty()) std::filesystem::remove(backup);
    if (w.backup) std::filesystem::remove(*w.backup);
  });
  EXPECT_TRUE(names_with(dir.str(), ".vorn-tmp-").empty());
}

// Hosts that lack something the write uses. Without a SHA-256 program the write goes
// ahead as before but says that its precondition was not checked (a wrong one stopped
// nothing, silently); with a full ~/.vorn (a small tmpfs on it) a backup that cannot be
// made leaves nothing named as a backup (a 0-byte file used to stay, and a restore from
// "the latest backup" gave an empty file), and a write that finds no room says so
// with the next step.
TEST(FileWrite, HostsWithoutAHashToolOrRoomSayWhatBecameOfTheWrite) {
  VORN_REQUIRE_ROOT();
  VORN_START_SSHD(sshd, SshdOptions{});
  ExecEnv env;
  UserDir nodigest("vornnodigest");
  nodigest.put("f", "old\n");
  run_as(env, *sshd, "vornnodigest", [&](PooledConn conn) -> asio::awaitable<void> {
    const std::string cause =
        conn->alias + " has no SHA-256 program (sha256sum, shasum, sha256 or openssl)";
    // A missing hash program matters only when something had to be checked. A plain write goes
    // through without a note.
    auto plain = write_remote_file(nodigest / "g", "g\n", conn, {}, {});
    EXPECT_EQ(value_or_fail(co_await std::move(plain)).note, std::nullopt);
    // This digest does not match the file, so a host able to compute one would have refused the
    // write. Here the content is replaced and the note is the caller's only sign of it.
    auto guarded = write_remote_file(nodigest / "f", "new\n", conn,
                                     WriteOptions{.expect_sha256 = std::string(64, 'a')}, {});
    WriteResult w = value_or_fail(co_await std::move(guarded));
    EXPECT_EQ(w.note, "--expect-sha256 was not checked: " + cause);
    EXPECT_EQ(read_file(nodigest / "f"), "new\n");
    // An edit is a read followed by a write, and it checks for a change in between without being
    // asked. Lacking a digest it carries on too, with wording of its own.
    EditRequest change{std::nullopt, nodigest / "f", "new", "newer", false};
    auto editing = edit_remote_file(conn, std::move(change), WriteOptions{}, {});
    EditResult e = value_or_fail(co_await std::move(editing));
    EXPECT_EQ(e.note, "not checked for a change since it was read: " + cause);
    EXPECT_EQ(read_file(nodigest / "f"), "newer\n");
  });

  UserDir full("vornfull");
  full.put("f", "old\n");
  const std::string dot_vorn = home_of("vornfull") + "/.vorn";
  // The small disk covers the user's .vorn folder and nothing else. The file f is outside it and
  // has room, so the first write below fails on its backup alone.
  VORN_SMALL_DISK_ON(disk, dot_vorn, 64 * 1024, full.uid(), full.gid());
  const std::string backups = dot_vorn + "/backups";
  std::filesystem::create_directory(backups);
  // The folder was made by root, so it must be given to the user; otherwise the backup would fail
  // for want of permission and not for want of room.
  full.give(backups);
  disk->fill();
  run_as(env, *sshd, "vornfull", [&](PooledConn conn) -> asio::awaitable<void> {
    auto backed = write_remote_file(full / "f", "new\n", conn, WriteOptions{.backup = true}, {});
    auto b = co_await std::move(backed);
    const Error e = b.ok() ? Error(ErrorCode::kInternal, "written") : b.error();
    // The message is checked from both ends because the backup's own file name stands in the
    // middle, and its time stamp differs from run to run.
    EXPECT_TRUE(e.message.starts_with("write " + full / "f" +
                                      ": the old content could not be backed up in " + backups +
                                      " (cp: error writing '"))
        << e.message;
    EXPECT_TRUE(e.message.ends_with("': No space left on device); nothing was written"))
        << e.message;
    EXPECT_EQ(e.hint, "free space there (`df -h " + backups +
                          "` on the host), or write it without a backup with --no-backup");
    EXPECT_EQ(names_with(backups, ""), std::vector<std::string>{});
    EXPECT_EQ(read_file(full / "f"), "old\n");

    // Here the target itself is on the full disk and no backup is asked for, so it is the new
    // content that finds no room. Code, message and hint are compared as one Error.
    auto no_room = write_remote_file(dot_vorn + "/notes", "n\n", conn, {}, {});
    auto n = co_await std::move(no_room);
    EXPECT_EQ(n.ok() ? Error(ErrorCode::kInternal, "written") : n.error(),
              Error(ErrorCode::kRemote,
                    "write " + dot_vorn + "/notes: cat: write error: No space left on device",
                    "free space on the host (`df -h` of the file's folder), then write again"));
  });
  EXPECT_EQ(names_with(dot_vorn, ".vorn-tmp-"), std::vector<std::string>{});
}

TEST(FileWrite, ExactCapIsAccepted) {
  VORN_REQUIRE_ROOT();
  VORN_START_SSHD(sshd, SshdOptions{});
  ExecEnv env;
  UserDir dir(kUser);
  run_as(env, *sshd, kUser, [&](PooledConn conn) -> asio::awaitable<void> {
    auto aw30 = write_remote_file(dir / "cap", std::string(kWriteMaxBytes, 'c'), conn, {}, {});
    auto w = co_await std::move(aw30);
    EXPECT_TRUE(w.ok()) << (w.ok() ? "" : w.error().message);
  });
  EXPECT_EQ(std::filesystem::file_size(dir / "cap"), kWriteMaxBytes);
}

// A connection cut while the content streams: cat sees a normal end of input, but the
// short temporary file must never replace the target, nor stay behind.
TEST(FileWrite, CutMidStreamKeepsTheOriginal) {
  VORN_REQUIRE_ROOT();
  VORN_START_SSHD(sshd, SshdOptions{});
  ExecEnv env;
  UserDir dir(kUser);
  dir.put("target", "original\n");
  Relay relay(sshd->address(), sshd->port());
  // Set once the write has returned, so that the cutter stops waiting if the moment for the cut
  // never comes. It has to be set before the join, which could otherwise wait on a condition that
  // nothing will fulfil.
  std::atomic<bool> done{false};
  std::thread cutter([&] {
    // Cut once the temporary file holds some of the content. The content goes through
    // a step at a time, so the cut comes while it streams.
    const bool streaming = relay.advance_until(Relay::Way::kUp, 256 * 1024, [&] {
      if (done) return true;
      for (const auto& n : names_with(dir.str(), ".vorn-tmp-")) {
        std::error_code ec;
        // A file can vanish between the listing and this call. file_size then returns the largest
        // possible number, which would pass the size test, so the error code has to be looked at
        // as well.
        if (std::filesystem::file_size(dir / n, ec) > 1000000 && !ec) return true;
      }
      return false;
    });
    // advance_until also reports true when done ended the wait, so done is asked again before the
    // cut.
    if (streaming && !done) relay.cut();
  });
  // The coroutine uses the locals through its lambda's captures. The lambda is a temporary that
  // lives until this statement ends, so the coroutine must finish inside run.
  auto result = env.run([&]() -> asio::awaitable<Result<WriteResult>> {
    auto connecting = env.connect(relay.address(), relay.port(), kUser);
    auto conn = co_await std::move(connecting);
    if (!conn.ok()) co_return conn.error();
    // 60 << 20 is 62914560 bytes, far more than the 1000000 that trigger the cut, so most of the
    // content is still to come at that point.
    auto aw31 = write_remote_file(dir / "target", std::string(60 << 20, 'n'), *conn, {}, {});
    co_return co_await std::move(aw31);
  }());
  done = true;
  cutter.join();
  EXPECT_FALSE(result.ok());
  // The script ends on its own once sshd closes its input; wait for its clean-up.
  for (int i = 0; i < 600 && !names_with(dir.str(), ".vorn-tmp-").empty(); ++i) {
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(read_file(dir / "target"), "original\n");
  EXPECT_TRUE(names_with(dir.str(), ".vorn-tmp-").empty());
}

TEST(FileWrite, SudoTildeIsTheLoginUsersHome) {
  VORN_REQUIRE_ROOT();
  VORN_START_SSHD(sshd, SshdOptions{});
  ExecEnv env;
  const std::string name = "vorn-sudo-" + random_id(8);
  const std::string want = home_of(kNoPasswordUser) + "/" + name;
  run_as(env, *sshd, kNoPasswordUser, [&](PooledConn conn) -> asio::awaitable<void> {
    // The tilde has to stand for the login user's home even though the script runs as root, whose
    // own home is /root. The read that follows must resolve the same name to the same file.
    auto aw32 = write_remote_file("~/" + name, "as root\n", conn, {}, SudoContext{true, {}});
    auto w = co_await std::move(aw32);
    EXPECT_TRUE(w.ok()) << (w.ok() ? "" : w.error().message);
    EXPECT_EQ(w.ok() ? w->path : "", want);
    auto aw33 = read_remote_file(conn, "~/" + name, {}, {}, {}, SudoContext{true, {}});
    auto r = co_await std::move(aw33);
    EXPECT_TRUE(r.ok() && r->content == "     1\tas root\n");
  });
  EXPECT_EQ(read_file(want), "as root\n");
  // Owner 0 shows that root did the writing, so the path above was not right merely because sudo
  // went unused.
  EXPECT_EQ(owner_of(want), 0u);
  std::filesystem::remove(want);
  // Clears the place where the file would land if the tilde were taken as root's home. Removing a
  // file that isn't there is no error.
  std::filesystem::remove("/root/" + name);
}

TEST(FileEdit, CandidatesSnippetsAndEncodings) {
  // The text as given is the first candidate and its form with the other line ending the second. A
  // form equal to the text is left out, so a text without line breaks has a single candidate.
  auto c = eol_variants("a\nb", "x\ny");
  ASSERT_EQ(c.size(), 2u);
  EXPECT_EQ(c[1].find, "a\r\nb");
  c = eol_variants("a\r\nb", "x");  // its CRLF form is itself
  ASSERT_EQ(c.size(), 2u);
  EXPECT_EQ(c[1].find, "a\nb");
  EXPECT_EQ(eol_variants("ab", "x").size(), 1u);
  std::string text;
  for (int i = 1; i <= 20; ++i) text += std::to_string(i) + "\n";
  EXPECT_EQ(edit_snippet(text, 10, 1),
            "     7\t7\n     8\t8\n     9\t9\n    10\t10\n    11\t11\n    12\t12\n    13\t13");
  EXPECT_EQ(edit_snippet("a\r\nb\r\n", 1, 1), "     1\ta\n     2\tb");
  EXPECT_EQ(eol_style("a\r\nb\r\n"), "crlf");
  EXPECT_EQ(eol_style("a\r\nb\n"), "mixed");
  EXPECT_EQ(eol_style("a\n"), std::nullopt);
}

TEST(FileEdit, RealFiles) {
  VORN_REQUIRE_ROOT();
  VORN_START_SSHD(sshd, SshdOptions{});
  ExecEnv env;
  UserDir dir(kUser);
  dir.put("crlf", "one\r\ntwo\r\nthree\r\n");
  dir.put("lf", "one\ntwo\nthree\n");
  dir.put("dup", "x\nx\n");
  dir.put("gbk", "\xc4\xe3\xba\xc3 world\n");          // 你好
  dir.put("gb4", "\xc4\xe3\x81\x30\x81\x30 world\n");  // a 4-byte GB18030 sequence
  dir.put("bad", "ok \xff\xfe\xfd\xfc\x80 world\n");   // neither UTF-8 nor GBK
  run_as(env, *sshd, kUser, [&](PooledConn conn) -> asio::awaitable<void> {
    auto edit = [&](std::string name, std::string old_text, std::string new_text, bool all = false,
                    std::optional<std::string> enc = std::nullopt) {
      EditRequest r{std::move(enc), dir / name, std::move(old_text), std::move(new_text), all};
      return edit_remote_file(conn, std::move(r), WriteOptions{}, {});
    };
    // The new text is converted along with the search text. Had "1\n2" gone in unchanged, the file
    // would end up with mixed line endings.
    auto aw34 = edit("crlf", "one\ntwo", "1\n2");
    EditResult e = value_or_fail(co_await std::move(aw34));
    EXPECT_EQ(e.note, "matched with CRLF line endings (the file uses CRLF)");
    EXPECT_EQ(read_file(dir / "crlf"), "1\r\n2\r\nthree\r\n");
    EXPECT_EQ(e.eol, "crlf");
    auto aw35 = edit("lf", "one\r\ntwo", "1\r\n2");
    e = value_or_fail(co_await std::move(aw35));
    EXPECT_EQ(e.note, "matched with LF line endings (your text had CRLF)");
    EXPECT_EQ(read_file(dir / "lf"), "1\n2\nthree\n");

    // Without the all flag a text that occurs twice is refused, since nothing says which one is
    // meant. The call after it relies on the file being untouched and replaces both.
    auto aw36 = edit("dup", "x", "y");
    auto dup = co_await std::move(aw36);
    EXPECT_EQ(dup.ok() ? "" : dup.error().message, "--old text occurs 2 times in " + dir / "dup");
    auto aw37 = edit("dup", "x", "y", true);
    e = value_or_fail(co_await std::move(aw37));
    EXPECT_EQ(e.replacements, 2u);
    EXPECT_EQ(e.snippet, "     1\ty\n     2\ty");

    // The counts describe the file after the first edit, which kept its three CRLF endings.
    auto aw38 = edit("crlf", "nothing", "x");
    auto missing = co_await std::move(aw38);
    EXPECT_EQ(missing.ok() ? "" : missing.error().message,
              "--old text not found in " + dir / "crlf" +
                  " (the file has 3 CRLF and 0 LF line endings; both forms were tried)");

    // The file is decoded to be searched and encoded again to be stored, so the new characters
    // land as GBK bytes and the old ones keep theirs.
    auto aw39 = edit("gbk", "world", "世界");
    value_or_fail(co_await std::move(aw39));
    EXPECT_EQ(read_file(dir / "gbk"), "\xc4\xe3\xba\xc3 \xca\xc0\xbd\xe7\n");
    // Builds on the edit before, which put the searched text there. The emoji has no GBK form, so
    // the edit is refused as a usage error.
    auto aw40 = edit("gbk", "世界", "🙂");
    auto lacks = co_await std::move(aw40);
    EXPECT_EQ(lacks.ok() ? ErrorCode::kInternal : lacks.error().code, ErrorCode::kUsage);
    // The word "world" is plain ASCII in both files and would be found, so it is the bytes around
    // it that make the edit fail. Comparing the whole file shows that a refusal changes nothing.
    for (const char* name : {"gb4", "bad"}) {
      const std::string before = read_file(dir / name);
      auto aw41 = edit(name, "world", "earth");
      auto r = co_await std::move(aw41);
      EXPECT_EQ(r.ok() ? ErrorCode::kInternal : r.error().code, ErrorCode::kUsage) << name;
      EXPECT_EQ(read_file(dir / name), before) << name;
    }
  });
}

}  // namespace
}  // namespace vorn::test
