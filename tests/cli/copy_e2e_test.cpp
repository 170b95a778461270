// `vorn cp`, `upload` and `download` as users run them: the built program, its
// daemon and a real sshd, trees going up, down and from host to host.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <random>

#include "cli/cli_e2e.hpp"
#include "harness/relay.hpp"
#include "support/part_files.hpp"

namespace vorn {
namespace {

namespace fs = std::filesystem;
using Out = test::CliOut;

// Sources are dated an hour back, so a second copy finds them unchanged.
void spit(const fs::path& p, std::string_view content) {
  fs::create_directories(p.parent_path());
  {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
  }
  fs::last_write_time(p, fs::file_time_type::clock::now() - std::chrono::hours(1));
}

// Relative path -> content of every regular file below `root`.
std::map<std::string, std::string> tree_of(const fs::path& root) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    if (e.is_regular_file()) out[fs::relative(e.path(), root).string()] = test::read_file(e.path());
  }
  return out;
}

// The text of a JSON string member, or "".
std::string member(const std::string& json, const std::string& key) {
  const std::string k = "\"" + key + "\":\"";
  const auto at = json.find(k);
  if (at == std::string::npos) return "";
  const auto start = at + k.size();
  return json.substr(start, json.find('"', start) - start);
}

using CopyE2e = test::CliE2e;

TEST_F(CopyE2e, ArgumentsRefusedBeforeAnythingIsSent) {
  spit(l("a"), "a");
  const test::Refusal cases[] = {
      {"cp web9:/tmp/x " + l("b"), 66,
       "error[NOT_FOUND]: unknown host alias 'web9'\nhint: 'web9' in 'web9:/tmp/x' is not a saved host (`vorn host "
       "list`); write a local path containing ':' as ./web9:/tmp/x\n"},
      {"cp " + l("a") + " web9:/tmp/x", 66, "error[NOT_FOUND]: unknown host alias 'web9'\n"},
      {"cp 'web1:C:/Program Files/Git/tmp/x' " + l("b"), 64,
       "error[USAGE]: remote path 'web1:C:/Program Files/Git/tmp/x' is a Windows path\nhint: Git Bash (MSYS) "
       "rewrote a /unix/path; prefix the call with MSYS_NO_PATHCONV=1\n"},
      {"upload web9 " + l("a") + " /tmp/x", 66, "error[NOT_FOUND]: unknown host alias 'web9'\n"},
      {"upload web1 " + l("a") + " C:/tmp/x", 64, "error[USAGE]: remote path 'C:/tmp/x' is a Windows path\n"},
      {"download web1 C:/tmp/x " + l("b"), 64, "error[USAGE]: remote path 'C:/tmp/x' is a Windows path\n"},
      {"download web9 /tmp/x ''", 66, "error[NOT_FOUND]: unknown host alias 'web9'\n"},
      {"upload web1 '' /tmp/x", 64, "error[USAGE]: empty path\n"},
      {"cp " + l("a"), 64, ""},
  };
  expect_refusals(cases);
  // None of them reached the engine, so no daemon was started for them.
  EXPECT_FALSE(fs::exists(home() / "run" / "daemon.log"));

  // The engine's own refusals: two local sides (./web1:x is a local name), a missing source.
  spit(l("web1:x"), "x");
  Out o = run("cp ./web1:x c:y");
  EXPECT_EQ(o.code, 64) << o.err;
  EXPECT_EQ(o.err, "error[USAGE]: both sides are local\nhint: one side must be HOST:PATH (saved hosts: `vorn host "
                   "list`)\n");
  o = run("cp web1:" + r("nope") + " " + l("b"));
  EXPECT_EQ(o.code, 66) << o.err;
  EXPECT_TRUE(o.err.starts_with("error[NOT_FOUND]: web1:" + r("nope") + ": no such file or directory")) << o.err;
  o = run("--no-daemon cp " + l("a") + " " + l("b"));
  EXPECT_EQ(o.code, 64) << o.err;

  // A one-character host (saved by `host add`, or in ~/.ssh/config) reads as a drive
  // letter in `cp`, and the answer says so.
  std::ofstream(ssh_config_, std::ios::app) << "Host t\n  HostName " << sshd_->address() << "\n";
  o = run("cp " + l("a") + " t:d9.txt");
  EXPECT_EQ(o.code, 64) << o.err;
  EXPECT_EQ(o.err, "error[USAGE]: both sides are local: 't:d9.txt' is read as a local path (drive t:), "
                   "not as host 't'\nhint: `vorn cp` takes no one-character host alias: use `vorn upload t` "
                   "or `vorn download t`, or save the host under a longer alias\n");
}

TEST_F(CopyE2e, TreesUpDownAndBetweenHosts) {
  std::mt19937 gen(7);
  std::string big(300 * 1024 + 17, '\0');
  for (auto& c : big) c = static_cast<char>(gen() & 0xFF);
  const fs::path src = dir_ / "src";
  spit(src / "a.txt", "alpha\n");
  spit(src / "crlf.txt", "one\r\ntwo\r\n");
  spit(src / "with space" / "b.bin", big);
  spit(src / "deep" / "er" / "c", "");
  spit(src / "skip.log", "left out");

  Out o = run("upload web1 --exclude '*.log' '" + src.string() + "' " + r("up/"));
  ASSERT_EQ(o.code, 0) << o.err;
  EXPECT_TRUE(o.out.starts_with("copied 4 file(s), 300.0 KB, ")) << o.out;
  EXPECT_NE(o.out.find(", tree sha256 "), std::string::npos) << o.out;
  EXPECT_NE(o.out.find("\n-> web1:" + r("up/src") + "\n"), std::string::npos) << o.out;
  auto want = tree_of(src);
  want.erase("skip.log");
  EXPECT_EQ(tree_of(r("up/src")), want);

  // Nothing changed: nothing moves; --force copies again.
  o = run("--json upload web1 --exclude '*.log' '" + src.string() + "' " + r("up/"));
  EXPECT_TRUE(o.out.starts_with("{\"files\":0,\"dirs\":0,\"bytes\":0,\"unchanged\":4,")) << o.out;
  const std::string up_tree = member(o.out, "tree_sha256");
  EXPECT_EQ(up_tree.size(), 64u) << o.out;
  o = run("--json upload web1 --force --exclude '*.log' '" + src.string() + "' " + r("up/"));
  EXPECT_TRUE(o.out.starts_with("{\"files\":4,")) << o.out;

  // Down again, and from one host to another through this machine: equal digests.
  o = run("--json download web1 " + r("up/src") + " '" + l("back") + "'");
  ASSERT_EQ(o.code, 0) << o.err;
  EXPECT_EQ(member(o.out, "tree_sha256"), up_tree) << o.out;
  EXPECT_EQ(tree_of(dir_ / "back"), want);
  o = run("--json cp web1:" + r("up/src") + " web2:" + r("relayed"));
  ASSERT_EQ(o.code, 0) << o.err;
  EXPECT_EQ(member(o.out, "tree_sha256"), up_tree) << o.out;
  EXPECT_EQ(tree_of(r("relayed")), want);

  // A dry run with --delete names what it would do and changes nothing.
  remote().put("up/src/extra", "x");
  o = run("cp --dry-run --delete --exclude '*.log' '" + src.string() + "/.' web1:" + r("up/src"));
  EXPECT_EQ(o.code, 0) << o.err;
  EXPECT_TRUE(o.out.starts_with("would copy 0 file(s), 0 B, 4 unchanged, 1 to delete, ")) << o.out;
  EXPECT_NE(o.out.find("extra"), std::string::npos) << o.out;
  EXPECT_TRUE(fs::exists(r("up/src/extra")));
  o = run("cp --delete --exclude '*.log' '" + src.string() + "/.' web1:" + r("up/src"));
  EXPECT_TRUE(o.out.starts_with("copied 0 file(s), 0 B, 4 unchanged, 1 deleted, ")) << o.out;
  EXPECT_FALSE(fs::exists(r("up/src/extra")));
}

TEST_F(CopyE2e, SingleFilesWithDigestAndMode) {
  const std::string body(1536, 'z');
  spit(dir_ / "one.bin", body);
  Out o = run("cp --mode 640 --verify '" + l("one.bin") + "' web1:" + r("one.bin"));
  ASSERT_EQ(o.code, 0) << o.err;
  // The digest stands for the change line of a single file.
  EXPECT_EQ(o.out.substr(0, o.out.find(", ")), "copied 1 file(s)");
  EXPECT_NE(o.out.find(", 1.5 KB, "), std::string::npos) << o.out;
  EXPECT_NE(o.out.find("s, sha256 " + test::hex_sha256(body) + ", verified\n-> web1:" + r("one.bin") + "\n"),
            std::string::npos)
      << o.out;
  EXPECT_EQ(o.out.find("\n+ "), std::string::npos) << o.out;
  EXPECT_EQ(test::mode_of(r("one.bin")), 0640);
  o = run("download web1 " + r("one.bin") + " '" + l("got/") + "'");
  ASSERT_EQ(o.code, 0) << o.err;
  EXPECT_EQ(test::read_file(dir_ / "got" / "one.bin"), body);
  // -r is accepted for habit; a bad mode is the engine's refusal.
  o = run("cp -r --mode 9x '" + l("one.bin") + "' web1:" + r("two.bin"));
  EXPECT_EQ(o.code, 64) << o.err;
  EXPECT_EQ(o.err, "error[USAGE]: invalid mode '9x' (octal like 644)\n");
}

// A download whose connection is lost half-way, its server killed or its path gone
// silent without a reset (given up once nothing came for the connect limit), ends with
// the loss named and exit 69; the next download connects again and goes on from the
// part file.
TEST_F(CopyE2e, DownloadLostHalfWayEndsAndTheNextOneResumes) {
  std::mt19937 gen(11);
  std::string big(24 * 1024 * 1024 + 3, '\0');
  for (auto& c : big) c = static_cast<char>(gen() & 0xFF);
  remote().put("big", big);
  test::Relay relay(sshd_->address(), sshd_->port());
  route_web1(relay.address(), relay.port());
  fs::create_directories(home());
  std::ofstream(home() / "config.toml") << "connect_timeout_secs = 4\n";
  const std::string download = "download web1 " + r("big") + " '" + l("big") + "'";
  for (const bool stall : {false, true}) {
    SCOPED_TRACE(stall ? "stalled" : "killed");
    auto first = std::async(std::launch::async, [&] { return run(download); });
    // The file comes down a step at a time, so the fault lands while it is on its way.
    ASSERT_TRUE(relay.advance_until(test::Relay::Way::kDown, 256 * 1024, [&] {
      return test::part_file_size(dir_.path(), "big") >= 2 * 1024 * 1024;
    }));
    if (stall) {
      relay.stall_current();
    } else {
      EXPECT_GT(sshd_->kill_sessions(), 0);
    }
    relay.resume();
    // A guard against a hang only; the daemon's end frees the client if it comes to that.
    if (first.wait_for(std::chrono::seconds(180)) != std::future_status::ready) {
      ADD_FAILURE() << "the download never ended";
      (void)std::system((vorn_command() + "daemon stop --force >/dev/null 2>&1").c_str());
    }
    const Out o = first.get();
    EXPECT_EQ(o.code, 69) << o.err;
    EXPECT_TRUE(o.err.starts_with("error[CONNECT]: read web1:" + r("big") +
                                  ": the connection to web1 was lost ("))
        << o.err;
    if (stall) {
      EXPECT_NE(o.err.find("was lost (ssh: the connection stalled: nothing came from the server "
                           "for 4s)\n"),
                std::string::npos)
          << o.err;
    }
    const std::string hint =
        "\nhint: check the host with `vorn host test web1`, then run the copy again";
    EXPECT_NE(o.err.find(hint), std::string::npos) << o.err;
    EXPECT_GT(test::part_file_size(dir_.path(), "big"), 0u);

    const Out again = run("--json " + download);
    ASSERT_EQ(again.code, 0) << again.err;
    EXPECT_NE(again.out.find("\"resumed\":1,"), std::string::npos) << again.out;
    EXPECT_TRUE(test::read_file(dir_ / "big") == big);
    EXPECT_TRUE(test::part_files_of(dir_.path(), "big").empty());
    fs::remove(dir_ / "big");
  }
}

}  // namespace
}  // namespace vorn
