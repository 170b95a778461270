// Copies between this machine and a real sshd: round trips of files and trees, the
// part file discipline, failures in the middle, and the pure planning helpers.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>

#include "copy/copy_env.hpp"
#include "core/async/cancel.hpp"
#include "core/random_id.hpp"
#include "core/utf8.hpp"
#include "engine/copy/transfer_copy.hpp"
#include "engine/ssh/sftp.hpp"
#include "engine/ssh/sftp_file.hpp"
#include "support/temp_dir.hpp"

namespace vorn::test {
namespace {

namespace fs = std::filesystem;
constexpr const char* kUser = "vorntest";
constexpr const char* kHost = kCopyHost;

// Writes `size` bytes to a new file, every write checked: a filler must really hold
// its space.
bool write_all(const std::string& path, std::size_t size) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  const std::string block(4096, 'f');
  bool ok = true;
  for (std::size_t done = 0; ok && done < size;) {
    const ssize_t n = ::write(fd, block.data(), std::min(block.size(), size - done));
    ok = n > 0;
    if (ok) done += static_cast<std::size_t>(n);
  }
  return ::close(fd) == 0 && ok;
}

std::uint64_t free_bytes(const std::string& path) {
  struct statvfs st {};
  if (::statvfs(path.c_str(), &st) != 0) return UINT64_MAX;
  return static_cast<std::uint64_t>(st.f_bavail) * st.f_frsize;
}

TEST(CopyGlob, Table) {
  struct Case {
    const char* pattern;
    const char* text;
    bool match;
  } cases[] = {
      {"", "", true},
      {"", "a", false},
      {"*.log", "app.log", true},
      {"*.log", ".log", true},
      {"*.log", "logs/app.log", false},
      {"**/*.log", "app.log", true},
      {"**/*.log", "logs/app.log", true},
      {"**/*.log", "a/b/app.log", true},
      {"a/**", "a/", true},
      {"a/**", "a/x/y", true},
      {"a/**", "a", false},
      {"**/b", "b", true},
      {"**/b", "x/b", true},
      {"**/b", "xb", true},
      {"a?c", "abc", true},
      {"a?c", "a/c", false},
      {"??", "\xC3\xA9", true},
      {"?", "\xC3\xA9", false},
      {"src/*", "src/x", true},
      {"src/*", "src/", true},
      {"src/*", "src/x/y", false},
      {"[ab]", "[ab]", true},
      {"a\\b", "a\\b", true},
      {"A", "a", false},
      {"*", "", true},
      {"**", "a/b/c", true},
      {"a*b*c", "aXbYc", true},
      {"a*b*c", "aXcYb", false},
      {"***", "a/b", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(glob_match(c.pattern, c.text), c.match) << c.pattern << " vs " << c.text;
  }
  // Many stars against a long name that never matches: answered at once, not after
  // trying every way to split the name among the stars.
  const std::string name(64, 'a');
  EXPECT_FALSE(glob_match("*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*b", name));
  EXPECT_FALSE(glob_match("**a**a**a**a**a**a**a**a**a**a**a**b", name));
  EXPECT_TRUE(glob_match("*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a", name));
}

TEST(CopyGlob, Excludes) {
  struct Case {
    std::vector<std::string> patterns;
    const char* rel;
    bool is_dir;
    bool excluded;
  } cases[] = {
      {{"node_modules/"}, "a/node_modules", true, true},
      {{"node_modules/"}, "node_modules", false, false},
      {{"/dist"}, "dist", true, true},
      {{"/dist"}, "a/dist", true, false},
      {{"*.log"}, "x/y/app.log", false, true},
      {{"src/*.o"}, "src/a.o", false, true},
      {{"src/*.o"}, "lib/src/a.o", false, true},
      {{"src/*.o"}, "src/x/a.o", false, false},
      {{"/"}, "a", false, false},
      {{""}, "a", false, false},
      {{"**/tmp"}, "a/b/tmp", true, true},
      {{"a.txt"}, "A.txt", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_excluded(c.patterns, c.rel, c.is_dir), c.excluded) << c.rel;
  }
}

TEST(CopyPaths, PiecesModesAndTreeDigest) {
  EXPECT_EQ(remote_parent_path("/a"), "/");
  EXPECT_EQ(remote_parent_path("a"), ".");
  EXPECT_EQ(remote_parent_path("a/b/"), "a");
  EXPECT_EQ(remote_parent_path("a//b"), "a/");
  EXPECT_EQ(remote_parent_path("/"), ".");
  EXPECT_EQ(local_parent_path("/x/y.txt"), "/x");
  EXPECT_EQ(local_parent_path("y.txt"), "");
  EXPECT_EQ(base_name("dir/sub/"), "sub");
  EXPECT_EQ(base_name("C:\\x\\y\\"), "y");
  EXPECT_EQ(base_name("a\\b"), "b");
  EXPECT_EQ(base_name("/"), "");
  EXPECT_EQ(part_path(true, "/srv/app/run.sh", "t1"), "/srv/app/.run.sh.t1.vorn-part");
  EXPECT_EQ(part_path(true, "notes.txt", "t1"), ".notes.txt.t1.vorn-part");
  EXPECT_EQ(part_path(false, "y.txt", "t1"), ".y.txt.t1.vorn-part");
  EXPECT_EQ(part_path(true, ".env", "t1"), "..env.t1.vorn-part");
  // A name of 255 bytes (the most a file system takes) still gets a part file:
  // its name is cut to fit, never inside a character.
  {
    const std::string longest(255, 'a');
    const std::string part = part_path(true, "/d/" + longest, "0123abcd");
    EXPECT_EQ(part, "/d/." + longest.substr(0, 235) + ".0123abcd.vorn-part");
    EXPECT_EQ(base_name(part).size(), kMaxNameBytes);
    std::string accented;
    while (accented.size() < 254) accented += "\xC3\xA9";
    const std::string cut = base_name(part_path(false, "/d/" + accented, "0123abcd"));
    EXPECT_EQ(cut, "." + accented.substr(0, 234) + ".0123abcd.vorn-part");
    EXPECT_LE(cut.size(), kMaxNameBytes);
  }
  struct PartName {
    const char* name;
    bool part;
  } part_names[] = {
      {".a.t1.vorn-part", true},      {"x.vorn-part", true},         {".vorn-part", true},
      {"a.vorn-part.k3m9x2qz", true}, {".vorn-part.k3m9x2qz", true}, {"a.vorn-parts", false},
      {"vorn-part", false},           {"a.vorn-part.k3m9", false},   {"plain", false}};
  for (const auto& n : part_names) EXPECT_EQ(is_part_name(n.name), n.part) << n.name;
  // One file has one part file name however its folder was spelled (a tree given as SRC,
  // then as SRC/. to finish it), and the name tells what it stands for.
  EXPECT_EQ(copy_part_tag("", "/t/src/./a/f", "web", "./dst//a/f"),
            copy_part_tag("", "/t/src/a/f", "web", "dst/a/f"));
  EXPECT_EQ(copy_part_path("", "/t/src/./a/f", "web", "dst/a/f"),
            copy_part_path("", "/t/src/a/f", "web", "dst/a/f"));
  EXPECT_NE(copy_part_tag("", "/t/src/a/f", "web", "dst/a/f"),
            copy_part_tag("", "/t/src/../a/f", "web", "dst/a/f"));
  EXPECT_NE(copy_part_tag("", "/t/src/a/f", "web", "dst/a/f"),
            copy_part_tag("", "/t/src/a/f", "", "dst/a/f"));
  EXPECT_EQ(part_file_target(base_name(copy_part_path("", "/s/a.b.c", "web", "d/a.b.c"))), "a.b.c");
  for (const char* other : {".a.t1.vorn-part", "a.vorn-part.k3m9x2qz", "x.vorn-part", "plain"}) {
    EXPECT_EQ(part_file_target(other), std::nullopt) << other;
  }
  EXPECT_EQ(working_path(remote("")), ".");
  EXPECT_EQ(working_path(remote("~")), ".");
  EXPECT_EQ(working_path(remote("~/src")), "src");
  // "~/" is the login folder, as "~" is.
  EXPECT_EQ(working_path(remote("~/")), ".");
  EXPECT_EQ(working_path(remote("/etc")), "/etc");
  EXPECT_EQ(working_path(local("~/x")), "~/x");

  struct ModeCase {
    std::optional<std::string> text;
    std::optional<std::uint32_t> want;
    bool ok;
  } modes[] = {{std::nullopt, std::nullopt, true},
               {"644", 0644, true},
               {"0644", 0644, true},
               {"+755", 0755, true},
               {"7777", 07777, true},
               {"17777", std::nullopt, false},
               {"-644", std::nullopt, false},
               {"", std::nullopt, false},
               {"8", std::nullopt, false},
               {"rw", std::nullopt, false}};
  for (const auto& m : modes) {
    auto got = parse_copy_mode(m.text);
    EXPECT_EQ(got.ok(), m.ok) << m.text.value_or("(none)");
    if (got.ok()) {
      EXPECT_EQ(*got, m.want);
    } else {
      EXPECT_EQ(got.error().message, "invalid mode '" + *m.text + "' (octal like 644)");
    }
  }
  // The same-host script's time: 100 MiB in 10 files gets 605 s and 10 × 20 ms; 150,000
  // small files (3.4-5 ms each measured) get 3000 s more than the bytes alone would.
  EXPECT_EQ(same_host_limit(100 * 1024 * 1024, 10), std::chrono::milliseconds(605200));
  EXPECT_EQ(same_host_limit(150000 * 4096, 150000),
            std::chrono::milliseconds((600 + 29 + 3000) * 1000));
  EXPECT_EQ(same_host_limit(0, 0), std::chrono::seconds(600));
  // The lines sha256sum prints for "./a" and "./b", in byte order.
  EXPECT_EQ(tree_digest({{"b", "x"}, {"a", "y"}}), hex_sha("y  ./a\nx  ./b\n"));
  EXPECT_EQ(tree_digest({}), hex_sha(""));
}

// A copy that made its destination folder from one folder source, cut short: every
// answer names the rerun that finishes it there (SRC/. as the source), whatever hint the
// failure had.
TEST(CopyPaths, TheRerunOfACopyThatMadeItsFolder) {
  const RerunInPlace r{"/here/src/.", "web:dst", "src"};
  const std::string again =
      "run the copy again with /here/src/. as the source: web:dst exists now, and the same copy "
      "would put src inside it (a file of 16 MiB or more resumes where it stopped)";
  struct Case {
    Error in;
    std::string message;
    std::optional<std::string> hint;
  } cases[] = {
      {Error(ErrorCode::kConnect,
             "write web:dst/a: the connection to web was lost (eof) (3 other file(s) were "
             "copied; rerun to finish: unchanged files are skipped)",
             "check the host with `vorn host test web`, then " + std::string(kCopyAgainHint)),
       "write web:dst/a: the connection to web was lost (eof) (3 other file(s) were copied; "
       "rerun with /here/src/. as the source to finish: unchanged files are skipped)",
       "check the host with `vorn host test web`, then " + again},
      {Error(ErrorCode::kRemote, "create web:dst/b/.f.x.vorn-part: Permission denied",
             "retry with --sudo"),
       "create web:dst/b/.f.x.vorn-part: Permission denied",
       "retry with --sudo, and with /here/src/. as the source: web:dst exists now, and the same "
       "copy would put src inside it"},
      {Error(ErrorCode::kRemote, "delete on web: no"), "delete on web: no", again},
  };
  for (auto& c : cases) {
    Error e = c.in;
    name_rerun_in_place(e, r);
    EXPECT_EQ(e.code, c.in.code);
    EXPECT_EQ(e.message, c.message);
    EXPECT_EQ(e.hint, c.hint) << c.message;
  }
  EXPECT_EQ(rerun_in_place_hint(r), again);
  // A cancelled copy stays cancelled: the frame above tells it by its bare form.
  Error cancelled = cancelled_error();
  name_rerun_in_place(cancelled, r);
  EXPECT_TRUE(is_cancelled_error(cancelled));
}

TEST(CopySftp, PipelinedFileIoAcrossWindows) {
  VORN_REQUIRE_ROOT();
  VORN_START_SSHD(sshd, SshdOptions{});
  ExecEnv env;
  UserDir dir(kUser);
  // Several read and write windows, and a tail that is not a whole chunk.
  const std::string content = random_bytes(16 * 128 * 1024 * 3 + 12345, 7);
  run_as(env, *sshd, kUser, [&](PooledConn conn) -> asio::awaitable<void> {
    auto opening = open_sftp_session(conn);
    auto client = co_await std::move(opening);
    if (!client.ok()) {
      ADD_FAILURE() << client.error().message;
      co_return;
    }
    SftpClient& c = **client;
    EXPECT_EQ(c.write_chunk(), 128u * 1024);
    EXPECT_TRUE(c.extensions().contains("posix-rename@openssh.com"));
    const std::string path = dir / "big";
    {
      auto o = c.open(path, kSftpWrite | kSftpCreate | kSftpTruncate, sftp::Attrs{});
      auto h = co_await std::move(o);
      EXPECT_TRUE(h.ok());
      if (!h.ok()) co_return;
      SftpFileWriter w(c, *h, 0);
      // Odd-sized writes: each is split into chunks of the announced limit.
      for (std::size_t off = 0; off < content.size(); off += 300000) {
        auto writing = w.write(std::string_view(content).substr(off, 300000));
        EXPECT_TRUE((co_await std::move(writing)).ok());
      }
      auto finishing = w.finish();
      EXPECT_TRUE((co_await std::move(finishing)).ok());
      auto closing = c.close_handle(*h);
      EXPECT_TRUE((co_await std::move(closing)).ok());
    }
    {
      auto o = c.open(path, kSftpRead, sftp::Attrs{});
      auto h = co_await std::move(o);
      EXPECT_TRUE(h.ok());
      if (!h.ok()) co_return;
      SftpFileReader r(c, *h, 0);
      std::string back;
      for (;;) {
        auto reading = r.read(back, 256 * 1024);
        auto n = co_await std::move(reading);
        EXPECT_TRUE(n.ok());
        if (!n.ok() || *n == 0) break;
      }
      EXPECT_EQ(back.size(), content.size());
      EXPECT_TRUE(back == content);
      auto closing = c.close_handle(*h);
      (void)co_await std::move(closing);
    }
    {
      // Taken reply by reply, in the replies' own buffers, from an offset inside a chunk.
      const std::uint64_t start = 128 * 1024 + 5;
      auto o = c.open(path, kSftpRead, sftp::Attrs{});
      auto h = co_await std::move(o);
      EXPECT_TRUE(h.ok());
      if (!h.ok()) co_return;
      SftpFileReader r(c, *h, start);
      std::string back;
      for (;;) {
        std::string body;
        std::size_t from = 0;
        auto taking = r.take(body, from);
        auto t = co_await std::move(taking);
        EXPECT_TRUE(t.ok());
        if (!t.ok() || body.empty()) break;
        EXPECT_LT(from, body.size());
        back.append(body, from);
        c.recycle(std::move(body));
      }
      EXPECT_TRUE(back == content.substr(start));
      auto closing = c.close_handle(*h);
      (void)co_await std::move(closing);
    }
    EXPECT_EQ(c.open_handles(), 0u);
    // Renames, links, attributes, removal.
    auto linking = c.realpath(dir / "./big");
    auto real = co_await std::move(linking);
    EXPECT_EQ(real.ok() ? *real : "", dir / "big");
    auto renaming = c.posix_rename(dir / "big", dir / "moved");
    EXPECT_TRUE((co_await std::move(renaming)).ok());
    sftp::Attrs a;
    a.permissions = 0640;
    auto setting = c.setstat(dir / "moved", a);
    EXPECT_TRUE((co_await std::move(setting)).ok());
    EXPECT_EQ(mode_of(dir / "moved"), 0640);
    ::symlink("moved", (dir / "ln").c_str());
    auto reading_link = c.readlink(dir / "ln");
    auto target = co_await std::move(reading_link);
    EXPECT_EQ(target.ok() ? *target : "", "moved");
    auto removing = c.remove(dir / "moved");
    EXPECT_TRUE((co_await std::move(removing)).ok());
    auto removing_again = c.remove(dir / "moved");
    auto again = co_await std::move(removing_again);
    EXPECT_EQ(again.ok() ? 0u : again.error().status.value_or(99), 2u);
    auto making = c.mkdir(dir / "sub");
    EXPECT_TRUE((co_await std::move(making)).ok());
    EXPECT_TRUE(fs::is_directory(dir / "sub"));
  });
}

TEST(CopyEngine, FileUpAndDownWithDigestsAndModes) {
  VORN_REQUIRE_ROOT();
  VORN_START_SSHD(sshd, SshdOptions{});
  ExecEnv env;
  UserDir dir(kUser);
  TempDir here;
  // Larger than several write windows of 16 × 128 KiB, not a whole number of chunks.
  const std::string big = random_bytes(9 * 1024 * 1024 + 1, 1);
  spit(here.str() + "/big.bin", big);
  spit(here.str() + "/empty", "");
  spit(here.str() + "/run.sh", "#!/bin/sh\r\necho hi\r\n");
  dir.put("key", "secret", 0600);
  run_as(env, *sshd, kUser, [&](PooledConn conn) -> asio::awaitable<void> {
    auto up_op = copy(conn, {local(here.str() + "/big.bin")}, remote(dir / "big.bin"));
    auto up = co_await std::move(up_op);
    EXPECT_TRUE(up.ok()) << message_of(up);
    if (up.ok()) {
      EXPECT_EQ(up->files, 1u);
      EXPECT_EQ(up->bytes, big.size());
      EXPECT_EQ(up->sha256, hex_sha(big));
      EXPECT_EQ(up->targets, std::vector<std::string>{std::string(kHost) + ":" + dir / "big.bin"});
      EXPECT_EQ(up->changed,
                std::vector<std::string>{"+ " + std::string(kHost) + ":" + dir / "big.bin"});
    }
    EXPECT_TRUE(read_file(dir / "big.bin") == big);
    EXPECT_TRUE(names_with(dir.str(), "vorn-part").empty());

    // Unchanged by size and time: nothing moves.
    auto again_op = copy(conn, {local(here.str() + "/big.bin")}, remote(dir / "big.bin"));
    auto again = co_await std::move(again_op);
    EXPECT_TRUE(again.ok() && again->files == 0 && again->unchanged == 1) << message_of(again);

    auto down_op = copy(conn, {remote(dir / "big.bin")}, local(here.str() + "/back.bin"));
    auto down = co_await std::move(down_op);
    EXPECT_TRUE(down.ok() && down->sha256 == hex_sha(big)) << message_of(down);
    EXPECT_TRUE(read_file(here.str() + "/back.bin") == big);

    auto empty_op = copy(conn, {local(here.str() + "/empty")}, remote(dir / "empty"));
    auto empty = co_await std::move(empty_op);
    EXPECT_TRUE(empty.ok() && empty->bytes == 0 && empty->sha256 == hex_sha(""))
        << message_of(empty);
    EXPECT_TRUE(fs::exists(dir / "empty") && fs::file_size(dir / "empty") == 0);

    // A private remote file stays private on this machine, whatever the umask.
    const mode_t old_mask = ::umask(0);
    auto key_op = copy(conn, {remote(dir / "key")}, local(here.str() + "/key"));
    auto key = co_await std::move(key_op);
    ::umask(old_mask);
    EXPECT_TRUE(key.ok()) << message_of(key);
    EXPECT_EQ(mode_of(here.str() + "/key"), 0600);
    auto moded_op = copy(conn, {remote(dir / "key")}, local(here.str() + "/key2"), {}, 0640);
    auto moded = co_await std::move(moded_op);
    EXPECT_TRUE(moded.ok()) << message_of(moded);
    EXPECT_EQ(mode_of(here.str() + "/key2"), 0640);

    // A script from this machine arrives executable; its CRLF #! line is named.
    auto script_op = copy(conn, {local(here.str() + "/run.sh")}, remote(dir / "run.sh"));
    auto script = co_await std::move(script_op);
    EXPECT_TRUE(script.ok()) << message_of(script);
    EXPECT_EQ(mode_of(dir / "run.sh"), 0755);
    EXPECT_EQ(script.ok() ? script->warnings.size() : 0u, 1u);
    if (script.ok() && !script->warnings.empty()) {
      EXPECT_TRUE(script->warnings[0].starts_with(here.str() + "/run.sh has CRLF line endings"));
    }

    auto missing_op = copy(conn, {remote(dir / "nope")}, local(here.str() + "/x"));
    auto missing = co_await std::move(missing_op);
    EXPECT_EQ(message_of(missing),
              std::string(kHost) + ":" + dir / "nope" + ": no such file or directory");
    EXPECT_EQ(missing.ok() ? ErrorCode::kInternal : missing.error().code, ErrorCode::kNotFound);
    auto both_local_op = copy(conn, {local("/etc/hostname")}, local(here.str() + "/h"));
    auto both_local = co_await std::move(both_local_op);
    EXPECT_EQ(message_of(both_local), "both sides are local");
  });
}

TEST(CopyEngine, TreesWithOddNamesBothWays) {
  VORN_REQUIRE_ROOT();
  VORN_START_SSHD(sshd, SshdOptions{});
  ExecEnv env;
  UserDir dir(kUser);
  TempDir here;
  const std::string src = here.str() + "/src";
  // A name that is not UTF-8 and one of 255 bytes (the most a file system takes)
  // are copied too, and the answers stay text.
  const std::string not_utf8 = "caf\xE9";
  const std::string longest(255, 'n');
  const std::vector<std::string> names = {"plain",           "with space",    "quote'and\"dq",
                                          "new\nline",       "-dash",         "\xC3\xA9t\xC3\xA9",
                                          "back\\slash",     "$(echo x)",     "sub/inner",
                                          "sub/deeper/leaf", not_utf8,        "sub/" + longest,
                                          "skip.log",        "node_modules/x"};
  for (std::size_t i = 0; i < names.size(); ++i) {
    const std::string p = src + "/" + names[i];
    fs::create_directories(fs::path(p).parent_path());
    spit(p, "content " + std::to_string(i) + std::string(i * 1000, 'x'));
  }
  // Another copy's part file is no file of the tree.
  spit(src + "/.plain.k3m9x2qz.vorn-part", "half");
  fs::create_directory(src + "/empty");
  ::mkfifo((src + "/fifo").c_str(), 0644);
  ::symlink("/nonexistent", (src + "/dangling").c_str());
  run_as(env, *sshd, kUser, [&](PooledConn conn) -> asio::awaitable<void> {
    CopyOptions opts;
    opts.exclude = {"*.log", "node_modules/"};
    auto up_op = copy(conn, {local(src)}, remote(dir / "up/"), opts);
    auto up = co_await std::move(up_op);
    EXPECT_TRUE(up.ok()) << message_of(up);
    if (!up.ok()) co_return;
    EXPECT_EQ(up->files, names.size() - 2);
    EXPECT_EQ(up->skipped, 2u);  // the fifo and the dangling link, neither opened
    const std::vector<std::string> skipped = {src + "/dangling (broken symlink)",
                                              src + "/fifo (special file)"};
    EXPECT_EQ(up->skipped_paths, skipped);
    EXPECT_TRUE(up->tree_sha256.has_value());
    auto texts = [](const CopyResult& r) {
      for (const auto* list : {&r.changed, &r.targets, &r.skipped_paths, &r.warnings}) {
        for (const auto& t : *list) {
          if (!is_valid_utf8(t)) return false;
        }
      }
      return true;
    };
    EXPECT_TRUE(texts(*up));
    EXPECT_NE(std::find(up->changed.begin(), up->changed.end(),
                        "+ " + std::string(kHost) + ":" + dir / "up/src/caf\xEF\xBF\xBD"),
              up->changed.end());
    auto want = tree_of(src);
    want.erase("skip.log");
    want.erase("node_modules/x");
    want.erase(".plain.k3m9x2qz.vorn-part");
    EXPECT_EQ(tree_of(dir / "up/src"), want);
    EXPECT_TRUE(fs::is_directory(dir / "up/src/empty"));
    // Folders take their source's time, set after everything inside them.
    auto seconds = [](const std::string& p) {
      struct stat st {};
      ::stat(p.c_str(), &st);
      return st.st_mtime;
    };
    for (const char* folder : {"", "/sub", "/sub/deeper", "/empty"}) {
      EXPECT_EQ(seconds(dir / ("up/src" + std::string(folder))), seconds(src + folder)) << folder;
    }

    // A part file on the host stays there too; the rerun finds everything unchanged.
    spit(dir / "up/src/sub/.inner.k3m9x2qz.vorn-part", "half");
    const std::string back = here.str() + "/back";
    for (const std::uint64_t files : {names.size() - 2, std::size_t{0}}) {
      auto down_op = copy(conn, {remote(dir / "up/src/.")}, local(back));
      auto down = co_await std::move(down_op);
      EXPECT_TRUE(down.ok()) << message_of(down);
      EXPECT_EQ(tree_of(back), want);
      if (down.ok()) {
        EXPECT_EQ(down->files, files);
        // (A rerun hashes unchanged files on the host, by name: "new\nline" has none.)
        if (files != 0) {
          EXPECT_EQ(down->tree_sha256, up->tree_sha256);
        }
        EXPECT_TRUE(texts(*down));
      }
    }

    // With delete, an extra goes and the excluded one stays; a part file is never an extra.
    spit(back + "/extra", "x");
    spit(back + "/keep.log", "x");
    spit(back + "/.old.vorn-part", "x");
    CopyOptions del;
    del.delete_ = true;
    del.exclude = {"*.log"};
    auto synced_op = copy(conn, {remote(dir / "up/src/.")}, local(back), del);
    auto synced = co_await std::move(synced_op);
    EXPECT_TRUE(synced.ok() && synced->deleted == 1 && synced->files == 0) << message_of(synced);
    EXPECT_FALSE(fs::exists(back + "/extra"));
    EXPECT_TRUE(fs::exists(back + "/keep.log") && fs::exists(back + "/.old.vorn-part"));
    // On the host the extras go by one script, which looks at each before it removes it:
    // names of any bytes, and a folder of them, are each what the listing named.
    const std::vector<std::string> odd = {"x\ny",
                                          "it's",
                                          " lead",
                                          "-dash x",
                                          "$(touch pwned)",
                                          "tab\there\\",
                                          "odd dir\n/in'ner",
                                          "odd dir\n/deeper/-f"};
    for (const auto& name : odd) {
      fs::create_directories(fs::path(dir / ("up/src/" + name)).parent_path());
      spit(dir / ("up/src/" + name), "extra");
    }
    dir.give(dir / "up/src");
    CopyOptions up_del;
    up_del.delete_ = true;
    up_del.exclude = opts.exclude;
    auto cleaned_op = copy(conn, {local(src + "/.")}, remote(dir / "up/src"), up_del);
    auto cleaned = co_await std::move(cleaned_op);
    EXPECT_TRUE(cleaned.ok() && cleaned->deleted == odd.size() - 1 && cleaned->kept_changed == 0)
        << message_of(cleaned);
    auto left = want;
    left["sub/.inner.k3m9x2qz.vorn-part"] = "half";  // never an extra
    EXPECT_TRUE(tree_of(dir / "up/src") == left);
    EXPECT_FALSE(fs::exists(dir / "up/src/odd dir\n"));
    EXPECT_FALSE(fs::exists(home_of(kUser) + "/pwned") || fs::exists(dir / "up/src/pwned"));

    // Links copied as links cannot be made on this machine: the copy is refused
    // before anything is written, and its dry run says the same.
    ::symlink("plain", (dir / "up/src/alias").c_str());
    dir.give(dir / "up/src/alias");
    for (const bool dry : {true, false}) {
      CopyOptions links;
      links.links = true;
      links.dry_run = dry;
      auto linked_op = copy(conn, {remote(dir / "up/src")}, local(here.str() + "/l"), links);
      auto linked = co_await std::move(linked_op);
      EXPECT_EQ(message_of(linked), std::string(kHost) + ":" + dir / "up/src/alias" +
                                        " is a symbolic link, and links are not made on this "
                                        "machine; nothing was copied");
      EXPECT_EQ(linked.ok() ? ErrorCode::kInternal : linked.error().code, ErrorCode::kUsage);
      EXPECT_FALSE(fs::exists(here.str() + "/l")) << dry;
    }
  });
}

// A copy's files go through the strand of the connection their requests use, where
// each reply resumes the copy at once and its next request goes out in the same turn.
// A file worker beside that strand still copies every byte right, only with a trip
// through another thread per round trip: what shows it is where the requests are sent
// from. Off the strand go only the plan's look-ups, a few whatever the number of files.
TEST(CopyEngine, FileRequestsGoOutOnTheConnectionsStrand) {
  VORN_REQUIRE_ROOT();
  VORN_START_SSHD(sshd, SshdOptions{});
  ExecEnv env;
  UserDir dir(kUser);
  TempDir here;
  const std::string src = here.str() + "/src";
  fs::create_directories(src);
  // More files than the copy has workers; the large ones span several chunks, so that
  // they stream rather than go in one request.
  constexpr std::size_t kSmall = 40;
  for (std::size_t i = 0; i < kSmall; ++i) {
    spit(src + "/small" + std::to_string(i), "content " + std::to_string(i));
  }
  spit(src + "/large1", random_bytes(1024 * 1024 + 1, 1));
  spit(src + "/large2", random_bytes(3 * 1024 * 1024 + 7, 2));
  const std::size_t files = kSmall + 2;
  const auto want = tree_of(src);
  run_as(env, *sshd, kUser, [&](PooledConn conn) -> asio::awaitable<void> {
    struct Case {
      const char* name;
      Endpoint from;
      Endpoint to;
      std::string landed;
    };
    const std::vector<Case> cases = {
        {"upload", local(src), remote(dir / "up/"), dir / "up/src"},
        {"download", remote(dir / "up/src"), local(here.str() + "/back"), here.str() + "/back"},
    };
    for (const auto& c : cases) {
      const SftpSendCounts before = sftp_send_counts();
      auto copying = copy(conn, {c.from}, c.to);
      auto copied = co_await std::move(copying);
      const SftpSendCounts after = sftp_send_counts();
      EXPECT_TRUE(copied.ok() && copied->files == files) << c.name << ": " << message_of(copied);
      EXPECT_EQ(tree_of(c.landed), want) << c.name;
      const std::uint64_t on = after.on_strand - before.on_strand;
      const std::uint64_t off = after.off_strand - before.off_strand;
      // Each file opens, moves its bytes and closes: at least three requests.
      EXPECT_GE(on, 3 * files) << c.name << ": " << on << " on the strand, " << off << " off it";
      EXPECT_LT(off, files) << c.name << ": " << on << " on the strand, " << off << " off it";
    }
  });
}

// Folders are listed ahead of the walk, several at once: a tree wider and deeper than
// that look-ahead keeps the plan's depth-first name order, a rerun finds it unchanged,
// and a folder the login cannot read in the middle fails the copy with that folder's
// error on either side, as a walk one folder at a time does.
TEST(CopyEngine, WideAndDeepTreesListedAhead) {
  VORN_REQUIRE_ROOT();
  VORN_START_SSHD(sshd, SshdOptions{});
  ExecEnv env;
  UserDir dir(kUser);
  TempDir here;
  const std::string src = here.str() + "/wide";
  for (int a = 0; a < 12; ++a) {
    std::string rel = fmt::format("{:02}", a);
    for (int d = 0; d < 12; ++d, rel += "/d") {
      fs::create_directories(src + "/" + rel);
      spit(src + "/" + rel + "/f", rel);
    }
  }
  // The order of the change lines: depth first, names in byte order ("d" before "f").
  std::vector<std::string> order;
  std::function<void(const std::string&)> walk = [&](const std::string& rel) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(src + rel)) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    for (const auto& n : names) {
      if (fs::is_directory(src + rel + "/" + n)) {
        walk(rel + "/" + n);
      } else {
        order.push_back(fmt::format("+ {}:{}{}/{}", kCopyHost, dir / "up/wide", rel, n));
      }
    }
  };
  walk("");
  ASSERT_EQ(order.size(), 144u);
  const std::string unreadable = dir / "up/wide/05/d/d";
  run_as(env, *sshd, kUser, [&](PooledConn conn) -> asio::awaitable<void> {
    auto up_op = copy(conn, {local(src)}, remote(dir / "up/"));
    auto up = co_await std::move(up_op);
    EXPECT_TRUE(up.ok()) << message_of(up);
    if (!up.ok()) co_return;
    EXPECT_EQ(up->files, 144u);
    EXPECT_EQ(up->dirs, 145u);
    EXPECT_EQ(up->changed, std::vector<std::string>(order.begin(), order.begin() + 50));
    EXPECT_EQ(up->changed_more, 94u);
    EXPECT_EQ(tree_of(dir / "up/wide"), tree_of(src));

    auto again_op = copy(conn, {local(src)}, remote(dir / "up/"));
    auto again = co_await std::move(again_op);
    EXPECT_TRUE(again.ok() && again->files == 0 && again->unchanged == 144 && again->dirs == 0)
        << message_of(again);
    if (again.ok()) {
      EXPECT_EQ(again->tree_sha256, up->tree_sha256);
    }

    ::chmod(unreadable.c_str(), 0);
    const std::string denied = fmt::format("list {}:{}: Permission denied", kCopyHost, unreadable);
    const std::string back = here.str() + "/back";
    fs::create_directories(back);  // both copies land inside it by name
    auto down_op = copy(conn, {remote(dir / "up/wide")}, local(back));
    auto down = co_await std::move(down_op);
    EXPECT_EQ(message_of(down), denied);
    if (!down.ok()) {
      EXPECT_EQ(down.error().code, ErrorCode::kRemote);
    }
    EXPECT_TRUE(tree_of(back).empty());
    auto onto_op = copy(conn, {local(src)}, remote(dir / "up/"));
    auto onto = co_await std::move(onto_op);
    EXPECT_EQ(message_of(onto), denied);
    ::chmod(unreadable.c_str(), 0755);
  });
}

// A tree wider than the walk's look-ahead holds at once, with names whose order differs
// from plain text order ("a/x" before "a.b"), an excluded subtree and a followed link to
// a folder: every rerun plans exactly what is there, and the digests of unchanged files
// (hashed while the folders are listed) give the tree digest their content gives.
TEST(CopyEngine, RerunsOfAWideTreeKeepPlanAndDigests) {
  VORN_REQUIRE_ROOT();
  VORN_START_SSHD(sshd, SshdOptions{});
  ExecEnv env;
  UserDir dir(kUser);
  TempDir here;
  const std::string src = here.str() + "/wide";
  auto put = [&](const std::string& rel, const std::string& content) {
    fs::create_directories(fs::path(src + "/" + rel).parent_path());
    spit(src + "/" + rel, content);
  };
  for (int i = 0; i < 600; ++i) put(fmt::format("d{:03}/f", i), fmt::format("file {}", i));
  for (const char* rel : {"a/x/f", "a.b/f", "a-/f", "skip/deep/er/f"}) put(rel, rel);
  fs::create_directory_symlink("d001", src + "/link");
  const std::string up_dir = dir / "up";
  // What lands: the link as a folder of its own, nothing of the excluded subtree.
  auto want = tree_of(src);
  std::erase_if(want, [](const auto& kv) { return kv.first.starts_with("skip/"); });
  want["link/f"] = "file 1";
  auto digest_of = [](const std::map<std::string, std::string>& tree) {
    std::vector<std::pair<std::string, std::string>> items;
    for (const auto& [rel, content] : tree) items.emplace_back(rel, hex_sha(content));
    return std::optional(tree_digest(std::move(items)));
  };
  CopyOptions skip;
  skip.exclude = {"skip/"};
  run_as(env, *sshd, kUser, [&](PooledConn conn) -> asio::awaitable<void> {
    auto first_op = copy(conn, {local(src + "/.")}, remote(up_dir), skip);
    auto first = co_await std::move(first_op);
    EXPECT_TRUE(first.ok()) << message_of(first);
    if (!first.ok()) co_return;
    EXPECT_EQ(first->files, 604u);
    EXPECT_EQ(first->tree_sha256, digest_of(want));
    EXPECT_EQ(tree_of(up_dir), want);

    // One file changed in place, its size kept: only a content comparison finds it.
    spit(src + "/d300/f", "FILE 300");
    want["d300/f"] = "FILE 300";
    struct Rerun {
      const char* what;
      bool checksum;
      bool verify;
      std::uint64_t files;
    };
    for (const Rerun& r : {Rerun{"checksum", true, false, 1}, Rerun{"plain", false, false, 0},
                           Rerun{"verify", false, true, 0}}) {
      // (No SCOPED_TRACE: the coroutine may resume on another thread.)
      CopyOptions opts = skip;
      opts.checksum = r.checksum;
      opts.verify = r.verify;
      auto again_op = copy(conn, {local(src + "/.")}, remote(up_dir), opts);
      auto again = co_await std::move(again_op);
      EXPECT_TRUE(again.ok()) << r.what << ": " << message_of(again);
      if (!again.ok()) continue;
      EXPECT_EQ(again->files, r.files) << r.what;
      EXPECT_EQ(again->unchanged, 604u - r.files) << r.what;
      EXPECT_EQ(again->dirs, 0u) << r.what;
      EXPECT_EQ(again->verified, r.verify) << r.what;
      EXPECT_EQ(again->tree_sha256, digest_of(want)) << r.what;
    }
    EXPECT_EQ(tree_of(up_dir), want);

    // The same tree read from the host: its listings are the ones fetched ahead.
    const std::string back = here.str() + "/back";
    for (std::uint64_t files : {604u, 0u}) {
      auto down_op = copy(conn, {remote(up_dir + "/.")}, local(back));
      auto down = co_await std::move(down_op);
      EXPECT_TRUE(down.ok()) << message_of(down);
      if (!down.ok()) continue;
      EXPECT_EQ(down->files, files);
      EXPECT_EQ(down->unchanged, 604u - files);
      EXPECT_EQ(down->tree_sha256, digest_of(want));
    }
    EXPECT_EQ(tree_of(back), want);
  });
}

// The digests a verify and a checksum copy take on the host come from a script of
// vorn's own, framed: a welcome text or an exit trap in ~/.bashrc is no
// digest, and a relative destination is hashed where SFTP wrote it (the login folder),
// not where ~/.bashrc went. Before, the verify failed and every checksum copy copied.
TEST(CopyEngine, VerifyAndChecksumWhereTheLoginShellTalks) {
  VORN_REQUIRE_ROOT();
  VORN_START_SSHD(sshd, SshdOptions{});
  ExecEnv env;
  TempDir here;
  spit(here.str() + "/f", "content\n");
  const std::string name = "vorn-copy-" + random_id(8);
  for (const char* user : {"vornrcwelcome", "vornrctrap", "vornrccd"}) {
    const std::string landed = home_of(user) + "/" + name;
    run_as(env, *sshd, user, [&](PooledConn conn) -> asio::awaitable<void> {
      CopyOptions verify;
      verify.verify = true;
      auto up_op = copy(conn, {local(here.str() + "/f")}, remote(name), verify);
      auto up = co_await std::move(up_op);
      EXPECT_TRUE(up.ok() && up->verified) << user << ": " << message_of(up);
      CopyOptions checksum;
      checksum.checksum = true;
      auto again_op = copy(conn, {local(here.str() + "/f")}, remote(name), checksum);
      auto again = co_await std::move(again_op);
      EXPECT_TRUE(again.ok() && again->files == 0 && again->unchanged == 1)
          << user << ": " << message_of(again);
    });
    EXPECT_EQ(read_file(landed), "content\n") << user;
    fs::remove(landed);
  }
}

// A host without a SHA-256 program (vornnodigest's PATH has none) gives no digests:
// that is no difference. A verify says it could not check and that the copy itself
// finished, -c says once that it compared nothing and copied again, a tree digest
// missing for it is said; a download is verified here, from what was read. Before,
// such a verify answered "verification failed" with a disk hint for identical files, and
// -c copied everything again without a word. A digest that was read and differs (a
// sha256sum that lies) still fails the verify.
TEST(CopyEngine, AHostWithoutASha256ProgramIsNoMismatch) {
  VORN_REQUIRE_ROOT();
  VORN_START_SSHD(sshd, SshdOptions{});
  ExecEnv env;
  const std::string user = "vornnodigest";
  UserDir dir(user);
  TempDir here;
  const std::string src = here.str() + "/up2";
  fs::create_directories(src + "/sub");
  spit(src + "/a", "a\n");
  spit(src + "/sub/b", "bb\n");
  const std::string no_tool =
      std::string(kHost) + " has no SHA-256 program (sha256sum, shasum, sha256 or openssl)";
  CopyOptions verify;
  verify.verify = true;
  CopyOptions checksum;
  checksum.checksum = true;
  run_as(env, *sshd, user, [&](PooledConn conn) -> asio::awaitable<void> {
    auto up_op = copy(conn, {local(src)}, remote(dir.str() + "/"), verify);
    auto up = co_await std::move(up_op);
    EXPECT_EQ(up.ok() ? Error(ErrorCode::kInternal, "verified") : up.error(),
              Error(ErrorCode::kRemote,
                    "could not verify 2 file(s): " + no_tool +
                        "; the copy itself finished (2 file(s) copied, 0 unchanged)",
                    "install one there (sha256sum is in coreutils) to verify, or copy without "
                    "--verify; the files need not be copied again"));
    EXPECT_EQ(tree_of(dir / "up2"), tree_of(src));

    auto again_op = copy(conn, {local(src)}, remote(dir.str() + "/"), checksum);
    auto again = co_await std::move(again_op);
    EXPECT_TRUE(again.ok()) << message_of(again);
    if (again.ok()) {
      EXPECT_EQ(again->files, 2u);
      EXPECT_EQ(again->warnings,
                std::vector<std::string>{"-c could not compare content: " + no_tool +
                                         "; files of equal size were copied again, marked "
                                         "changed"});
    }

    const std::string back = here.str() + "/back";
    fs::create_directories(back);  // both copies land inside it by name
    auto down_op = copy(conn, {remote(dir / "up2")}, local(back), verify);
    auto down = co_await std::move(down_op);
    EXPECT_TRUE(down.ok() && down->verified && down->warnings.empty()) << message_of(down);
    auto rerun_op = copy(conn, {remote(dir / "up2")}, local(back));
    auto rerun = co_await std::move(rerun_op);
    EXPECT_TRUE(rerun.ok()) << message_of(rerun);
    if (rerun.ok()) {
      EXPECT_EQ(rerun->unchanged, 2u);
      EXPECT_EQ(rerun->tree_sha256, std::nullopt);
      EXPECT_EQ(rerun->warnings, std::vector<std::string>{"no tree sha256: 2 file(s) have no "
                                                          "digest: " +
                                                          no_tool});
    }

    // Copied on the host itself, by its own script: no digests there either.
    auto same_op = copy(conn, {remote(dir / "up2")}, remote(dir / "again"), verify);
    auto same = co_await std::move(same_op);
    EXPECT_EQ(message_of(same), "could not verify 2 file(s): " + no_tool +
                                    "; the copy itself finished (2 file(s) copied, 0 unchanged)");
  });

  ToolsWithoutHash lying({"sha256sum"});
  const std::string stub = lying.path() + "/sha256sum";
  std::ofstream(stub) << "#!/bin/sh\nfor f; do echo \"" << std::string(64, '0') << "  $f\"; done\n";
  fs::permissions(stub, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                            fs::perms::others_read | fs::perms::others_exec);
  VORN_START_SSHD(lied, lying.sshd_options());
  UserDir there(kUser);
  run_as(env, *lied, kUser, [&](PooledConn conn) -> asio::awaitable<void> {
    auto op = copy(conn, {local(src + "/a")}, remote(there / "a"), verify);
    auto r = co_await std::move(op);
    EXPECT_EQ(r.ok() ? Error(ErrorCode::kInternal, "verified") : r.error(),
              Error(ErrorCode::kRemote,
                    "verification failed for 1 file(s): " + std::string(kHost) + ":" + there / "a",
                    "copy again with -c (compares content, not size+mtime); if it persists, "
                    "check the destination disk (df -h) and filesystem"));
  });
}

TEST(CopyEngine, SameHostCopiesOnTheHost) {
  VORN_REQUIRE_ROOT();
  ToolsWithoutHash no_hash;
  for (bool hashing : {true, false}) {
    SCOPED_TRACE(hashing ? "with a hash tool" : "without a hash tool");
    VORN_START_SSHD(sshd, hashing ? SshdOptions{} : no_hash.sshd_options());
    ExecEnv env;
    UserDir dir(kUser);
    fs::create_directories(dir / "src/sub");
    const std::map<std::string, std::string> want = {
        {"a", "alpha"}, {"x y", std::string(70000, 'x')}, {"sub/b", "beta"}, {"-dash", "d"}};
    for (const auto& [rel, content] : want) spit(dir / ("src/" + rel), content);
    // An existing destination keeps its own mode.
    fs::create_directories(dir / "dst/src");
    spit(dir / "dst/src/a", "old");
    ::chmod((dir / "dst/src/a").c_str(), 0600);
    fs::create_directories(dir / "nl");
    spit(dir / "nl/bad\nname", "x");
    dir.give(dir.str());
    run_as(env, *sshd, kUser, [&](PooledConn conn) -> asio::awaitable<void> {
      auto tree_op = copy(conn, {remote(dir / "src")}, remote(dir / "dst"));
      auto tree = co_await std::move(tree_op);
      EXPECT_TRUE(tree.ok()) << message_of(tree);
      EXPECT_EQ(tree_of(dir / "dst/src"), want);
      EXPECT_EQ(mode_of(dir / "dst/src/a"), 0600);
      EXPECT_TRUE(names_with(dir / "dst/src", "vorn-part").empty());
      if (tree.ok()) {
        EXPECT_EQ(tree->files, want.size());
        std::uint64_t bytes = 0;
        std::vector<std::pair<std::string, std::string>> items;
        for (const auto& [rel, content] : want) {
          bytes += content.size();
          items.emplace_back(rel, hex_sha(content));
        }
        EXPECT_EQ(tree->bytes, bytes);
        // Without a hash tool there is no digest at all, rather than an empty one.
        EXPECT_EQ(tree->tree_sha256, hashing ? std::optional(tree_digest(items)) : std::nullopt);
        EXPECT_EQ(tree->changed.size(), want.size());
      }
      auto again_op = copy(conn, {remote(dir / "src")}, remote(dir / "dst"));
      auto again = co_await std::move(again_op);
      EXPECT_TRUE(again.ok() && again->files == 0 && again->unchanged == want.size())
          << message_of(again);

      auto one_op = copy(conn, {remote(dir / "src/a")}, remote(dir / "one"), {}, 0640);
      auto one = co_await std::move(one_op);
      EXPECT_TRUE(one.ok()) << message_of(one);
      EXPECT_EQ(one.ok() ? one->sha256 : std::nullopt,
                hashing ? std::optional(hex_sha("alpha")) : std::nullopt);
      EXPECT_EQ(read_file(dir / "one"), "alpha");
      EXPECT_EQ(mode_of(dir / "one"), 0640);

      auto into_op = copy(conn, {remote(dir / "src")}, remote(dir / "src/sub/"));
      auto into = co_await std::move(into_op);
      EXPECT_EQ(message_of(into),
                "cannot copy " + std::string(kHost) + ":" + dir / "src" + " into itself");
      auto nl_op = copy(conn, {remote(dir / "nl")}, remote(dir / "out"));
      auto nl = co_await std::move(nl_op);
      EXPECT_EQ(message_of(nl), std::string(kHost) + ":" + dir / "nl/bad\nname" +
                                    ": file names with newlines are not supported");
    });
  }
}

// Digests on a host: with sha256sum, many files to one run of it (more than one batch
// here), and odd names come back as they were asked; without it, one file at a time by
// another tool (perl's shasum: slow, so only the odd names); without any tool, none.
TEST(CopyHashing, RemoteDigestsWithAndWithoutSha256sum) {
  VORN_REQUIRE_ROOT();
  ToolsWithoutHash shasum_only({"sha256sum"});
  ToolsWithoutHash no_tool;
  UserDir dir(kUser);
  std::map<std::string, std::string> files = {
      {"-", "dash alone"},        {"-dash", "d"},    {"back\\slash", "b"},
      {"x y", "space"},           {" lead", "lead"}, {"quote'\"", "q"},
      {"\xC3\xA9t\xC3\xA9", "e"}, {"empty", ""},     {"cr\r", "carriage return"},
  };
  std::map<std::string, std::string> many;
  for (int i = 0; i < 210; ++i) many["many/n" + std::to_string(i)] = std::to_string(i);
  fs::create_directories(dir / "many");
  for (const auto* table : {&files, &many}) {
    for (const auto& [name, content] : *table) spit(dir / name, content);
  }
  fs::create_directories(dir / "folder");
  ::mkfifo((dir / "fifo").c_str(), 0644);
  dir.give(dir.str());

  struct Case {
    const char* what;
    SshdOptions options;
    bool digests;
    bool exact_names;  // a name ending in a carriage return keeps it
    bool with_many;
  } cases[] = {
      {"sha256sum", SshdOptions{}, true, true, true},
      {"shasum, one file at a time", shasum_only.sshd_options(), true, false, false},
      {"no tool", no_tool.sshd_options(), false, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    VORN_START_SSHD(sshd, c.options);
    ExecEnv env;
    std::vector<std::string> paths;
    PathTable want;
    for (const auto* table : {&files, &many}) {
      if (table == &many && !c.with_many) continue;
      for (const auto& [name, content] : *table) {
        paths.push_back(dir / name);
        if (c.digests && (c.exact_names || !name.ends_with('\r')))
          want[dir / name] = hex_sha(content);
      }
    }
    for (const char* other : {"folder", "fifo", "missing", "new\nline"})
      paths.push_back(dir / other);
    run_as(env, *sshd, kUser, [&](PooledConn conn) -> asio::awaitable<void> {
      HostContext host;
      host.host = kHost;
      host.conn = conn;
      auto hashing = remote_sha256_files(&host, paths);
      auto got = co_await std::move(hashing);
      EXPECT_TRUE(got.ok()) << (got.ok() ? "" : got.error().message);
      if (!got.ok()) co_return;
      if (!c.exact_names)
        std::erase_if(*got, [](const auto& e) { return e.first.ends_with("/cr"); });
      EXPECT_EQ(*got, want);
    });
  }
}

// The prefix a resume waits for is hashed on the host by openssl when it answers right
// (several times faster than coreutils' sha256sum), else by the tools in their usual
// order: a sha256sum that lies is not asked, an openssl that fails is passed over.
TEST(CopyHashing, PrefixDigestsPreferAnOpensslThatAnswersRight) {
  VORN_REQUIRE_ROOT();
  auto stub = [](const ToolsWithoutHash& tools, const std::string& name, const std::string& body) {
    const std::string path = tools.path() + "/" + name;
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    fs::permissions(path, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec);
  };
  ToolsWithoutHash lying_sha256sum({"sha256sum"});
  stub(lying_sha256sum, "sha256sum", "cat >/dev/null; echo " + std::string(64, '0') + "  -");
  ToolsWithoutHash failing_openssl({"openssl"});
  stub(failing_openssl, "openssl", "cat >/dev/null; exit 1");
  // A part file is hashed whole, straight from the file: head is not asked for it.
  ToolsWithoutHash failing_head({"head"});
  stub(failing_head, "head", "exit 1");
  UserDir dir(kUser);
  const std::string content = random_bytes(3 * 1024 * 1024, 17);
  spit(dir / "f", content);
  dir.give(dir.str());
  const struct {
    const ToolsWithoutHash* tools;
    const char* what;
    std::size_t n;
  } cases[] = {
      {&lying_sha256sum, "a sha256sum that lies", 1024 * 1024 + 1},
      {&lying_sha256sum, "a sha256sum that lies, the whole file", content.size()},
      {&failing_openssl, "an openssl that fails", 1024 * 1024 + 1},
      {&failing_head, "a head that fails, the whole file", content.size()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    VORN_START_SSHD(sshd, c.tools->sshd_options());
    ExecEnv env;
    run_as(env, *sshd, kUser, [&](PooledConn conn) -> asio::awaitable<void> {
      HostContext host;
      host.host = kHost;
      host.conn = conn;
      auto hashing = hash_file_prefix(&host, dir / "f", c.n);
      auto got = co_await std::move(hashing);
      EXPECT_EQ(got.ok() ? *got : got.error().message, hex_sha(content.substr(0, c.n)));
    });
  }
}

TEST(CopyEngine, ResumesALargePartFile) {
  VORN_REQUIRE_ROOT();
  VORN_START_SSHD(sshd, SshdOptions{});
  ExecEnv env;
  UserDir dir(kUser);
  TempDir here;
  const std::size_t mib = 1024 * 1024;
  const std::string content = random_bytes(20 * mib, 9);
  spit(here.str() + "/big", content);
  run_as(env, *sshd, kUser, [&](PooledConn conn) -> asio::awaitable<void> {
    // What a copy cut after 5 MiB leaves: the part file goes on from there, in both
    // directions.
    struct Case {
      Endpoint src;
      Endpoint dst;
      std::string part;
      std::string prefix;
      bool resumes;
    } cases[] = {
        {local(here.str() + "/big"), remote(dir / "up"),
         copy_part_path("", here.str() + "/big", kHost, dir / "up"), content.substr(0, 5 * mib),
         true},
        {remote(dir / "up"), local(here.str() + "/down"),
         copy_part_path(kHost, dir / "up", "", here.str() + "/down"), content.substr(0, 5 * mib),
         true},
        // A prefix that differs from the source starts again from the beginning.
        {local(here.str() + "/big"), remote(dir / "changed"),
         copy_part_path("", here.str() + "/big", kHost, dir / "changed"), std::string(5 * mib, 'x'),
         false},
    };
    for (const auto& c : cases) {
      write_file(c.part, c.prefix);
      dir.give(dir.str());
      auto copying = copy(conn, {c.src}, c.dst);
      auto r = co_await std::move(copying);
      EXPECT_TRUE(r.ok()) << message_of(r);
      if (!r.ok()) continue;
      EXPECT_EQ(r->resumed, c.resumes ? 1u : 0u) << c.part;
      EXPECT_EQ(r->bytes, c.resumes ? 15 * mib : 20 * mib) << c.part;
      EXPECT_EQ(r->sha256, hex_sha(content)) << c.part;
      EXPECT_FALSE(fs::exists(c.part));
      EXPECT_TRUE(read_file(c.dst.host ? dir / base_name(c.dst.path) : c.dst.path) == content)
          << c.part;
    }

    // Part files an earlier run of a tree copy left, found by the rerun (given as SRC/.)
    // in the folders it writes: its own go once it has finished, beside files it left
    // alone (unchanged, or gone from the source) and files it copied anew; another
    // copy's (another tag) stay. Both ways.
    for (const bool up : {true, false}) {
      const std::string src_root = up ? here.str() + "/tree" : dir / "tree";
      const std::string dst_root = up ? dir / "tree-up" : here.str() + "/tree-down";
      const std::string src_host = up ? "" : kHost;
      const std::string dst_host = up ? kHost : "";
      fs::create_directories(src_root + "/sub");
      fs::create_directories(dst_root + "/sub");
      for (const char* rel : {"same", "sub/same"}) {
        spit(src_root + "/" + rel, rel);
        spit(dst_root + "/" + rel, rel);
      }
      spit(src_root + "/sub/new", "new");
      auto ours = [&](const std::string& rel) {
        return copy_part_path(src_host, src_root + "/" + rel, dst_host, dst_root + "/" + rel);
      };
      const std::string others = part_path(true, dst_root + "/same", "0ther0ne");
      for (const std::string& p :
           {ours("same"), ours("sub/same"), ours("gone"), ours("sub/new"), others}) {
        write_file(p, "left by a cut run");
      }
      dir.give(dir.str());
      auto copying = copy(conn, {up ? local(src_root + "/.") : remote(src_root + "/.")},
                          up ? remote(dst_root) : local(dst_root));
      auto r = co_await std::move(copying);
      EXPECT_TRUE(r.ok()) << message_of(r);
      if (r.ok()) {
        EXPECT_EQ(r->files, 1u) << up;
        EXPECT_EQ(r->unchanged, 2u) << up;
      }
      EXPECT_EQ(read_file(dst_root + "/sub/new"), "new") << up;
      std::vector<std::string> left = names_with(dst_root, "vorn-part");
      const std::vector<std::string> sub_left = names_with(dst_root + "/sub", "vorn-part");
      left.insert(left.end(), sub_left.begin(), sub_left.end());
      EXPECT_EQ(left, std::vector<std::string>{base_name(others)}) << up;
    }
  });
}

TEST(CopyEngine, AResumedFileDigestsWhatItReadsOnce) {
  VORN_REQUIRE_ROOT();
  VORN_START_SSHD(sshd, SshdOptions{});
  ExecEnv env;
  UserDir dir(kUser);
  TempDir here;
  const std::size_t mib = 1024 * 1024;
  const std::string content = random_bytes(17 * mib, 13);
  spit(here.str() + "/big", content);
  spit(dir / "big", content);
  run_as(env, *sshd, kUser, [&](PooledConn conn) -> asio::awaitable<void> {
    HostContext host;
    host.host = kHost;
    host.conn = conn;
    auto opening = open_sftp_session(conn);
    auto client = co_await std::move(opening);
    if (!client.ok()) {
      ADD_FAILURE() << client.error().message;
      co_return;
    }
    host.sftp = std::move(client).value();
    // The side on this machine hashes its prefix and goes on over the rest, so the file
    // comes with its digest and nobody reads it again for one. Between two hosts no
    // digest passes through here: the copy leaves it to a hashing run on the host.
    struct Case {
      Side src_side;
      std::string src;
      Side dst_side;
      std::string dst;
      std::string part;
      std::string prefix;
      bool resumes;
      bool digest;
    } cases[] = {
        {nullptr, here.str() + "/big", &host, dir / "up",
         copy_part_path("", here.str() + "/big", kHost, dir / "up"), content.substr(0, 5 * mib),
         true, true},
        {&host, dir / "big", nullptr, here.str() + "/down",
         copy_part_path(kHost, dir / "big", "", here.str() + "/down"), content.substr(0, 5 * mib),
         true, true},
        {&host, dir / "big", &host, dir / "across",
         copy_part_path(kHost, dir / "big", kHost, dir / "across"), content.substr(0, 5 * mib),
         true, false},
        {nullptr, here.str() + "/big", &host, dir / "changed",
         copy_part_path("", here.str() + "/big", kHost, dir / "changed"), std::string(5 * mib, 'x'),
         false, true},
    };
    for (const auto& c : cases) {
      write_file(c.part, c.prefix);
      dir.give(dir.str());
      PlannedFile f;
      f.src_path = c.src;
      f.dst_path = c.dst;
      f.rel_path = base_name(c.dst);
      f.src_status.kind = PathKind::File;
      f.src_status.size = content.size();
      f.src_side = c.src_side;
      auto copying = copy_file_task(std::nullopt, f, c.dst_side);
      auto r = co_await std::move(copying);
      EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().message);
      if (!r.ok()) continue;
      EXPECT_EQ(r->resumed, c.resumes) << c.part;
      EXPECT_EQ(r->bytes, c.resumes ? 12 * mib : 17 * mib) << c.part;
      EXPECT_EQ(r->sha256, c.digest ? std::optional<std::string>(hex_sha(content)) : std::nullopt)
          << c.part;
      EXPECT_TRUE(read_file(c.dst) == content) << c.part;
    }
  });
}

TEST(CopyEngine, RefusedPlans) {
  VORN_REQUIRE_ROOT();
  VORN_START_SSHD(sshd, SshdOptions{});
  ExecEnv env;
  UserDir dir(kUser);
  TempDir here;
  fs::create_directories(here.str() + "/a");
  fs::create_directories(here.str() + "/b");
  spit(here.str() + "/a/same", "A");
  spit(here.str() + "/b/same", "B");
  spit(here.str() + "/f", "F");
  fs::create_directories(here.str() + "/tree/sub");
  fs::create_directories(here.str() + "/empty");
  spit(here.str() + "/tree/first", "first");
  spit(here.str() + "/tree/sub/x", "x");
  std::filesystem::create_directories(dir / "dst/f");
  dir.give(dir / "dst");
  fs::create_directories(dir / "clash/tree");
  spit(dir / "clash/tree/sub", "a file");
  dir.give(dir / "clash");
  run_as(env, *sshd, kUser, [&](PooledConn conn) -> asio::awaitable<void> {
    // Two sources with one name would write one destination twice.
    auto twice_op = copy(conn, {local(here.str() + "/a/same"), local(here.str() + "/b/same")},
                         remote(dir / "dst"));
    auto twice = co_await std::move(twice_op);
    EXPECT_EQ(message_of(twice), here.str() + "/a/same and " + here.str() +
                                     "/b/same would both be copied to " + kHost + ":" +
                                     dir / "dst/same");
    EXPECT_FALSE(fs::exists(dir / "dst/same"));
    // Merged folders sharing a path likewise.
    auto merged_op =
        copy(conn, {local(here.str() + "/a/."), local(here.str() + "/b/.")}, remote(dir / "dst"));
    auto merged = co_await std::move(merged_op);
    EXPECT_EQ(merged.ok() ? ErrorCode::kInternal : merged.error().code, ErrorCode::kUsage);
    // A file onto an existing folder is refused instead of landing inside it.
    auto onto_op = copy(conn, {local(here.str() + "/f")}, remote(dir / "dst/"));
    auto onto = co_await std::move(onto_op);
    EXPECT_EQ(message_of(onto), std::string(kHost) + ":" + dir / "dst/f" +
                                    " is a directory: a file cannot replace it");
    EXPECT_TRUE(fs::is_directory(dir / "dst/f") && fs::is_empty(dir / "dst/f"));
    auto dir_onto_file_op = copy(conn, {local(here.str() + "/a")}, local(here.str() + "/f"));
    auto dir_onto_file = co_await std::move(dir_onto_file_op);
    EXPECT_EQ(message_of(dir_onto_file), "both sides are local");

    // A dry run plans as the copy does and meets the same refusals, and a copy
    // that will be refused is refused before anything is written (here a folder of the
    // tree where the destination has a file).
    for (const bool dry : {true, false}) {
      CopyOptions opts;
      opts.dry_run = dry;
      auto clash_op = copy(conn, {local(here.str() + "/tree")}, remote(dir / "clash"), opts);
      auto clash = co_await std::move(clash_op);
      EXPECT_EQ(message_of(clash), std::string(kHost) + ":" + dir / "clash/tree/sub" +
                                       " exists and is not a directory")
          << dry;
      EXPECT_EQ(read_file(dir / "clash/tree/sub"), "a file") << dry;
      EXPECT_FALSE(fs::exists(dir / "clash/tree/first")) << dry;
      // A file where the destination's folder would be made.
      auto under_op =
          copy(conn, {local(here.str() + "/f")}, remote(dir / "clash/tree/sub/in/"), opts);
      auto under = co_await std::move(under_op);
      EXPECT_EQ(message_of(under), std::string(kHost) + ":" + dir / "clash/tree/sub" +
                                       " exists and is not a directory")
          << dry;
    }
    // "~/" is the login folder as "~" is: the same plan, the same deletions listed. A
    // dry run, so that nothing is written there; other tests write there, so only the
    // files every login folder holds are looked for.
    for (const char* home : {"~", "~/"}) {
      CopyOptions opts;
      opts.dry_run = true;
      opts.delete_ = true;
      auto home_op = copy(conn, {local(here.str() + "/a/.")}, remote(home), opts);
      auto planned = co_await std::move(home_op);
      EXPECT_TRUE(planned.ok()) << home << ": " << message_of(planned);
      if (planned.ok()) {
        EXPECT_EQ(planned->files, 1u) << home;
        const auto& lines = planned->changed;
        for (const char* kept : {"- web:.bashrc", "- web:.profile"}) {
          EXPECT_NE(std::find(lines.begin(), lines.end(), kept), lines.end()) << home << kept;
        }
      }
    }
    // And a copy of nothing into it writes nothing and fails nowhere.
    auto empty_op = copy(conn, {local(here.str() + "/empty/.")}, remote("~/"));
    auto empty = co_await std::move(empty_op);
    EXPECT_TRUE(empty.ok() && empty->files == 0) << message_of(empty);
  });
}

// A destination that is a link leads where it points, in both directions, as `file
// write` writes through one: a file lands on the link's target (through a link to a
// link, and where a dangling link points when that folder exists; a dangling link into
// a missing folder is replaced), and the answer names the file written. A folder given
// through a link is that folder: its extras are what a dry run lists and a copy deletes,
// and a rerun finds it unchanged.
TEST(CopyEngine, LinksAsDestinationsLeadWhereTheyPoint) {
  VORN_REQUIRE_ROOT();
  VORN_START_SSHD(sshd, SshdOptions{});
  ExecEnv env;
  UserDir dir(kUser);
  TempDir here;
  struct FileCase {
    const char* link;
    const char* lands;  // relative to the destination folder
    bool stays_link;
  } files[] = {
      {"fl", "other/realfile", true},
      {"fl2", "other/realfile", true},  // fl2 -> fl -> other/realfile
      {"dang", "other/newfile", true},
      {"lost", "lost", false},  // its target's folder is missing
  };
  for (const bool upload : {true, false}) {
    const fs::path d = upload ? fs::path(dir / "links-up") : here.path() / "links-down";
    const fs::path s = upload ? here.path() / "srcs-up" : fs::path(dir / "srcs-down");
    fs::create_directories(d / "other");
    fs::create_directories(s / "tree/sub");
    spit((d / "other/realfile").string(), "old real");
    fs::create_symlink("other/realfile", d / "fl");
    fs::create_symlink("fl", d / "fl2");
    fs::create_symlink("other/newfile", d / "dang");
    fs::create_symlink("nodir/x", d / "lost");
    fs::create_directories(d / "real");
    for (const char* f : {"f1", "extra1", "extra2"}) spit((d / "real" / f).string(), "old");
    fs::create_symlink("real", d / "lnk");
    for (const auto& f : files) spit((s / f.link).string(), std::string("new for ") + f.link);
    spit((s / "tree/f1").string(), "new f1");
    spit((s / "tree/sub/f2").string(), "f2");
  }
  dir.give(dir.str());
  run_as(env, *sshd, kUser, [&](PooledConn conn) -> asio::awaitable<void> {
    for (const bool upload : {true, false}) {
      const char* way = upload ? "up" : "down";
      const fs::path d = upload ? fs::path(dir / "links-up") : here.path() / "links-down";
      const fs::path s = upload ? here.path() / "srcs-up" : fs::path(dir / "srcs-down");
      const std::string at = upload ? std::string(kHost) + ":" : "";
      auto from = [&](const fs::path& p) {
        return upload ? local(p.string()) : remote(p.string());
      };
      auto to = [&](const fs::path& p) { return upload ? remote(p.string()) : local(p.string()); };
      for (const auto& f : files) {
        auto copying = copy(conn, {from(s / f.link)}, to(d / f.link));
        auto done = co_await std::move(copying);
        const std::string content = std::string("new for ") + f.link;
        EXPECT_TRUE(done.ok()) << way << " " << f.link << ": " << message_of(done);
        if (done.ok()) {
          EXPECT_EQ(done->files, 1u) << way << " " << f.link;
          EXPECT_EQ(done->sha256, hex_sha(content)) << way << " " << f.link;
          EXPECT_EQ(done->targets,
                    std::vector<std::string>{at + (fs::canonical(d) / f.lands).string()})
              << way << " " << f.link;
        }
        EXPECT_EQ(read_file(d / f.lands), content) << way << " " << f.link;
        EXPECT_EQ(fs::is_symlink(d / f.link), f.stays_link) << way << " " << f.link;
        EXPECT_TRUE(names_with(d.string(), "vorn-part").empty() &&
                    names_with((d / "other").string(), "vorn-part").empty())
            << way << " " << f.link;
      }

      CopyOptions del;
      del.delete_ = true;
      const std::vector<std::string> extras = {"- " + at + (d / "lnk/extra1").string(),
                                               "- " + at + (d / "lnk/extra2").string()};
      for (const bool dry : {true, false}) {
        del.dry_run = dry;
        auto copying = copy(conn, {from(s / "tree/.")}, to(d / "lnk"), del);
        auto done = co_await std::move(copying);
        EXPECT_TRUE(done.ok()) << way << " dry " << dry << ": " << message_of(done);
        if (done.ok()) {
          EXPECT_EQ(done->files, 2u) << way << " dry " << dry;
          EXPECT_EQ(done->dirs, 1u) << way << " dry " << dry;  // sub
          EXPECT_EQ(done->deleted, 2u) << way << " dry " << dry;
          const std::vector<std::string> deletions(
              done->changed.begin(),
              done->changed.begin() + std::min<std::size_t>(2, done->changed.size()));
          EXPECT_EQ(deletions, extras) << way << " dry " << dry;
        }
        EXPECT_EQ(fs::exists(d / "real/extra1"), dry) << way;
      }
      EXPECT_TRUE(fs::is_symlink(d / "lnk")) << way;
      EXPECT_EQ(read_file(d / "real/f1"), "new f1") << way;
      EXPECT_EQ(read_file(d / "real/sub/f2"), "f2") << way;
      // Compared as that folder: nothing to do, by times or by content.
      del.dry_run = false;
      del.checksum = true;
      auto again_op = copy(conn, {from(s / "tree/.")}, to(d / "lnk"), del);
      auto again = co_await std::move(again_op);
      EXPECT_TRUE(again.ok() && again->files == 0 && again->unchanged == 2 && again->deleted == 0 &&
                  again->dirs == 0)
          << way << ": " << message_of(again);
    }
  });
}

// Without perl the shell looks at each extra and removes it: names of any bytes, a
// folder of them too, are each what the listing named. A host without a stat tool as
// well cannot show that an extra is still what the listing saw: --delete removes
// nothing there and says so; the files are copied all the same.
TEST(CopyEngine, DeleteWhereTheShellLooksAtEachExtra) {
  VORN_REQUIRE_ROOT();
  const std::vector<std::string> odd = {"x\ny",         "it's",           " lead",
                                        "-dash x",      "$(touch pwned)", "odd dir\n/in'ner",
                                        "odd dir\n/-f", "tab\there\\"};
  struct Case {
    const char* what;
    std::set<std::string> hidden;
    bool removes;
  } cases[] = {
      {"no perl", {"perl"}, true},
      {"no perl, no stat", {"perl", "stat"}, false},
  };
  for (const auto& c : cases) {
    ToolsWithoutHash tools(c.hidden);
    VORN_START_SSHD(sshd, tools.sshd_options());
    ExecEnv env;
    UserDir dir(kUser);
    TempDir here;
    spit(here.str() + "/a", "a");
    for (const auto& name : odd) {
      fs::create_directories(fs::path(dir / name).parent_path());
      spit(dir / name, "extra");
    }
    dir.give(dir.str());
    run_as(env, *sshd, kUser, [&](PooledConn conn) -> asio::awaitable<void> {
      CopyOptions del;
      del.delete_ = true;
      auto copying = copy(conn, {local(here.str() + "/.")}, remote(dir.str()), del);
      auto done = co_await std::move(copying);
      EXPECT_TRUE(done.ok()) << c.what << ": " << message_of(done);
      if (!done.ok()) co_return;
      EXPECT_EQ(done->files, 1u) << c.what;
      EXPECT_EQ(done->kept_changed, 0u) << c.what;
      const std::size_t extras = odd.size() - 1;  // two in one folder
      if (c.removes) {
        EXPECT_EQ(done->deleted, extras) << c.what;
        EXPECT_TRUE(done->warnings.empty()) << c.what;
      } else {
        EXPECT_EQ(done->deleted, 0u) << c.what;
        EXPECT_TRUE(done->changed ==
                    std::vector<std::string>{"+ " + std::string(kHost) + ":" + dir / "a"})
            << c.what;
        EXPECT_EQ(done->warnings,
                  std::vector<std::string>{
                      std::string("--delete skipped on ") + kHost + ": it has no stat command to " +
                      "check that the " + std::to_string(extras) +
                      " extra(s) are still what the copy listed, so none was deleted"})
            << c.what;
      }
    });
    EXPECT_EQ(read_file(dir / "a"), "a") << c.what;
    for (const auto& name : odd) EXPECT_EQ(fs::exists(dir / name), !c.removes) << c.what << name;
    EXPECT_FALSE(fs::exists(home_of(kUser) + "/pwned") || fs::exists(dir / "pwned")) << c.what;
  }
}

TEST(CopyEngine, FailuresLeaveNoHalfWrittenDestination) {
  VORN_REQUIRE_ROOT();
  VORN_START_SSHD(sshd, SshdOptions{});
  ExecEnv env;
  UserDir dir(kUser);
  TempDir here;
  // A small file system on the host side: the copy runs out of room in the middle.
  const std::string small = dir / "small";
  fs::create_directory(small);
  if (::mount("tmpfs", small.c_str(), "tmpfs", 0, "size=1m,mode=0777") != 0) {
    GTEST_SKIP() << "cannot mount a tmpfs here";
  }
  struct Unmount {
    std::string p;
    ~Unmount() { ::umount2(p.c_str(), MNT_DETACH); }
  } unmount{small};
  const std::string tiny = dir / "tiny";
  fs::create_directory(tiny);
  ASSERT_EQ(::mount("tmpfs", tiny.c_str(), "tmpfs", 0, "size=1m,mode=0777"), 0);
  Unmount unmount_tiny{tiny};
  spit(small + "/target", "old content");
  dir.give(small + "/target");
  // The host runs out of room after several windows of WRITEs (the failure reaches a
  // later write) or within the last one (it reaches only the wait at the end).
  const std::vector<std::size_t> sizes = {3 * 1024 * 1024, 1024 * 1024 + 100 * 1024};
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    spit(fmt::format("{}/big{}", here.str(), i), random_bytes(sizes[i], 3));
    dir.put(fmt::format("big{}", i), random_bytes(sizes[i], 4));
  }
  // Twenty files of which the 3rd and 7th cannot have their part file made: at the
  // destination they are links to files in a folder the login user cannot write.
  const std::string tree = here.str() + "/twenty";
  fs::create_directory(tree);
  for (int i = 1; i <= 20; ++i) spit(fmt::format("{}/{:02}", tree, i), "n" + std::to_string(i));
  fs::create_directories(dir / "out/twenty");
  fs::create_directories(dir / "locked");
  for (const char* n : {"03", "07"}) {
    spit(dir / ("locked/" + std::string(n)), "old");
    fs::create_symlink(dir / ("locked/" + std::string(n)), dir / ("out/twenty/" + std::string(n)));
  }
  dir.give(dir / "out");
  // A read-only filesystem, and files mounted over others: from another filesystem (the
  // tiny one) and from the same one.
  const std::string ro = dir / "ro";
  fs::create_directory(ro);
  ASSERT_EQ(::mount("tmpfs", ro.c_str(), "tmpfs", MS_RDONLY, "size=1m,mode=0777"), 0);
  Unmount unmount_ro{ro};
  spit(tiny + "/mounted", "mounted over");
  spit(dir / "same-fs", "same fs");
  dir.give(tiny + "/mounted");
  dir.give(dir / "same-fs");
  const std::string bound_here = here.str() + "/bound";
  for (const std::string& p : {dir / "bound", dir / "bound-same", bound_here}) {
    spit(p, "under");
    dir.give(p);
  }
  ASSERT_EQ(
      ::mount((tiny + "/mounted").c_str(), (dir / "bound").c_str(), nullptr, MS_BIND, nullptr), 0);
  Unmount unmount_bound{dir / "bound"};
  ASSERT_EQ(
      ::mount((dir / "same-fs").c_str(), (dir / "bound-same").c_str(), nullptr, MS_BIND, nullptr),
      0);
  Unmount unmount_same{dir / "bound-same"};
  ASSERT_EQ(::mount((tiny + "/mounted").c_str(), bound_here.c_str(), nullptr, MS_BIND, nullptr), 0);
  Unmount unmount_here{bound_here};
  run_as(env, *sshd, kUser, [&](PooledConn conn) -> asio::awaitable<void> {
    for (std::size_t i = 0; i < sizes.size(); ++i) {
      auto full_op =
          copy(conn, {local(fmt::format("{}/big{}", here.str(), i))}, remote(small + "/target"));
      auto full = co_await std::move(full_op);
      // (No SCOPED_TRACE: the coroutine may resume on another thread.)
      EXPECT_FALSE(full.ok()) << sizes[i];
      if (!full.ok()) {
        // The server says only "Failure"; the copy looks at the filesystem and names it.
        EXPECT_TRUE(full.error().message.starts_with(fmt::format(
            "write {}:{}/target: no space left on {} in {} (", kHost, small, kHost, small)))
            << sizes[i] << ": " << full.error().message;
        EXPECT_EQ(full.error().code, ErrorCode::kRemote) << sizes[i];
        EXPECT_EQ(full.error().hint.value_or(""),
                  fmt::format("make room on {0} (`vorn exec {0} -- df -h {1}` shows it) or copy "
                              "into another folder, then run the copy again",
                              kHost, small));
      }
      EXPECT_EQ(read_file(small + "/target"), "old content") << sizes[i];
      EXPECT_TRUE(names_with(small, "vorn-part").empty()) << sizes[i];
    }
    // The same on this machine's side: a download whose local writes run out of room
    // (the mount is this machine's too) fails on them, not on the host's reads.
    for (std::size_t i = 0; i < sizes.size(); ++i) {
      auto full_op = copy(conn, {remote(dir / fmt::format("big{}", i))}, local(small + "/target"));
      auto full = co_await std::move(full_op);
      EXPECT_FALSE(full.ok()) << sizes[i];
      if (!full.ok()) {
        EXPECT_EQ(full.error().message, "write " + small + "/target: No space left on device");
        EXPECT_EQ(full.error().hint.value_or(""),
                  "make room on this machine (`df -h " + small +
                      "` shows it) or copy into another folder, then run the copy again");
      }
      EXPECT_EQ(read_file(small + "/target"), "old content") << sizes[i];
      EXPECT_TRUE(names_with(small, "vorn-part").empty()) << sizes[i];
    }

    // A small file goes out as one WRITE together with its CLOSE and SETSTAT: its
    // failed WRITE is still the file's error, and nothing is renamed into place. On a
    // file system of its own: space the cases above held can come back late.
    const std::uint64_t little_size = 100 * 1024;
    spit(here.str() + "/little", random_bytes(little_size, 5));
    EXPECT_TRUE(write_all(tiny + "/filler", 1024 * 1024 - 40 * 1024));
    EXPECT_LT(free_bytes(tiny), little_size);
    auto little_op = copy(conn, {local(here.str() + "/little")}, remote(tiny + "/little"));
    auto little = co_await std::move(little_op);
    EXPECT_FALSE(little.ok());
    if (!little.ok()) {
      EXPECT_TRUE(little.error().message.starts_with("write " + std::string(kHost) + ":" + tiny +
                                                     "/little: "))
          << little.error().message;
    }
    EXPECT_FALSE(fs::exists(tiny + "/little"));
    EXPECT_TRUE(names_with(tiny, "vorn-part").empty());

    auto some_op = copy(conn, {local(tree)}, remote(dir / "out"));
    auto some = co_await std::move(some_op);
    EXPECT_FALSE(some.ok());
    if (!some.ok()) {
      // The part file's name holds a tag of its own.
      const std::string& m = some.error().message;
      EXPECT_TRUE(m.starts_with("create " + std::string(kHost) + ":" + dir / "locked/.03.")) << m;
      EXPECT_TRUE(
          m.ends_with(".vorn-part: Permission denied (18 other file(s) were copied; "
                      "rerun to finish: unchanged files are skipped)"))
          << m;
    }
    EXPECT_EQ(read_file(dir / "out/twenty/20"), "n20");
    EXPECT_EQ(read_file(dir / "locked/03"), "old");

    // A read-only filesystem, on the host and here: named, with a hint.
    auto up_op = copy(conn, {local(here.str() + "/little")}, remote(ro + "/little"));
    auto up = co_await std::move(up_op);
    EXPECT_FALSE(up.ok());
    if (!up.ok()) {
      // The part file this copy's reruns share: nothing else is there.
      EXPECT_EQ(up.error().message,
                fmt::format(
                    "create {}:{}: read-only filesystem: {} on {} is mounted read-only", kHost,
                    copy_part_path("", here.str() + "/little", kHost, ro + "/little"), ro, kHost));
      EXPECT_EQ(up.error().hint.value_or(""),
                fmt::format("copy into a folder on a writable filesystem of {}", kHost));
    }
    // A folder copy that could not make its destination folder: a plain rerun lands where
    // this one would have, and the answer says nothing else.
    auto tree_op = copy(conn, {local(tree)}, remote(ro + "/t"));
    auto tree_up = co_await std::move(tree_op);
    EXPECT_FALSE(tree_up.ok());
    if (!tree_up.ok()) {
      EXPECT_EQ(
          tree_up.error().message,
          fmt::format("mkdir {0}:{1}/t: read-only filesystem: {1} on {0} is mounted read-only",
                      kHost, ro));
      EXPECT_EQ(tree_up.error().hint.value_or(""),
                fmt::format("copy into a folder on a writable filesystem of {}", kHost));
    }
    auto down_op = copy(conn, {remote(dir / "big1")}, local(ro + "/big1"));
    auto down = co_await std::move(down_op);
    EXPECT_FALSE(down.ok());
    if (!down.ok()) {
      EXPECT_TRUE(down.error().message.ends_with(".vorn-part: Read-only file system"))
          << down.error().message;
      EXPECT_EQ(down.error().hint.value_or(""),
                ro + " is on a read-only filesystem: copy into a folder on a writable one");
    }

    // A file mounted over the destination (as containers mount /etc/hosts) takes no
    // rename: named, with the way to write it in place, and left as it was. From another
    // filesystem the host's statvfs tells; from the same one nothing does.
    const std::string little_src = here.str() + "/little";
    auto bound_op = copy(conn, {local(little_src)}, remote(dir / "bound"));
    auto bound = co_await std::move(bound_op);
    EXPECT_FALSE(bound.ok());
    if (!bound.ok()) {
      EXPECT_EQ(bound.error().code, ErrorCode::kRemote);
      EXPECT_EQ(bound.error().message,
                fmt::format("rename {0}:{1}: {0}:{1} is a mount point (a file mounted over it, "
                            "as containers mount /etc/hosts), which a rename cannot replace; it "
                            "was not changed",
                            kHost, dir / "bound"));
      EXPECT_EQ(bound.error().hint.value_or(""),
                fmt::format("write its content in place instead, which needs no rename: `vorn "
                            "exec {} --stdin-file {} -- cp /dev/stdin {}`",
                            kHost, little_src, dir / "bound"));
    }
    auto same_op = copy(conn, {local(little_src)}, remote(dir / "bound-same"));
    auto same = co_await std::move(same_op);
    EXPECT_FALSE(same.ok());
    if (!same.ok()) {
      EXPECT_TRUE(same.error().message.starts_with(
          fmt::format("rename {}:{}: the server gave no reason (SFTP's bare \"Failure\"; {} has ",
                      kHost, dir / "bound-same", dir.str())))
          << same.error().message;
      EXPECT_NE(same.error().hint.value_or("").find("a file mounted over the destination"),
                std::string::npos);
    }
    // And here, for a download.
    auto down_bound_op = copy(conn, {remote(dir / "same-fs")}, local(bound_here));
    auto down_bound = co_await std::move(down_bound_op);
    EXPECT_FALSE(down_bound.ok());
    if (!down_bound.ok()) {
      EXPECT_EQ(down_bound.error().code, ErrorCode::kIo);
      EXPECT_EQ(down_bound.error().message,
                fmt::format("rename {0}: {0} is a mount point (a file mounted over it, as "
                            "containers mount /etc/hosts), which a rename cannot replace; it was "
                            "not changed",
                            bound_here));
      EXPECT_EQ(down_bound.error().hint.value_or(""),
                fmt::format("write its content in place instead, which needs no rename: `vorn "
                            "exec {} -- cat {} > {}`",
                            kHost, dir / "same-fs", bound_here));
    }
    EXPECT_TRUE(names_with(here.str(), "vorn-part").empty());
    EXPECT_EQ(read_file(dir / "bound"), "mounted over");
    EXPECT_EQ(read_file(dir / "bound-same"), "same fs");
    EXPECT_TRUE(names_with(dir.str(), "vorn-part").empty());
  });
}

}  // namespace
}  // namespace vorn::test
