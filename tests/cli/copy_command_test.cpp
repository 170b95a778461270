// The copy commands without a host: arguments read as endpoints, the Windows path
// check, the request, and the summary printed from a result.
#include <gtest/gtest.h>

#include <filesystem>

#include "cli/copy_command.hpp"
#include "core/ipc/record_codec.hpp"
#include "core/json/parse.hpp"
#include "store/host_store.hpp"
#include "support/saved_host.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace vorn {
namespace {

using test::saved_host;

// Gives each test its own inventory with web1, sub and db1 saved, so an alias resolves or fails by
// what is written here.
class CopyArgs : public ::testing::Test {
 protected:
  void SetUp() override {
    test::write_file(
        dir_ / "hosts.toml",
        *HostsFile::to_toml({saved_host("web1"), saved_host("sub"), saved_host("db1")}));
  }
  // The absolute form of a local argument against the current folder.
  static std::string here(const std::string& rel) {
    // Works on the text alone, so the files need not exist. Normalising drops a leading ./ and
    // keeps a trailing slash.
    return (std::filesystem::current_path() / rel).lexically_normal().generic_string();
  }
  // A missing host is what marks an endpoint as local; a remote one may have an empty path, as
  // web1: shows below.
  static Endpoint local(std::string path) { return Endpoint{std::nullopt, std::move(path)}; }
  static Endpoint remote(std::string host, std::string path) { return Endpoint{std::move(host), std::move(path)}; }

  // Keeps the machine's own SSH configuration out of the lookups: a web9 entry there could turn
  // the unknown-alias cases into successes.
  test::ScopedEnv no_config_{"VORN_SSH_CONFIG", "/dev/null"};
  // Must stay above home_, whose initialiser reads this path: members are built in the order they
  // are declared.
  test::TempDir dir_;
  DataHome home_{dir_.str()};
};

TEST_F(CopyArgs, EndpointTable) {
  // The first colon decides. Nothing, a single letter or a slash before it makes the argument
  // local; otherwise the text before it is the host and the rest is the remote path, later colons
  // included: web1:/a:b gives web1 and /a:b. Remote paths stay as written, while local ones are
  // made absolute. A user@address target needs no saved host.
  const std::pair<std::string, Endpoint> cases[] = {
      {"C:\\data\\x", local(here("C:\\data\\x"))},
      {"C:/data/x", local(here("C:/data/x"))},
      {"c:x", local(here("c:x"))},
      {":x", local(here(":x"))},
      {"./web1:x", local(here("web1:x"))},
      {"sub/dir:x", local(here("sub/dir:x"))},
      {"plain", local(here("plain"))},
      {"web1:", remote("web1", "")},
      {"web1:/a:b", remote("web1", "/a:b")},
      {"web1:relative/x", remote("web1", "relative/x")},
      {"web1:C:/Program Files/Git/tmp/x", remote("web1", "C:/Program Files/Git/tmp/x")},
      // A target's port cannot be written here: it begins the remote path.
      {"u@127.0.0.1:2222:/x", remote("u@127.0.0.1", "2222:/x")},
  };
  for (const auto& [arg, want] : cases) {
    auto got = parse_copy_endpoint(home_, arg);
    ASSERT_TRUE(got.ok()) << arg << ": " << got.error().message;
    EXPECT_EQ(*got, want) << arg;
  }
  auto unknown = parse_copy_endpoint(home_, "web9:/tmp/x");
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error().code, ErrorCode::kNotFound);
  EXPECT_EQ(unknown.error().message, "unknown host alias 'web9'");
  EXPECT_EQ(unknown.error().hint,
            "'web9' in 'web9:/tmp/x' is not a saved host (`vorn host list`); write a local path containing ':' as "
            "./web9:/tmp/x");
  // Refused by name, because joining an empty argument to the current folder would quietly yield
  // that folder.
  auto empty = parse_copy_endpoint(home_, "");
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error().message, "empty path");

  // An unreadable inventory fails the lookup with the same replacement hint.
  test::write_file(dir_ / "hosts.toml", "[[hosts]\n");
  // web1 resolved through this same home_ a moment ago, so the failure also shows that a changed
  // inventory is noticed. The code is kIo rather than kNotFound, which keeps a broken file apart
  // from an unknown alias.
  auto broken = parse_copy_endpoint(home_, "web1:/x");
  ASSERT_FALSE(broken.ok());
  EXPECT_EQ(broken.error().code, ErrorCode::kIo);
  EXPECT_TRUE(broken.error().hint && broken.error().hint->starts_with("'web1' in 'web1:/x' is not a saved host"));
}

TEST_F(CopyArgs, CommandsFormTheirSides) {
  // The last path is the destination and those before it are sources, in their order. Local and
  // remote sources may be mixed at this step.
  auto cp = cp_endpoints(home_, cli::Cp{{"a", "web1:/srv/", "b"}, {}});
  ASSERT_TRUE(cp.ok());
  EXPECT_EQ(cp->srcs, (std::vector<Endpoint>{local(here("a")), remote("web1", "/srv/")}));
  EXPECT_EQ(cp->dst, local(here("b")));
  cp = cp_endpoints(home_, cli::Cp{{"web1:/srv/db.dump", "db1:/tmp/"}, {}});
  ASSERT_TRUE(cp.ok());
  EXPECT_EQ(cp->srcs, std::vector<Endpoint>{remote("web1", "/srv/db.dump")});
  EXPECT_EQ(cp->dst, remote("db1", "/tmp/"));
  // With two wrong sources the first is named; a wrong destination comes after them.
  cp = cp_endpoints(home_, cli::Cp{{"ok", "web8:/a", "web9:/b", "web7:/c"}, {}});
  ASSERT_FALSE(cp.ok());
  EXPECT_EQ(cp.error().message, "unknown host alias 'web8'");
  // Position decides which error is reported, not its kind: the empty source comes before the
  // unknown web7.
  cp = cp_endpoints(home_, cli::Cp{{"ok", "", "web7:/c"}, {}});
  ASSERT_FALSE(cp.ok());
  EXPECT_EQ(cp.error().message, "empty path");

  // The host is given once, so the last path belongs to web1 as written and the earlier ones are
  // made absolute here.
  auto up = upload_endpoints(home_, cli::Upload{"web1", {"./a:b", "./b", "/srv/app/"}, {}});
  ASSERT_TRUE(up.ok());
  EXPECT_EQ(up->srcs, (std::vector<Endpoint>{local(here("a:b")), local(here("b"))}));
  EXPECT_EQ(up->dst, remote("web1", "/srv/app/"));
  // The host is looked up before any local path is examined.
  up = upload_endpoints(home_, cli::Upload{"web9", {"", "/x"}, {}});
  ASSERT_FALSE(up.ok());
  EXPECT_EQ(up.error().message, "unknown host alias 'web9'");
  EXPECT_NE(up.error().hint, std::nullopt);
  // The advice about writing ./web9 would make no sense here: this argument can only be a host.
  EXPECT_FALSE(up.error().hint->starts_with("'web9' in"));

  // The mirror of upload: the sources belong to web1, and rel/b stays relative for the host to
  // resolve.
  auto down = download_endpoints(home_, cli::Download{"web1", {"/var/log/a", "rel/b", "./logs/"}, {}});
  ASSERT_TRUE(down.ok());
  EXPECT_EQ(down->srcs, (std::vector<Endpoint>{remote("web1", "/var/log/a"), remote("web1", "rel/b")}));
  // The trailing slash survives being made absolute, so the destination still reads as a folder to
  // copy into.
  EXPECT_EQ(down->dst, local(here("logs") + "/"));
  // The empty destination would fail too, but the host is looked up first, hence kNotFound.
  down = download_endpoints(home_, cli::Download{"web9", {"/x", ""}, {}});
  ASSERT_FALSE(down.ok());
  EXPECT_EQ(down.error().code, ErrorCode::kNotFound);
}

TEST(CopyCommand, WindowsPathCheck) {
  // A path is refused when it is remote and begins with one letter, a colon and a forward slash.
  // The passing rows each miss one part of that: a backslash after the colon, a local endpoint,
  // nothing after the colon, a digit instead of a letter.
  struct Case {
    std::vector<Endpoint> srcs;
    Endpoint dst;
    const char* refused;  // nullptr: passes
  } cases[] = {
      {{{"web1", "C:/Program Files/Git/tmp/x"}}, {std::nullopt, "/here"},
       "remote path 'web1:C:/Program Files/Git/tmp/x' is a Windows path"},
      {{{"web1", "C:\\tmp\\x"}}, {std::nullopt, "/here"}, nullptr},
      {{{std::nullopt, "C:/local"}}, {"web1", "/srv"}, nullptr},
      {{{"web1", "c:/"}}, {std::nullopt, "/here"}, "remote path 'web1:c:/' is a Windows path"},
      {{{"web1", "c:"}}, {std::nullopt, "/here"}, nullptr},
      {{{"web1", "1:/x"}}, {std::nullopt, "/here"}, nullptr},
      {{{std::nullopt, "/a"}}, {"db1", "D:/x"}, "remote path 'db1:D:/x' is a Windows path"},
      {{{"web1", "/ok"}, {"web2", "Z:/first"}}, {"db1", "D:/second"}, "remote path 'web2:Z:/first' is a Windows path"},
  };
  for (const auto& c : cases) {
    // Sources are checked before the destination: in the last row both Z:/first and D:/second are
    // wrong, and the source is the one named.
    auto r = check_copy_windows_paths(CopyEndpoints{c.srcs, c.dst});
    if (c.refused == nullptr) {
      // The streamed text is evaluated only when the check fails, so error() is not called on a
      // success.
      EXPECT_TRUE(r.ok()) << r.error().message;
      continue;
    }
    ASSERT_FALSE(r.ok()) << c.refused;
    EXPECT_EQ(r.error().code, ErrorCode::kUsage);
    EXPECT_EQ(r.error().message, c.refused);
    EXPECT_EQ(r.error().hint, "Git Bash (MSYS) rewrote a /unix/path; prefix the call with MSYS_NO_PATHCONV=1");
  }
}

TEST(CopyCommand, RequestFromOptions) {
  const CopyEndpoints sides{{{std::nullopt, "/a"}}, {"web1", "/b"}};
  cli::CopyOpts opts;
  opts.recursive = true;
  // Kept in a named variable because the reference below points into its params; a temporary would
  // be gone by the next line.
  const Request plain = copy_request(sides, opts);
  const auto& c = std::get<req::Copy>(plain.params);
  EXPECT_EQ(c.srcs, sides.srcs);
  EXPECT_EQ(c.dst, sides.dst);
  EXPECT_EQ(c.opts, CopyOptions{});  // -r reaches no field
  EXPECT_FALSE(c.sudo);
  EXPECT_EQ(c.mode, std::nullopt);

  // Filled by position, as is the CopyOptions compared below, so a field added or moved in either
  // struct shifts the values after it, and between neighbouring bools the compiler stays silent.
  opts = cli::CopyOpts{true, "+0640", false, true, {"*.log", "node_modules/"}, true, true, true, true, true};
  const Request all = copy_request(sides, opts);
  const auto& f = std::get<req::Copy>(all.params);
  EXPECT_TRUE(f.sudo);
  // The mode travels as text, plus sign included; nothing is parsed or checked at this step.
  EXPECT_EQ(f.mode, "+0640");
  EXPECT_EQ(f.opts, (CopyOptions{true, {"*.log", "node_modules/"}, true, true, true, true, true}));
}

TEST(CopyCommand, Sizes) {
  // Units step by 1024: whole bytes below that, one decimal for KB and MB, two for GB. The unit is
  // picked before rounding, so 1048575 bytes, one short of a megabyte, is 1023.999 KB and prints
  // as 1024.0 KB.
  const std::pair<std::uint64_t, const char*> cases[] = {
      {0, "0 B"},           {1023, "1023 B"},         {1024, "1.0 KB"},
      {1536, "1.5 KB"},     {1048576, "1.0 MB"},      {1073741824, "1.00 GB"},
      {5368709120, "5.00 GB"}, {1048575, "1024.0 KB"},
  };
  for (const auto& [bytes, text] : cases) EXPECT_EQ(format_copy_size(bytes), text) << bytes;
}

TEST(CopyCommand, SummaryText) {
  CopyResult r;
  r.files = 3;
  r.bytes = 1536;
  r.duration_ms = 1234;
  r.targets = {"web1:/srv/a", "web1:/srv/b"};
  r.changed = {"+ web1:/srv/a"};
  // 1234 ms rounds to 1.2s. Counts left at zero, such as dirs, are not mentioned, and the targets
  // come before the change lines.
  EXPECT_EQ(copy_result_text(r), "copied 3 file(s), 1.5 KB, 1.2s\n-> web1:/srv/a\n-> web1:/srv/b\n+ web1:/srv/a\n");

  // A single file's digest replaces its change lines.
  CopyResult one;
  one.files = 1;
  one.bytes = 1023;
  one.sha256 = "ab12";
  one.targets = {"/tmp/x"};
  one.changed = {"+ /tmp/x"};
  // The unset duration still prints, as 0.0s, unlike the optional counts, which vanish at zero.
  EXPECT_EQ(copy_result_text(one), "copied 1 file(s), 1023 B, 0.0s, sha256 ab12\n-> /tmp/x\n");

  // Every piece, in order; a dry run says what it would do and lists its changes.
  CopyResult all;
  all.files = 2;
  all.bytes = 1048576;
  all.dirs = 4;
  all.unchanged = 5;
  all.deleted = 6;
  all.links = 7;
  all.resumed = 1;
  all.duration_ms = 60000;
  all.sha256 = "s";
  all.tree_sha256 = "t";
  all.verified = true;
  // The count goes into the head line, while each entry of skipped_paths gets a line of its own
  // near the end.
  all.skipped = 2;
  all.skipped_paths = {"/a/fifo: not a regular file", "/a/sock: not a regular file"};
  all.warnings = {"run.sh has CRLF line endings"};
  all.dry_run = true;
  // Fills f0 to f49, and the summary prints them all. changed_more counts changes absent from the
  // list, which gives the closing "... 7 more". No targets are set, so the first change follows
  // the head line directly.
  for (int i = 0; i < 50; ++i) all.changed.push_back("+ f" + std::to_string(i));
  all.changed_more = 7;
  const std::string text = copy_result_text(all);
  EXPECT_TRUE(text.starts_with("would copy 2 file(s), 1.0 MB, 4 new dir(s), 5 unchanged, 6 to delete, 7 symlink(s), "
                               "1 resumed, 60.0s, sha256 s, tree sha256 t, verified, skipped 2\n+ f0\n"))
      << text;
  EXPECT_TRUE(text.ends_with("+ f49\n... 7 more\n[skipped] /a/fifo: not a regular file\n[skipped] /a/sock: not a "
                             "regular file\n[warning] run.sh has CRLF line endings\n"))
      << text;
  // The same result read as a real run: only the wording turns, from "would copy" to "copied" and
  // from "6 to delete" to "6 deleted".
  all.dry_run = false;
  EXPECT_TRUE(copy_result_text(all).starts_with("copied 2 file(s), 1.0 MB, 4 new dir(s), 5 unchanged, 6 deleted, "));
  // Extras another writer changed after the listing are kept, and counted.
  all.kept_changed = 3;
  EXPECT_TRUE(
      copy_result_text(all).starts_with("copied 2 file(s), 1.0 MB, 4 new dir(s), 5 unchanged, 6 "
                                        "deleted, 3 kept (changed since listed), 7 symlink(s), "));
  // Deletions list the changes even beside a digest.
  EXPECT_NE(copy_result_text(all).find("\n+ f0\n"), std::string::npos);

  // Names show their control characters escaped, as `file ls` shows them: one line each.
  CopyResult odd;
  odd.targets = {"web1:/srv/n\nl"};
  // A raw newline would split one entry into two lines, and a raw escape byte would reach the
  // terminal. The backslash is doubled so that a real backslash before an n differs from an
  // escaped newline.
  odd.changed = {"+ web1:/srv/n\nl/e\x1b[31mx\ty", "~ web1:/srv/n\nl/back\\slash"};
  odd.skipped = 1;
  odd.skipped_paths = {"/a/f\rifo"};
  odd.warnings = {"web1:/srv/r\x1b.sh has CRLF line endings"};
  EXPECT_EQ(copy_result_text(odd),
            "copied 0 file(s), 0 B, 0.0s, skipped 1\n"
            "-> web1:/srv/n\\nl\n"
            "+ web1:/srv/n\\nl/e\\x1b[31mx\\ty\n"
            "~ web1:/srv/n\\nl/back\\\\slash\n"
            "[skipped] /a/f\\rifo\n"
            "[warning] web1:/srv/r\\x1b.sh has CRLF line endings\n");
}

TEST(CopyCommand, ResultReadingAndJson) {
  // Returns the conversion's result, so a wrong shape is for the caller to judge, while a syntax
  // error fails here. EXPECT is used because ASSERT works only in functions returning void.
  auto read = [](const char* text) {
    auto v = json::parse_value(text);
    EXPECT_TRUE(v.ok()) << text;
    return from_value<CopyResult>(std::move(*v));
  };
  auto r = read(R"({"files":1,"dirs":0,"bytes":3,"targets":[],"duration_ms":5,"extra":true,"dry_run":false})");
  ASSERT_TRUE(r.ok()) << r.error().text();
  std::string out;
  serialize_json(*r, out);
  // The unknown key extra is accepted and dropped, and dry_run is left out again because it is
  // false. Required fields are written even at zero, as dirs is.
  EXPECT_EQ(out, R"({"files":1,"dirs":0,"bytes":3,"targets":[],"duration_ms":5})");
  r->deleted = 2;
  r->sha256 = "d";
  r->verified = true;
  r->warnings = {"w"};
  out.clear();
  serialize_json(*r, out);
  // Optional fields appear once set, each at its fixed place whatever order they were assigned in:
  // deleted after bytes, sha256 after targets, duration_ms last.
  EXPECT_EQ(out, R"({"files":1,"dirs":0,"bytes":3,"deleted":2,"targets":[],"sha256":"d","verified":true,)"
                 R"("warnings":["w"],"duration_ms":5})");
  EXPECT_FALSE(read(R"({"files":1,"dirs":0,"bytes":3,"targets":[]})").ok());
  // A number in quotes is not converted, so "1" for files fails the whole reading.
  EXPECT_FALSE(read(R"({"files":"1","dirs":0,"bytes":3,"targets":[],"duration_ms":5})").ok());
  EXPECT_FALSE(read(R"("copied")").ok());
  // The missing field named first is the first of files, dirs, bytes, targets, duration_ms.
  auto missing = read(R"({"targets":[],"bytes":1})");
  ASSERT_FALSE(missing.ok());
  // The input lacks files, dirs and duration_ms and starts with targets, so the name reported
  // follows the order of the fields, not that of the text.
  EXPECT_NE(missing.error().text().find("files"), std::string::npos) << missing.error().text();
}

}  // namespace
}  // namespace vorn
