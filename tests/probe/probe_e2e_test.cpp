// status, perf, diag and logs end to end: the engine's arms against a real sshd on
// loopback, the scripts running on this machine as root and as normal users, with
// and without sudo.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include "core/audit_log.hpp"
#include "core/ipc/perf_records.hpp"
#include "core/ipc/record_codec.hpp"
#include "core/json/writer.hpp"
#include "engine/probe/probe_runner.hpp"
#include "engine/ssh/pool.hpp"
#include "env/engine_env.hpp"
#include "env/event_tail.hpp"
#include "harness/relay.hpp"
#include "probe/probe_fixtures.hpp"

namespace vorn::test {
namespace {

namespace fs = std::filesystem;

// FAIL and GTEST_SKIP both return from the function they stand in, so this has to be a macro, used
// at the top of the test body itself: in a helper function the test would run on. Without root the
// test is skipped on a developer's machine but fails when in_ci() holds, so that a CI job set up
// wrongly cannot pass by skipping.
#define PROBE_REQUIRE_ROOT()                                                               \
  if (::geteuid() != 0) {                                                                  \
    if (::vorn::test::in_ci()) FAIL() << "these tests log in as other users: run as root"; \
    GTEST_SKIP() << "these tests log in as other users: run as root";                      \
  }

// Gives an empty string when the file is missing or its first line is empty, so a caller has to
// check the result before storing it as a secret. getline drops the line's newline, which would
// otherwise become part of the password.
std::string sudo_password() {
  std::ifstream in("/etc/vorn-test/sudo-password");
  std::string pw;
  std::getline(in, pw);
  return pw;
}

// `top` limits the rows of the process lists, and 0 asks for none. An empty `only` names no
// sections and so leaves the default selection in place.
Request status_request(const std::string& host, std::uint64_t top, bool sudo = false,
                       std::vector<std::string> only = {}) {
  req::Status s;
  s.host = host;
  s.top = top;
  s.sudo = sudo;
  s.only = std::move(only);
  return Request{s};
}

// Uses EXPECT rather than ASSERT, because an ASSERT cannot return from a function that gives a
// value. After a failure the caller goes on with a default Status, whose lists are empty: a test
// that indexes one of them must assert first that it has entries.
Status status_of(const Answer& a) {
  EXPECT_TRUE(a.ok()) << (a.ok() ? "" : a.error().message);
  if (!a.ok()) return {};
  auto s = from_value<Status>(json::Value(*a));
  EXPECT_TRUE(s.ok());
  return s.ok() ? std::move(*s) : Status{};
}

// The process is compared as an optional, so nullopt is no wildcard: it matches a port that is
// listed without an owner, and not one whose owner is known. Callers use this to tell root's view
// from a normal user's.
bool has_port(const Status& s, std::uint16_t port, const std::optional<std::string>& process) {
  return std::any_of(s.ports.begin(), s.ports.end(),
                     [&](const Port& p) { return p.port == port && p.process == process; });
}

// Root's view comes through sudo without a password (vornnopw): a root login would read
// this machine's own ~/.bashrc for root, whose start-up can outlast uname's limit here.
TEST(ProbeEndToEnd, StatusAsRootAndAsANormalUser) {
  PROBE_REQUIRE_ROOT();
  VORN_START_SSHD(sshd, SshdOptions{});
  EngineEnv env;
  env.save_hosts({host_of("asroot", *sshd, "vornnopw"), host_of("plain", *sshd, "vorntest")});

  const Status root = status_of(env.call(status_request("asroot", 3, true)));
  EXPECT_EQ(root.host, "asroot");
  EXPECT_EQ(root.os.kind, "linux");
  EXPECT_FALSE(root.os.hostname.empty());
  EXPECT_TRUE(root.cpu && root.mem && root.load);
  // An ASSERT, since the next line reads the first entry. The root file system is expected there,
  // so the order of the list is checked as well.
  ASSERT_FALSE(root.disks.empty());
  EXPECT_EQ(root.disks[0].mount, "/");
  EXPECT_LE(root.top_cpu.size(), 3u);
  EXPECT_FALSE(root.top_cpu.empty());
  EXPECT_TRUE(has_port(root, sshd->port(), "sshd"));
  EXPECT_TRUE(root.notes.empty());
  // The date takes 10 characters, the T 1, the time with milliseconds 12 and the offset 6: 29 in
  // all. The offset's sign therefore stands at index 10 + 1 + 12 = 23, and a time written with a
  // plain Z would fail on its length.
  EXPECT_EQ(root.collected_at.size(), 29u);  // 2024-05-01T09:03:07.042+02:00
  EXPECT_TRUE(root.collected_at[23] == '+' || root.collected_at[23] == '-');
  EXPECT_FALSE(root.proc_states.empty());

  // A normal user sees no owner of sshd's socket and no kernel log here.
  const Status plain = status_of(env.call(status_request("plain", 0)));
  EXPECT_TRUE(plain.top_cpu.empty() && plain.top_mem.empty());
  // The port itself must still be listed for a normal user; what is missing is the owner's name.
  EXPECT_TRUE(has_port(plain, sshd->port(), std::nullopt));
  // Kills that could not be read are left unset, which differs from a readable log with no kills
  // in it.
  EXPECT_FALSE(plain.oom_window);
  // The whole list is compared, so a further note or another order of the two fails here too.
  EXPECT_EQ(plain.notes,
            (std::vector<std::string>{"ports show no owning process without root: add --sudo",
                                      "kernel log not readable, OOM kills unknown: add --sudo"}));
}

TEST(ProbeEndToEnd, StatusOverASelectionKeepsItsOrder) {
  PROBE_REQUIRE_ROOT();
  VORN_START_SSHD(sshd, SshdOptions{});
  EngineEnv env;
  // The host that cannot be reached is put in the middle of the selection. An answer that listed
  // hosts as they finish, or moved failures to the end, would then show in the positions checked
  // below.
  Host dead = host_of("dead", *sshd);
  dead.port = 1;  // nothing listens
  dead.tags = {"t"};
  Host a = host_of("a", *sshd, "vornnopw");
  a.tags = {"t"};
  Host b = host_of("b", *sshd, "vornnopw");
  b.tags = {"t"};
  env.save_hosts({a, dead, b});
  const Answer ans = env.call(status_request("a,dead,b", 1, true, {"mem", "ports"}));
  // The request as a whole succeeds although one of its hosts failed; that failure is found in the
  // host's own element of the array.
  ASSERT_TRUE(ans.ok()) << ans.error().message;
  ASSERT_TRUE(ans->is_array());
  const auto& arr = ans->as_array();
  ASSERT_EQ(arr.size(), 3u);
  EXPECT_EQ(arr[0].find("host")->as_string(), "a");
  // A failed host's element holds the error and no other key, not even its alias. A reader can
  // tell which host it belongs to by its position in the selection, which is why the order
  // matters.
  EXPECT_EQ(keys_of(arr[1]), std::vector<std::string>{"error"});
  EXPECT_EQ(arr[1].find("error")->find("code")->as_string(), "CONNECT");
  EXPECT_EQ(arr[2].find("host")->as_string(), "b");
  // Only the sections asked for.
  EXPECT_TRUE(arr[2].find("mem") && arr[2].find("ports"));
  EXPECT_FALSE(arr[2].find("cpu") || arr[2].find("disks") || arr[2].find("top_cpu"));
  // One host selected: its error is the request's.
  const Answer one = env.call(status_request("dead", 1));
  ASSERT_FALSE(one.ok());
  EXPECT_EQ(one.error().code, ErrorCode::kConnect);
}

TEST(ProbeEndToEnd, StatusUnderSudo) {
  PROBE_REQUIRE_ROOT();
  VORN_START_SSHD(sshd, SshdOptions{});
  EngineEnv env;
  // Three of the aliases use the same login, so their results differ by the secret stored for each
  // alias alone: the right password, a wrong one, and none. The fourth login needs no password.
  env.save_hosts({host_of("withpw", *sshd, "vornsudo"), host_of("nopw", *sshd, "vornnopw"),
                  host_of("wrongpw", *sshd, "vornsudo"), host_of("unstored", *sshd, "vornsudo")});
  const std::string pw = sudo_password();
  // An empty password would make the first case below fail for a reason that has nothing to do
  // with sudo, so the test stops here.
  ASSERT_FALSE(pw.empty());
  // Secrets are keyed by the alias and not by the login. That is what lets `withpw` and `wrongpw`
  // hold different passwords for one user on one server.
  env.set_secret("host/withpw/sudo", pw);
  env.set_secret("host/wrongpw/sudo", "not-the-password-x");

  for (const char* alias : {"withpw", "nopw"}) {
    SCOPED_TRACE(alias);
    const Status s = status_of(env.call(status_request(alias, 2, true)));
    EXPECT_TRUE(has_port(s, sshd->port(), "sshd"));  // root sees the owner
    EXPECT_TRUE(s.notes.empty());
  }
  const Answer wrong = env.call(status_request("wrongpw", 2, true));
  ASSERT_FALSE(wrong.ok());
  // A password that was sent and refused is an authentication error. With none stored, as in the
  // last case, sudo's own complaint comes back as a remote error of the script instead.
  EXPECT_EQ(wrong.error().code, ErrorCode::kAuth);
  EXPECT_TRUE(wrong.error().message.starts_with("status --sudo: vorn: sudo: wrong sudo password"))
      << wrong.error().message;
  // The message repeats what the remote side printed, so this checks that the stored password does
  // not travel back with it.
  EXPECT_EQ(wrong.error().message.find("not-the-password-x"), std::string::npos);
  EXPECT_EQ(wrong.error().hint,
            "store the sudo password with `vorn host set-password <host> --sudo`");
  const Answer unstored = env.call(status_request("unstored", 2, true));
  ASSERT_FALSE(unstored.ok());
  EXPECT_EQ(unstored.error().code, ErrorCode::kRemote);
  // Just the start is compared, since the rest is sudo's own wording and differs between systems.
  EXPECT_TRUE(unstored.error().message.starts_with("status script did not complete: sudo: "))
      << unstored.error().message;
}

TEST(ProbeEndToEnd, LoginShellsBannersAndBusyboxPs) {
  PROBE_REQUIRE_ROOT();
  TempDir dir;
  // The sessions run as other users than this test. They must be able to pass through the
  // directory to reach the banner file and the stub below it.
  fs::permissions(dir.path(), fs::perms::all);
  // bash runs BASH_ENV for `bash -c`: a banner before uname's answer and the script's.
  write_file(dir / "banner.sh", "echo 'Welcome to this host'\necho\n");
  fs::permissions(dir / "banner.sh", fs::perms::all);
  // A ps that refuses procps options, as busybox's does.
  fs::create_directories(dir / "bin");
  fs::permissions(dir / "bin", fs::perms::all);
  write_stub(dir / "bin", "ps",
             "case \"$*\" in *--sort*) echo 'ps: unrecognized option' >&2; exit 1;; esac\n"
             "exec /bin/ps \"$@\"");
  SshdOptions o;
  // PATH puts the stub's folder first, so a plain `ps` finds the stub. The stub looks for --sort
  // among its joined arguments and exits with 1 if it is there; other calls go on to /bin/ps by
  // its full path, since a bare name would find the stub again.
  o.extra_config.push_back("SetEnv BASH_ENV=" + (dir / "banner.sh").string() +
                           " PATH=" + (dir / "bin").string() + ":/usr/local/bin:/usr/bin:/bin");
  VORN_START_SSHD(sshd, o);
  EngineEnv env;
  env.save_hosts({host_of("bash", *sshd, "vorntest"), host_of("fish", *sshd, "vornfish"),
                  host_of("tcsh", *sshd, "vorntcsh")});
  // The three logins have different login shells, and fish and tcsh do not read POSIX shell
  // syntax. The same checks on each show that the script's result does not depend on the shell
  // that starts it.
  for (const char* alias : {"bash", "fish", "tcsh"}) {
    SCOPED_TRACE(alias);
    const Status s = status_of(env.call(status_request(alias, 2)));
    EXPECT_EQ(s.os.kind, "linux");
    EXPECT_TRUE(s.cpu && s.mem);
    // The /proc fallback: no user names, at most two rows, header skipped.
    ASSERT_FALSE(s.top_cpu.empty());
    EXPECT_LE(s.top_cpu.size(), 2u);
    EXPECT_EQ(s.top_cpu[0].user, "?");
    EXPECT_FALSE(s.proc_states.empty());
  }
}

TEST(ProbeEndToEnd, PerfSamplesAndSummary) {
  VORN_START_SSHD(sshd, SshdOptions{});
  EngineEnv env;
  env.save_hosts({host_of("web1", *sshd)});
  req::Perf p;
  p.host = "web1";
  // 1500 ms at one reading per 500 ms gives the 3 samples expected below.
  p.duration_ms = 1500;
  p.interval_ms = 500;
  p.series = true;
  const Answer a = env.call(Request{p});
  ASSERT_TRUE(a.ok()) << a.error().message;
  auto r = from_value<PerfResult>(json::Value(*a));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->os, "linux");
  // An exact comparison is fine here, because 0.5 has an exact binary form.
  EXPECT_EQ(r->interval_secs, 0.5);
  EXPECT_EQ(r->samples, 3u);
  ASSERT_EQ(r->series.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    // Readings are at least the interval apart (the host's own clock).
    EXPECT_GE(r->series[i].t, 0.5 * static_cast<double>(i + 1) - 0.05) << i;
    // These are optionals, and the test is for their presence: an idle machine may well report 0,
    // which passes.
    EXPECT_TRUE(r->series[i].cpu_pct && r->series[i].mem_used_pct && r->series[i].net_rx_kbs);
  }
  EXPECT_TRUE(r->summary.contains("cpu_pct") && r->summary.contains("disk_util_max_pct"));
  EXPECT_FALSE(r->hint);
  // Without the series: the same counts, no series key.
  p.series = false;
  const Answer b = env.call(Request{p});
  ASSERT_TRUE(b.ok());
  EXPECT_FALSE(b->find("series"));
  EXPECT_EQ(b->find("samples")->as_u64(), 3u);
}

TEST(ProbeEndToEnd, Diag) {
  VORN_START_SSHD(sshd, SshdOptions{});
  EngineEnv env;
  env.save_hosts({host_of("web1", *sshd)});
  req::Diag d;
  d.host = "web1";
  const Answer a = env.call(Request{d});
  ASSERT_TRUE(a.ok()) << a.error().message;
  // The keys are compared as a list, so their order is part of the check along with their names.
  // Adding a section to the answer means changing this list.
  EXPECT_EQ(keys_of(*a), (std::vector<std::string>{"host", "healthy", "findings", "recent_errors",
                                                   "perf_5s", "status"}));
  EXPECT_EQ(a->find("host")->as_string(), "web1");
  EXPECT_TRUE(a->find("perf_5s")->is_object());
  EXPECT_TRUE(a->find("perf_5s")->find("cpu_pct"));
  // The status inside a diagnosis is a selection: it carries no ports and no host of its own, the
  // alias being given once at the top.
  EXPECT_EQ(keys_of(*a->find("status")),
            (std::vector<std::string>{"os", "cpu", "load", "mem", "disks", "top_cpu", "top_mem",
                                      "failed_units"}));
  EXPECT_LE(a->find("status")->find("top_cpu")->as_array().size(), 5u);
}

TEST(ProbeEndToEnd, LogsOfAFile) {
  VORN_START_SSHD(sshd, SshdOptions{});
  EngineEnv env;
  // Login shells that print first and at their exit: no line of the log.
  env.save_hosts({host_of("web1", *sshd), host_of("welcome", *sshd, "vornrcwelcome"),
                  host_of("trap", *sshd, "vornrctrap")});
  const fs::path log = env.shared_dir() / "app.log";
  write_file(log, "one error\ntwo ok\nthree ERROR\nfour error\n");
  // The command reads the file as the login user, which may not be the user running this test.
  fs::permissions(log, fs::perms::all);
  req::Logs l;
  l.file = log.string();
  // Three lines match when case is ignored: `one error`, `three ERROR` and `four error`. The tail
  // of 2 keeps the last two. A search that minded case would give `one error` and `four error`
  // instead.
  l.grep = "error";
  l.tail = 2;
  // `web1` comes last on purpose of the requests that follow: they reuse `l` and so go to the host
  // set in the final round.
  for (const char* host : {"welcome", "trap", "web1"}) {
    l.host = host;
    const Answer a = env.call(Request{l});
    ASSERT_TRUE(a.ok()) << host << ": " << a.error().message;
    EXPECT_EQ(a->find("stdout")->find("text")->as_string(), "three ERROR\nfour error\n") << host;
    EXPECT_FALSE(a->find("hint")) << host;
  }
  l.grep = "nothing-matches";
  const Answer none = env.call(Request{l});
  // Finding no line is a success with a hint, not an error, although grep itself exits with 1 in
  // that case.
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(none->find("hint")->as_string(), "no matching lines");

  // The file is still set, and this combination is what must be refused.
  l.since = "1h";
  const Answer refused = env.call(Request{l});
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message,
            "--since/--priority filter the system journal; they do not apply to --file");
  // Both are cleared before the priority is tried. With the file still set, the request could be
  // refused for the combination, as above, and the check of the priority's name would not be
  // reached.
  l.since.reset();
  l.file.reset();
  // The accepted names are in lower case, so `ERR` is refused although `err` is valid.
  l.priority = "ERR";
  const Answer bad = env.call(Request{l});
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message,
            "invalid --priority 'ERR' (emerg|alert|crit|err|warning|notice|info|debug)");
}

// `logs` answers its command's run as exec does, and is recorded so: a run whose
// connection was lost under it is no success. Its audit line says ok false with the
// answer's error. Before, it read ok.
TEST(ProbeEndToEnd, LogsLostWithTheirConnectionAreRecordedNotOk) {
  VORN_START_SSHD(sshd, SshdOptions{});
  // Declared before the engine environment, so it is in place before the first request and is
  // destroyed after the environment.
  EventTail events;
  EngineEnv env;
  // The host is pointed at the relay instead of at sshd, so the test can break the connection in
  // mid-run while the server itself stays up.
  Relay relay(sshd->address(), sshd->port());
  Host web1 = host_of("web1", *sshd);
  web1.host = relay.address();
  web1.port = relay.port();
  env.save_hosts({web1});
  // `tail` waits on a pipe that nobody writes yet: the run holds until the cut.
  const fs::path pipe = env.shared_dir() / "app.pipe";
  // mkfifo takes the umask off the mode it is given, hence the separate call below that opens the
  // pipe to the login user.
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0666), 0);
  fs::permissions(pipe, fs::perms::all);
  req::Logs l;
  l.host = "web1";
  l.file = pipe.string();
  l.tail = 5;
  // The request has to run in the background: it cannot finish until this thread cuts the
  // connection.
  auto reading = env.spawn(Request{l});
  // A writer opens without waiting only once the reader has the pipe open.
  int writer = -1;
  // With O_NONBLOCK, opening a pipe for writing fails while it has no reader. A successful open is
  // thus proof that the remote `tail` has started, and the cut cannot come too early. The
  // descriptor is then held until the answer is in, since closing it sooner would give `tail` an
  // end of file and let it finish normally.
  ASSERT_TRUE(eventually([&] {
    writer = ::open(pipe.c_str(), O_WRONLY | O_NONBLOCK);
    return writer >= 0;
  }));
  relay.cut();
  const Answer a = reading.get();
  ::close(writer);
  // The answer itself is ok, because the run had begun; the loss is told in its `error` member.
  // Code that looked at ok() alone would take it for a success.
  ASSERT_TRUE(a.ok()) << a.error().message;
  const json::Value* error = a->find("error");
  ASSERT_NE(error, nullptr) << json::to_compact(*a);
  EXPECT_EQ(error->find("code")->as_string(), "REMOTE");
  // The audit line and the event give the error as one text, the name of its code before the
  // message, while the answer keeps the two apart. The expected text is built from the answer, so
  // all three places must agree.
  const std::string said = "Remote: " + error->find("message")->as_string();
  const std::vector<std::string> lines = env.audit_lines();
  // One request must leave one line. A second would mean that it was recorded both when it started
  // and when it failed.
  ASSERT_EQ(lines.size(), 1u);
  auto rec = parse_audit_line(lines[0]);
  ASSERT_TRUE(rec.ok()) << lines[0];
  EXPECT_EQ(rec->action, "logs");
  EXPECT_FALSE(rec->ok) << lines[0];
  EXPECT_EQ(rec->error, said) << lines[0];
  const auto requests = events.named("request");
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].find("error")->as_string(), said);
}

// A server whose login shells find `bin` first on PATH (stub commands).
SshdOptions with_stub_path(const fs::path& bin) {
  // The usual folders stay behind `bin`, so commands without a stub are still found.
  SshdOptions o;
  o.extra_config.push_back("SetEnv PATH=" + bin.string() + ":/usr/local/bin:/usr/bin:/bin");
  return o;
}

// Both levels are opened up, because the login user needs to pass through the outer directory to
// run what is in `bin`. The path returned is valid for as long as the caller keeps `dir`.
fs::path open_stub_dir(const TempDir& dir) {
  fs::permissions(dir.path(), fs::perms::all);
  fs::create_directories(dir / "bin");
  fs::permissions(dir / "bin", fs::perms::all);
  return dir / "bin";
}

TEST(ProbeEndToEnd, StatusCutByItsLimit) {
  TempDir dir;
  const fs::path bin = open_stub_dir(dir);
  // The procps test passes; the process table that follows hangs past the limit.
  write_stub(bin, "ps",
             "n=$(cat '" + (dir / "n").string() +
                 "' 2>/dev/null || echo 0)\n"
                 "echo $((n + 1)) > '" +
                 (dir / "n").string() +
                 "'\n"
                 "[ \"$n\" = 1 ] && sleep 120\nexec /bin/ps \"$@\"");
  // The stub counts its calls in the file `n` here, written by the login user, so the folder must
  // be writable for it. The first call reads 0 and runs the real ps; the second reads 1 and sleeps
  // 120 s, well past the probe's limit of 45 s; later calls would pass again.
  fs::permissions(dir.path(), fs::perms::all);
  VORN_START_SSHD(sshd, with_stub_path(bin));
  EngineEnv env;
  env.save_hosts({host_of("web1", *sshd)});
  // Calls the probe directly with a connection from the pool, since a request offers no way here
  // to set the time limit. The lambda captures by reference, so it must outlive the coroutine it
  // returns.
  auto run = [&]() -> asio::awaitable<Result<Status>> {
    auto conn = co_await env.engine().pool()->get("web1");
    if (!conn.ok()) co_return conn.error();
    // Long enough to reach the process table on a loaded machine, far below the hang.
    co_return co_await probe_host_status(*conn, "web1", 3, nullptr, std::chrono::seconds(45));
  };
  // Carries the result from the coroutine on env.io() back to this thread.
  std::promise<Result<Status>> done;
  auto got = done.get_future();
  asio::co_spawn(
      env.io(), [&]() -> asio::awaitable<void> { done.set_value(co_await run()); }, asio::detached);
  // Waiting here also keeps `run` and `done` alive while the coroutine uses them through
  // references.
  const Result<Status> s = got.get();
  ASSERT_TRUE(s.ok()) << s.error().message;
  // A script cut by its limit is still a success: the sections read so far are kept, and the note
  // names the one it stopped in. The checks below follow that order, with cpu, mem and disks
  // before the cut, top_cpu and ports lost to it.
  EXPECT_EQ(s->notes, std::vector<std::string>{"the status script stopped during 'pscpu' (timed "
                                               "out); later sections are missing"});
  EXPECT_TRUE(s->cpu && s->mem);
  EXPECT_FALSE(s->disks.empty());
  EXPECT_TRUE(s->top_cpu.empty() && s->ports.empty());
}

TEST(ProbeEndToEnd, UnsupportedSystems) {
  TempDir dir;
  const fs::path bin = open_stub_dir(dir);
  // Only `uname -s` is answered falsely; other options go to the real program by its full path.
  // The messages below show the name in lower case.
  write_stub(bin, "uname", "case \"$1\" in -s) echo SunOS;; *) exec /bin/uname \"$@\";; esac");
  VORN_START_SSHD(sshd, with_stub_path(bin));
  EngineEnv env;
  env.save_hosts({host_of("sol", *sshd)});
  const Answer status = env.call(status_request("sol", 1));
  ASSERT_FALSE(status.ok());
  // Code, message and hint are compared together. Status and perf give different hints, so each
  // command needs its own check.
  EXPECT_EQ(status.error(), Error(ErrorCode::kRemote, "status is not supported on 'sunos' hosts",
                                  "use `vorn exec` with native tools"));
  req::Perf p;
  p.host = "sol";
  p.duration_ms = 1000;
  p.interval_ms = 1000;
  const Answer perf = env.call(Request{p});
  ASSERT_FALSE(perf.ok());
  EXPECT_EQ(perf.error(),
            Error(ErrorCode::kRemote, "perf is not supported on 'sunos' hosts",
                  "use `vorn status` for a snapshot, or `vorn exec HOST -- vmstat 2 10`"));
}

// Loop-mounted file systems on folders of a temporary directory, unmounted with it.
class LoopMounts {
 public:
  // Keeps a reference, so the directory must be declared before the mounts. It is then destroyed
  // after them, when nothing is mounted inside it any more.
  explicit LoopMounts(const TempDir& dir) : dir_(dir) {}
  ~LoopMounts() {
    // A lazy unmount detaches the file system even if some process still uses it, so the directory
    // can be removed afterwards.
    for (const fs::path& p : mounted_) run_program({"umount", "-l", p.string()});
  }
  // Gives false at the first step that fails, which a caller may take as a reason to skip. The
  // programs get their arguments as a list with no shell between, so a name full of shell
  // characters reaches `mount` unchanged.
  bool mount(const std::string& name) {
    // Images are numbered by the mounts made so far, 0.img, 1.img and so on, which keeps the odd
    // names out of the image's own path.
    const fs::path img = dir_ / (std::to_string(mounted_.size()) + ".img");
    const fs::path point = dir_ / name;
    fs::create_directories(point);
    if (run_program({"truncate", "-s", "2M", img.string()}).exit_code != 0 ||
        run_program({"mkfs.ext2", "-q", "-F", img.string()}).exit_code != 0 ||
        run_program({"mount", "-o", "loop", img.string(), point.string()}).exit_code != 0) {
      return false;
    }
    // Recorded after the mount succeeded, so the destructor does not try to unmount a folder that
    // was never mounted.
    mounted_.push_back(point);
    return true;
  }

 private:
  const TempDir& dir_;
  std::vector<fs::path> mounted_;
};

TEST(ProbeEndToEnd, RealMountPointsNamedLikeShellCode) {
  PROBE_REQUIRE_ROOT();
  TempDir dir;
  // The process id keeps a file left by another run from being taken for this one's.
  const std::string flag = "vorn-probe-flag-" + std::to_string(::getpid());
  const passwd* login = ::getpwnam("vornnopw");
  ASSERT_NE(login, nullptr);
  const fs::path flag_path = fs::path(login->pw_dir) / flag;  // the script's folder
  // Each of the first three names would create the flag file if a shell evaluated it: by $(), by
  // backquotes, and by closing a double quote. ${IFS} stands in for the space between `touch` and
  // its argument. The flag has no path, as a slash cannot be part of a folder's name, so it would
  // appear in the folder the script runs in.
  const std::vector<std::string> names = {"$(touch${IFS}" + flag + ")", "`touch${IFS}" + flag + "`",
                                          "a\";touch${IFS}" + flag + ";\"b", "with space"};
  {
    // The inner block ends the engine, the server and the mounts before the flag is looked for.
    LoopMounts mounts(dir);
    for (const std::string& n : names) {
      // The skip leaves the test at once, and the destructor of `mounts` still takes down those
      // already made.
      if (!mounts.mount(n)) GTEST_SKIP() << "this machine does not allow loop mounts";
    }
    VORN_START_SSHD(sshd, SshdOptions{});
    EngineEnv env;
    env.save_hosts({host_of("asroot", *sshd, "vornnopw")});
    const Status s = status_of(env.call(status_request("asroot", 1, true, {"disk"})));
    // Each name must come back exactly as it is on disk, so neither quoting nor the splitting of
    // df's columns may change it.
    for (const std::string& n : names) {
      const std::string mount = (dir / n).string();
      EXPECT_TRUE(std::any_of(s.disks.begin(), s.disks.end(), [&](const Disk& d) {
        return d.mount == mount;
      })) << mount;
    }
  }
  EXPECT_FALSE(fs::exists(flag_path));
  // Removes the flag if the check above failed; when the file is absent this does nothing.
  fs::remove(flag_path);
}

}  // namespace
}  // namespace vorn::test
