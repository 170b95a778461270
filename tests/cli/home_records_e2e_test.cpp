// The home's records as users meet them when its files cannot be written or read (modes
// that refuse, a full disk): the built vorn run as an ordinary local user (root ignores
// file modes) or as root on a small tmpfs, against a real OpenSSH server on loopback,
// and the settings and environments whose limits the system sets (a socket path's
// length, a clock's range).
#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cli/cli_e2e.hpp"
#include "harness/process_run.hpp"
#include "support/eventually.hpp"
#include "support/small_disk.hpp"

namespace vorn {
namespace {

namespace fs = std::filesystem;
using Out = test::CliOut;
using test::read_file;

constexpr const char* kLocalUser = "vornlocal";

// vorn run as the local user kLocalUser: the test's folder, the login key and the SSH
// configuration are that user's, and so is the home vorn makes there.
class LocalUserE2e : public test::CliE2e {
 protected:
  void SetUp() override {
    const passwd* pw = ::getpwnam(kLocalUser);
    if (pw == nullptr || ::geteuid() != 0) {
      if (test::in_ci())
        FAIL() << "needs root and the local user " << kLocalUser << " (scripts/setup)";
      GTEST_SKIP() << "needs root and the local user " << kLocalUser << " (scripts/setup)";
    }
    uid_ = pw->pw_uid;
    gid_ = pw->pw_gid;
    CliE2e::SetUp();
    if (HasFatalFailure() || IsSkipped()) return;
    const fs::path key = dir_ / "key";
    fs::copy_file(test::TestSshd::client_key(), key);
    const fs::path config = dir_ / "local_ssh_config";
    std::ofstream(config) << "Host web1\n  HostName " << sshd_->address() << "\n  Port "
                          << sshd_->port() << "\n  User " << test::TestSshd::login_user()
                          << "\n  IdentityFile " << key.string() << "\n";
    for (const fs::path& p : {dir_.path(), key, config}) give(p);
    ASSERT_EQ(::chmod(key.c_str(), 0600), 0);
    ssh_config_ = config.string();
    extra_env_ = "HOME='" + dir_.str() + "'";
    wrapper_ = "setpriv --reuid=" + std::to_string(uid_) + " --regid=" + std::to_string(gid_) +
               " --clear-groups";
  }

  void give(const fs::path& p) const { ASSERT_EQ(::chown(p.c_str(), uid_, gid_), 0) << p; }
  void set_mode(const std::string& rel, unsigned mode) const {
    ASSERT_EQ(::chmod((home() / rel).c_str(), mode), 0) << rel;
  }
  std::string path_of(const std::string& rel) const { return (home() / rel).string(); }
  std::string daemon_log() const { return read_file(path_of("run/daemon.log")); }

  uid_t uid_ = 0;
  gid_t gid_ = 0;
};

// The same, as root, where no mode needs to stand in the way.
class HomeRecordsE2e : public test::CliE2e {};

std::size_t count_of(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

std::string access_hint(const std::string& path) {
  return "give yourself access to " + path +
         " and the folders above it (chmod u+rw for a file, u+rwx for a folder), or choose "
         "another data directory with --home / VORN_HOME";
}

// Records that cannot be written are said, never lost in silence: a request whose audit
// line could not be written is refused before anything is sent, naming audit.jsonl, the
// cause and the fix (only `daemon stop` goes through); a job's record that cannot be
// written blames the folder's mode, not the disk; an event log that cannot be written
// is said once in the daemon's log and in `daemon status`. Before, every command ran with
// no audit line and nothing said so, `job start` said to make room on the disk, and
// events were lost without a word.
TEST_F(LocalUserE2e, ARecordThatCannotBeWrittenIsSaid) {
  Out o = run("exec web1 -- true");
  ASSERT_EQ(o.code, 0) << o.err;
  const std::string audit = path_of("audit.jsonl");
  const std::string marker = r("ran-unrecorded");
  for (unsigned mode : {0400u, 0500u, 0000u}) {
    set_mode("audit.jsonl", mode);
    o = run("exec web1 -- touch " + marker);
    EXPECT_EQ(o.code, 125) << mode << "\n" << o.err;
    EXPECT_EQ(o.err, "error[IO]: cannot write the audit log " + audit +
                         ": Permission denied (os error 13); the request was not run\nhint: " +
                         access_hint(audit) + ", then run the command again\n")
        << mode;
    EXPECT_FALSE(fs::exists(marker)) << mode;
  }
  // The way out stays open, and the log takes lines again once it can.
  o = run("daemon stop");
  EXPECT_EQ(o.code, 0) << o.err;
  set_mode("audit.jsonl", 0600);
  o = run("exec web1 -- echo recorded");
  EXPECT_EQ(o.code, 0) << o.err;
  EXPECT_NE(read_file(audit).find("\"command\":\"echo recorded\""), std::string::npos);

  set_mode("jobs", 0500);
  o = run("job start web1 -- true");
  EXPECT_EQ(o.code, 125) << o.err;
  EXPECT_TRUE(o.err.starts_with("error[IO]: write " + path_of("jobs/"))) << o.err;
  EXPECT_NE(o.err.find(": Permission denied (os error 13); the job was not started\nhint: give "
                       "yourself access to " +
                       path_of("jobs/")),
            std::string::npos)
      << o.err;
  EXPECT_TRUE(o.err.ends_with(", then start the job again\n")) << o.err;
  EXPECT_EQ(o.err.find("make room"), std::string::npos) << o.err;
  set_mode("jobs", 0700);

  // A daemon started while its event log cannot be written says so once, and shows it.
  ASSERT_EQ(run("daemon stop").code, 0);
  set_mode("logs", 0000);
  ASSERT_EQ(run("daemon start").code, 0);
  for (int i = 0; i < 2; ++i) ASSERT_EQ(run("exec web1 -- true").code, 0);
  const std::string lost = path_of("logs") + "/events.jsonl: Permission denied (os error 13)";
  const std::string said =
      "the event log cannot be written (" + lost + "); events are lost until it can be\n";
  EXPECT_EQ(count_of(daemon_log(), said), 1u) << daemon_log();
  o = run("daemon status");
  EXPECT_NE(o.out.find("event log: lost (" + lost + ")\n"), std::string::npos) << o.out;
  o = run("--json daemon status");
  EXPECT_NE(o.out.find("\"event_log_error\":\"" + lost + "\""), std::string::npos) << o.out;
  set_mode("logs", 0700);
  ASSERT_EQ(run("exec web1 -- true").code, 0);
  o = run("--json daemon status");
  EXPECT_NE(o.out.find("\"event_log_error\":null"), std::string::npos) << o.out;
}

// A transcript whose folder cannot be written (mode 000) is said where the user looks:
// the open's answer, `daemon status`, the daemon's log, `session log` (which fails with the
// cause instead of answering nothing), `session close` (which says what the transcript
// lacks); a persistent session whose record cannot be written is not left open unrecorded.
// Before, `session log` said NOT_FOUND without a hint, `session close` named a file that
// was never written, and nothing said so anywhere.
TEST_F(LocalUserE2e, ATranscriptThatCannotBeWrittenIsSaid) {
  Out o = run("exec web1 -- true");
  ASSERT_EQ(o.code, 0) << o.err;
  set_mode("sessions", 0000);
  o = run("session open web1 --name t0");
  ASSERT_EQ(o.code, 0) << o.err << o.out;
  const std::string folder = path_of("sessions");
  const std::size_t at = o.out.find("[event] the transcript " + folder + "/s");
  ASSERT_NE(at, std::string::npos) << o.out;
  const std::string path = o.out.substr(at + 23, o.out.find(' ', at + 23) - at - 23);
  EXPECT_TRUE(path.ends_with("-t0.log")) << path;
  const std::string refused = "write " + path + ": Permission denied (os error 13)";
  EXPECT_NE(o.out.find("[event] the transcript " + path + " cannot be written (" + refused +
                       "): the session's newest output (up to 1024 KiB) waits in memory until "
                       "it can be\n"),
            std::string::npos)
      << o.out;
  ASSERT_EQ(run("session run t0 -- echo unwritten").code, 0);

  o = run("session log t0");
  EXPECT_EQ(o.code, 125) << o.out << o.err;
  EXPECT_TRUE(o.err.starts_with("error[IO]: session 't0' has no transcript: the transcript " +
                                path + " cannot be written (" + refused +
                                "): 0 bytes of output "
                                "lost, "))
      << o.err;
  o = run("daemon status");
  EXPECT_NE(o.out.find("records: the transcript " + path + " cannot be written (" + refused),
            std::string::npos)
      << o.out;
  EXPECT_NE(daemon_log().find("the transcript " + path + " cannot be written (" + refused),
            std::string::npos);
  o = run("session close t0");
  EXPECT_EQ(o.code, 0) << o.err;
  EXPECT_EQ(o.out, "session t0 closed (transcript: " + path + ")\n");
  EXPECT_TRUE(o.err.starts_with("[vorn] the transcript " + path + " lacks ")) << o.err;
  EXPECT_TRUE(o.err.ends_with(" bytes of output, lost while its file could not be written (" +
                              refused + ")\n"))
      << o.err;
  EXPECT_NE(daemon_log().find("the session ended while its file could not be written"),
            std::string::npos);

  o = run("session open web1 --persist --name p0");
  EXPECT_EQ(o.code, 125) << o.out;
  EXPECT_TRUE(o.err.starts_with("error[IO]: the persistent session could not be recorded: "))
      << o.err;
  EXPECT_NE(o.err.find("; it was closed again\nhint: "), std::string::npos) << o.err;
  o = run("exec web1 -- 'tmux has-session -t =vorn-p0 2>/dev/null; echo $?'");
  EXPECT_EQ(o.out, "1\n") << "its tmux session was ended again";

  // Without a daemon the folder's refusal is the answer, never "no transcript".
  ASSERT_EQ(run("daemon stop").code, 0);
  o = run("session log t0");
  EXPECT_EQ(o.code, 125) << o.out;
  EXPECT_EQ(o.err, "error[IO]: read " + folder +
                       ": Permission denied (os error 13)\nhint: " + access_hint(folder) + "\n");
  set_mode("sessions", 0700);
}

// What a full disk refuses the daemon holds, says and writes once it can: an
// operation's final result is answered from memory, marked as not written (also after the
// next start has failed, where it was pruned and read back from its file as "unknown:
// daemon stopped"), a transcript keeps what it missed; `daemon status` and the daemon's
// log name them, a stop is refused while they stand, and both land once there is room.
TEST_F(HomeRecordsE2e, WhatAFullDiskRefusesIsHeldSaidAndWrittenOnceItCan) {
  VORN_SMALL_DISK(disk, 4 * 1024 * 1024);
  fs::create_directories(home());
  for (const char* folder : {"operations", "outputs", "sessions"}) {
    fs::create_directory(disk->path() / folder);
    fs::create_directory_symlink(disk->path() / folder, home() / folder);
  }
  Out o = run("exec web1 --no-wait --id full -- 'until [ -e " + r("go") +
              " ]; do sleep 0.1; done; echo finished'");
  ASSERT_EQ(o.code, 0) << o.err;
  o = run("session open web1 --name t1");
  ASSERT_EQ(o.code, 0) << o.err;
  ASSERT_EQ(run("session run t1 -- echo before-full").code, 0);
  disk->fill();
  remote().put("go", "");
  const std::string ops = (home() / "operations").string();
  const std::string record = ops + "/full.json";
  o = run("op wait full --timeout 60s");
  EXPECT_EQ(o.code, 0) << o.out << o.err;
  EXPECT_TRUE(o.out.starts_with("operation=full state=completed\nfinished\n")) << o.out;
  EXPECT_NE(o.err.find("[vorn] the record of operation 'full' could not be written: Io: write " +
                       ops + "/full.tmp"),
            std::string::npos)
      << o.err;
  EXPECT_NE(o.err.find(": No space left on device (os error 28) (hint: make room on the disk "
                       "that holds " +
                       ops +
                       ")\n[vorn] the daemon holds this answer and writes the record "
                       "again until it lands; should the daemon stop first, it is lost\n"),
            std::string::npos)
      << o.err;
  o = run("exec web1 --no-wait --id second -- true");
  EXPECT_EQ(o.code, 125) << o.out;
  o = run("--json op status full");
  EXPECT_NE(o.out.find("\"state\":\"completed\""), std::string::npos) << o.out;
  EXPECT_NE(o.out.find(",\"unsaved\":true}"), std::string::npos) << o.out;
  EXPECT_EQ(o.out.find("daemon stopped"), std::string::npos) << o.out;

  // More than the slack of the transcript's last page on the disk, which still takes it.
  o = run("session run t1 -- seq -f during-%g 2000");
  EXPECT_EQ(o.code, 0) << o.err;
  const std::string said = "[event] the transcript " + (home() / "sessions").string() + "/";
  EXPECT_NE(o.out.find(said), std::string::npos) << o.out;
  EXPECT_NE(o.out.find(": No space left on device (os error 28)): the session's newest output"),
            std::string::npos)
      << o.out;
  o = run("daemon status");
  EXPECT_NE(o.out.find("records: the record of operation 'full' (" + record +
                       ") could not be written (write "),
            std::string::npos)
      << o.out;
  EXPECT_NE(o.out.find("; the daemon holds it (completed) and writes it again until it lands\n"),
            std::string::npos)
      << o.out;
  EXPECT_NE(o.out.find("records: the transcript " + (home() / "sessions").string()),
            std::string::npos)
      << o.out;
  o = run("daemon stop");
  EXPECT_EQ(o.code, 75) << o.out;
  EXPECT_TRUE(
      o.err.starts_with("error[BUSY]: the daemon holds what it could not write into the "
                        "home, which a stop loses: the record of operation 'full' ("))
      << o.err;
  const std::string log_path = (home() / "run" / "daemon.log").string();
  EXPECT_NE(read_file(log_path).find("the record of operation 'full' (" + record +
                                     ") could not be written ("),
            std::string::npos);

  disk->free_up();
  o = run("exec web1 --no-wait --id third -- true");  // the next write: the held one lands
  ASSERT_EQ(o.code, 0) << o.err;
  o = run("op status full");
  EXPECT_EQ(o.code, 0) << o.err;
  EXPECT_EQ(o.err.find("could not be written"), std::string::npos) << o.err;
  EXPECT_NE(read_file(record).find("\"state\":\"completed\""), std::string::npos);
  o = run("session run t1 -- echo after-full");
  EXPECT_NE(o.out.find("[event] the transcript "), std::string::npos) << o.out;
  EXPECT_NE(o.out.find(" is written again, nothing lost\n"), std::string::npos) << o.out;
  o = run("session log t1 --tail 5000");
  EXPECT_EQ(o.code, 0) << o.err;
  const std::size_t before = o.out.find("before-full"), during = o.out.find("\nduring-2000\n"),
                    after = o.out.find("after-full");
  EXPECT_NE(o.out.find("\nduring-1\n"), std::string::npos) << o.out.substr(0, 500);
  EXPECT_TRUE(before < during && during < after && after != std::string::npos) << o.out;
  o = run("daemon status");
  EXPECT_EQ(o.out.find("records:"), std::string::npos) << o.out;
  const std::string log = read_file(log_path);
  EXPECT_NE(log.find("the record of operation 'full' (" + record + ") is written"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find(" is written again, nothing lost"), std::string::npos) << log;
  ASSERT_EQ(run("session close t1").code, 0);
}

// Files that cannot be read are said with their path and a hint, never taken for empty
// ones or for records that do not exist. Before, `vorn audit` and `operation list`
// answered nothing (exit 0), `operation status`, `job list`, and every command while
// hosts.toml or config.toml could not be read answered a bare "Permission denied (os
// error 13)", and `job status` of a job whose record could not be read "unknown job".
TEST_F(LocalUserE2e, AFileThatCannotBeReadIsSaidWithItsPath) {
  Out o = run("exec web1 --no-wait --id listed -- true");
  ASSERT_EQ(o.code, 0) << o.err;
  ASSERT_EQ(run("op wait listed").code, 0);
  o = run("job start web1 -- true");
  ASSERT_EQ(o.code, 0) << o.err;
  std::ofstream(home() / "hosts.toml") << "";
  give(home() / "hosts.toml");
  std::ofstream(home() / "config.toml") << "";
  give(home() / "config.toml");

  struct Case {
    std::string file;  // made unreadable (0000) for the command
    std::string args;
    std::string named;  // the path the error names
  };
  const std::vector<Case> cases = {
      {"audit.jsonl", "audit", "audit.jsonl"},
      {"audit.jsonl", "--json audit", "audit.jsonl"},
      {"operations", "op list", "operations"},
      {"operations", "op status other", "operations/other.json"},
      {"jobs", "job list", "jobs"},
      {"jobs", "job status jaaaaaa", "jobs/jaaaaaa.json"},
      {"hosts.toml", "host list", "hosts.toml"},
      {"config.toml", "config", "config.toml"},
  };
  for (const Case& c : cases) {
    set_mode(c.file, 0000);
    o = run(c.args);
    const std::string path = path_of(c.named);
    EXPECT_EQ(o.code, 125) << c.args << "\n" << o.out << o.err;
    const std::string error = "read " + path + ": Permission denied (os error 13)";
    if (c.args.starts_with("--json")) {
      EXPECT_NE(o.out.find("\"message\":\"" + error + "\""), std::string::npos) << o.out;
    } else {
      EXPECT_EQ(o.err, "error[IO]: " + error + "\nhint: " + access_hint(path) + "\n") << c.args;
      EXPECT_EQ(o.out, "") << c.args;
    }
    set_mode(c.file, c.file.find('.') == std::string::npos ? 0700 : 0600);
  }
}

// A home's records after damage (a crash, a full disk, a hand edit): a damaged operation
// record is named with the way on, and so is a damaged job record, which `job list`
// shows as unreadable and `job rm` removes. Before: INTERNAL "json: EOF while parsing
// ...", a job list without it, `job status` INTERNAL, and no way to remove it.
TEST_F(HomeRecordsE2e, ADamagedRecordIsNamedAndCanBeRemoved) {
  fs::create_directories(home() / "operations");
  fs::create_directories(home() / "jobs");
  std::ofstream(home() / "operations" / "torn.json") << "{\"id\":\"torn\",\"state\":\"runn";
  std::ofstream(home() / "jobs" / "jtamp22.json") << "{\n  \"id\": \"jtamp22\",\n  \"host\": \"w";
  const std::string op_path = (home() / "operations" / "torn.json").string();
  const std::string job_path = (home() / "jobs" / "jtamp22.json").string();

  Out o = run("op status torn");
  EXPECT_EQ(o.code, 125) << o.err;
  EXPECT_TRUE(
      o.err.starts_with("error[IO]: the record of operation 'torn' (" + op_path + ") is damaged: "))
      << o.err;
  EXPECT_NE(o.err.find("\nhint: what the operation did is unknown: check its host; remove " +
                       op_path + " to use the id again\n"),
            std::string::npos)
      << o.err;
  o = run("--json op list");
  EXPECT_NE(o.out.find("{\"id\":\"torn\",\"state\":\"unreadable\""), std::string::npos) << o.out;

  const std::string damaged = "the record of job 'jtamp22' (" + job_path + ") is damaged: ";
  o = run("job status jtamp22");
  EXPECT_EQ(o.code, 125) << o.err;
  EXPECT_TRUE(o.err.starts_with("error[IO]: " + damaged)) << o.err;
  EXPECT_NE(o.err.find("\nhint: what the job does on its host is unknown; `vorn job rm jtamp22` "
                       "removes the record\n"),
            std::string::npos)
      << o.err;
  o = run("job list");
  EXPECT_EQ(o.code, 0) << o.err;
  EXPECT_TRUE(o.out.starts_with("jtamp22  unreadable")) << o.out;
  EXPECT_NE(o.out.find("[error: " + damaged), std::string::npos) << o.out;
  o = run("job rm jtamp22");
  EXPECT_EQ(o.code, 0) << o.err;
  EXPECT_EQ(o.out, "job jtamp22 removed\n");
  EXPECT_FALSE(fs::exists(job_path));
  EXPECT_EQ(run("job list").out, "no jobs\n");
}

bool zombie(pid_t pid) {
  const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  const std::size_t close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z';
}

// What stands in the place of a home's file or folder may be anything: a FIFO nobody
// writes, a plain file where a folder belongs. No command waits on it: each one that
// needs it is refused at once, naming the path, what stands there and that it is to be
// moved away, and those that can do without it (the logs' locks, the event log) serve.
// `daemon stop --force` stops whatever the home holds. Before, every command opening a
// FIFO in the home hung for good, the daemon's with it (`exec --timeout 5s` still waited
// after 200 s, and neither SIGTERM nor `daemon stop --force` ended the daemon), and a
// plain file in place of a folder refused every command, `daemon stop --force` too, with
// "File exists" and the hint to put vorn in a writable folder.
TEST_F(HomeRecordsE2e, WhatStandsInPlaceOfAHomeFileIsRefusedByName) {
  ASSERT_EQ(run("exec web1 -- true").code, 0);
  fs::create_directory(home() / "operations");
  const auto at = [&](const std::string& rel) { return (home() / rel).string(); };
  const auto file_refused = [&](const std::string& verb, const std::string& rel,
                                const std::string& then = "") {
    return "error[IO]: " + verb + " " + at(rel) + ": a FIFO, not a regular file" +
           (verb == "cannot write the audit log" ? "; the request was not run" : "") +
           "\nhint: move " + at(rel) +
           " away: vorn keeps only regular files of its own there, and makes the file again "
           "when it needs it" +
           then + "\n";
  };
  // A daemon that cannot start for it says so in its log, with the way on, which its
  // client passes on.
  const auto start_refused = [&](const std::string& what, const std::string& rel) {
    return "error[DAEMON]: daemon exited at start: daemon start failed: " + what + at(rel) +
           ": a FIFO, not a regular file; move " + at(rel) +
           " away: vorn keeps only regular files of its own there, and makes the file again "
           "when it needs it\nhint: see " +
           at("run/daemon.log") + " or run `vorn daemon run` in the foreground to debug\n";
  };
  const auto folder_refused = [&](const std::string& rel, const std::string& found) {
    return "create " + at(rel) + ": " + found + " where a folder belongs";
  };
  const std::string folder_hint = "move " + at("run") + " away, and vorn makes the folder again";

  struct Case {
    std::string rel;  // what is put in the place of HOME/rel
    bool plain;       // a plain file in place of a folder; else a FIFO
    bool stop_first;  // the daemon is stopped first: only a new one reads the file
    std::string args;
    std::string input;
    int code;
    std::string out;  // checked when the command succeeds
    std::string err;  // all of standard error
  };
  const std::vector<Case> cases = {
      {"hosts.toml", false, false, "host list", "", 125, "", file_refused("read", "hosts.toml")},
      {"hosts.toml", false, false, "exec web1 --timeout 5s -- true", "", 125, "",
       file_refused("read", "hosts.toml")},
      {"hosts.lock", false, false, "host rm nothere", "", 125, "",
       file_refused("lock", "hosts.lock")},
      {"config.toml", false, false, "config", "", 125, "", file_refused("read", "config.toml")},
      {"audit.jsonl", false, false, "exec web1 -- true", "", 125, "",
       file_refused("cannot write the audit log", "audit.jsonl", ", then run the command again")},
      {"audit.jsonl", false, false, "audit", "", 125, "", file_refused("read", "audit.jsonl")},
      {"audit.lock", false, false, "exec web1 -- echo served", "", 0, "served\n", ""},
      {"logs/events.jsonl", false, false, "exec web1 -- echo served", "", 0, "served\n", ""},
      {"logs/events.lock", false, false, "exec web1 -- echo served", "", 0, "served\n", ""},
      {"run/daemon.log", false, false, "exec web1 -- echo served", "", 0, "served\n", ""},
      {"run/daemon.token", false, false, "exec web1 -- true", "", 125, "",
       file_refused("read", "run/daemon.token")},
      {"run/daemon.address", false, false, "exec web1 -- echo served", "", 0, "served\n", ""},
      {"run/daemon.lock", false, true, "exec web1 -- true", "", 125, "",
       start_refused("cannot listen: ", "run/daemon.lock")},
      {"config.toml", false, true, "exec web1 -- true", "", 125, "",
       start_refused("read ", "config.toml")},
      {"instance.id", false, false, "secret list", "", 125, "",
       file_refused("read", "instance.id")},
      {"secrets.index.json", false, false, "secret list", "", 125, "",
       file_refused("read", "secrets.index.json")},
      {"secrets.enc", false, false, "secret set db --stdin", "s3cret", 125, "",
       file_refused("read", "secrets.enc")},
      {"operations/ghost.json", false, false, "op status ghost", "", 125, "",
       file_refused("read", "operations/ghost.json")},
      {"jobs/jaaaaab.json", false, false, "job status jaaaaab", "", 125, "",
       file_refused("read", "jobs/jaaaaab.json")},
      {"run", true, true, "exec web1 -- true", "", 125, "",
       "error[IO]: " + folder_refused("run", "a plain file") + "\nhint: " + folder_hint + "\n"},
      {"run", true, false, "daemon stop --force", "", 0, "daemon was not running\n",
       "[vorn] " + folder_refused("run", "a plain file") + "; " + folder_hint + "\n"},
      {"outputs", true, false, "host list", "", 125, "",
       "error[IO]: " + folder_refused("outputs", "a plain file") + "\nhint: move " + at("outputs") +
           " away, and vorn makes the folder again\n"},
      {"jobs", false, false, "job list", "", 125, "",
       "error[IO]: " + folder_refused("jobs", "a FIFO") + "\nhint: move " + at("jobs") +
           " away, and vorn makes the folder again\n"},
      {"operations", true, false, "exec web1 --no-wait --id opx -- true", "", 125, "",
       "error[IO]: " + folder_refused("operations", "a plain file") +
           "\nhint: query `vorn operation status opx` before retrying; reuse --id opx with "
           "identical arguments to avoid replay\n"},
      {"logs", true, false, "exec web1 -- echo served", "", 0, "served\n", ""},
  };
  for (const Case& c : cases) {
    const fs::path path = home() / c.rel;
    const fs::path aside = path.string() + ".aside";
    if (c.stop_first) {
      ASSERT_EQ(run("daemon stop").code, 0) << c.rel;
    }
    if (fs::exists(fs::symlink_status(path))) fs::rename(path, aside);
    if (c.plain) {
      std::ofstream(path) << "not vorn's\n";
    } else {
      ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0) << c.rel;
    }
    // Nothing writes the FIFO: only the command's own bound can end a wait on it. One
    // that waits on is given a minute, then let go by an opener of the other end.
    auto running = std::async(std::launch::async, [&] { return run(c.args, c.input); });
    if (running.wait_for(std::chrono::minutes(1)) != std::future_status::ready) {
      ADD_FAILURE() << c.rel << ": " << c.args << " waited on";
      ::close(::open(path.c_str(), O_RDWR | O_NONBLOCK));
    }
    const Out o = running.get();
    EXPECT_EQ(o.code, c.code) << c.rel << ": " << c.args << "\n" << o.err;
    EXPECT_EQ(o.err, c.err) << c.rel << ": " << c.args;
    if (c.code == 0) {
      EXPECT_EQ(o.out, c.out) << c.rel << ": " << c.args;
    }
    fs::remove(path);
    if (fs::exists(fs::symlink_status(aside))) fs::rename(aside, path);
  }
  // The home serves again once they are gone.
  Out o = run("exec web1 -- echo again");
  EXPECT_EQ(o.code, 0) << o.err;
  EXPECT_EQ(o.out, "again\n");

  // A daemon that does not answer is ended by a forced stop also when `run` has been
  // replaced: it is found at the other end of the home's socket.
  const pid_t daemon = static_cast<pid_t>(std::stol(read_file(home() / "run" / "daemon.pid")));
  ASSERT_EQ(::kill(daemon, SIGSTOP), 0);
  fs::rename(home() / "run", home() / "run.aside");
  std::ofstream(home() / "run") << "not vorn's\n";
  o = run("daemon stop --force");
  EXPECT_EQ(o.code, 0) << o.err;
  EXPECT_EQ(o.out, "daemon stopped\n");
  EXPECT_EQ(o.err, "[vorn] the daemon (pid " + std::to_string(daemon) +
                       ") did not answer; it was killed\n[vorn] " +
                       folder_refused("run", "a plain file") + "; " + folder_hint + "\n");
  EXPECT_TRUE(test::eventually([&] { return ::kill(daemon, 0) != 0 || zombie(daemon); }));
  fs::remove(home() / "run");
  fs::rename(home() / "run.aside", home() / "run");
}

// Folders of the home that are links to folders elsewhere serve as the folders would:
// `operations` for `--no-wait` and `--yield`, `outputs` for what they capture. Before, an
// operation's record was written through the link and then its folder's flush refused
// it ("sync HOME/operations: Not a directory"), the start failed and the record said
// the daemon had stopped.
TEST_F(HomeRecordsE2e, LinkedFoldersOfTheHomeServe) {
  fs::create_directories(home());
  for (const char* folder : {"operations", "outputs"}) {
    fs::create_directory(dir_ / (std::string(folder) + "-elsewhere"));
    fs::create_directory_symlink(dir_ / (std::string(folder) + "-elsewhere"), home() / folder);
  }
  Out o = run("exec web1 --no-wait --id linked -- echo through-the-link");
  ASSERT_EQ(o.code, 0) << o.err;
  o = run("--json op wait linked");
  EXPECT_NE(o.out.find("\"state\":\"completed\""), std::string::npos) << o.out << o.err;
  o = run("op read linked");
  EXPECT_TRUE(o.out.starts_with("through-the-link\n")) << o.out << o.err;
  EXPECT_TRUE(fs::exists(dir_ / "operations-elsewhere" / "linked.json"));
  o = run("exec web1 --yield 30s --id yielded -- echo yielded");
  EXPECT_EQ(o.code, 0) << o.err;
  EXPECT_TRUE(fs::exists(dir_ / "operations-elsewhere" / "yielded.json"));
}

// Settings and environments beyond what the system can hold are taken at the nearest
// they can: a connect limit past the clock's range as the longest limit, and a runtime
// folder too long for a socket path passed over for the shared one. Before, every
// connect failed at once ("no SSH banner within 9999999999s"), and every command failed
// with "File name too long".
TEST_F(HomeRecordsE2e, LimitsBeyondTheSystemsAreTakenAtTheNearest) {
  fs::create_directories(home());
  std::ofstream(home() / "config.toml") << "connect_timeout_secs = 9999999999\n";
  Out o = run("exec web1 -- echo connected");
  EXPECT_EQ(o.code, 0) << o.err;
  EXPECT_EQ(o.out, "connected\n");
  ASSERT_EQ(run("daemon stop").code, 0);

  const fs::path runtime = dir_ / std::string(100 - dir_.str().size(), 'r');
  fs::create_directory(runtime);
  fs::permissions(runtime, fs::perms::owner_all);
  extra_env_ = "XDG_RUNTIME_DIR='" + runtime.string() + "'";
  for (int i = 0; i < 2; ++i) {
    o = run("exec web1 -- echo runtime-" + std::to_string(i));
    EXPECT_EQ(o.code, 0) << i << "\n" << o.err;
    EXPECT_EQ(o.out, "runtime-" + std::to_string(i) + "\n");
  }
}

}  // namespace
}  // namespace vorn
