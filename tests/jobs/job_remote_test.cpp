// Jobs on a real sshd under each login shell: start, state, logs, wait, kill, remove.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

#include "core/random_id.hpp"
#include "engine/jobs/jobs.hpp"
#include "engine/remote/remote_script.hpp"
#include "env/files_env.hpp"
#include "support/endless_sleep.hpp"
#include "support/process_list.hpp"
#include "support/small_disk.hpp"
#include "support/temp_dir.hpp"

namespace vorn::test {
namespace {

using namespace std::chrono_literals;

std::string err_text(const Error& e) { return e.message; }

template <class T>
T must(Result<T> r) {
  if (!r.ok()) ADD_FAILURE() << err_text(r.error());
  return r.ok() ? std::move(r).value() : T{};
}

TEST(JobRemote, LifeUnderEveryLoginShell) {
  VORN_REQUIRE_ROOT();
  VORN_START_SSHD(sshd, SshdOptions{});
  ExecEnv env;
  const std::string secret = "s3cr3t-" + random_id(10);
  // vornrcwelcome's ~/.bashrc prints first and vornrctrap's prints on exit:
  // neither is part of an answer, and the start found no folder in the trap's words.
  for (const char* user :
       {"vorntest", "vorndash", "vornfish", "vorntcsh", "vornrcwelcome", "vornrctrap"}) {
    SCOPED_TRACE(user);
    // The job runs on until the test has seen it running: a sleep could end first on
    // a loaded machine.
    const UserDir dir(user);
    const std::string gate = dir / "gate";
    run_as(env, *sshd, user, [&](PooledConn conn) -> asio::awaitable<void> {
      // ${X} is POSIX, not fish or tcsh syntax: the command must run in a POSIX shell.
      JobStartParams p;
      p.host = "h";
      p.command = R"(echo "x${GREETING}y ${TOKEN}"; until [ -e )" + gate +
                  R"( ]; do sleep 0.1; done; echo done; exit 3)";
      p.env = {{"GREETING", "hi"}};
      p.env_secrets = {{"TOKEN", "tok"}};
      auto starting = start_remote_job(conn, env.home(), p, {secret}, std::nullopt);
      JobStatus s = must(co_await std::move(starting));
      EXPECT_EQ(s.state, JobState::kRunning);
      EXPECT_TRUE(s.hint && s.hint->starts_with("`vorn job logs " + s.id + " --offset "));
      EXPECT_EQ(processes_with(secret), 0);
      auto found = find_job_record(env.home(), s.id);
      EXPECT_TRUE(found.ok());
      JobRecord rec = found.ok() ? *found : JobRecord{};
      EXPECT_FALSE(std::filesystem::exists(rec.remote_dir + "/" + rec.id + ".env"));

      dir.put("gate", "");
      auto waiting = wait_remote_job(60s, conn, rec, 5);
      JobStatus w = must(co_await std::move(waiting));
      EXPECT_EQ(w.state, JobState::kExited);
      EXPECT_EQ(w.exit_code, 3);
      EXPECT_EQ(w.tail, "xhiy " + secret + "\ndone\n");

      auto reading =
          read_remote_job_log(conn, rec, std::nullopt, std::nullopt, 3, std::nullopt, {});
      JobLogs l = must(co_await std::move(reading));
      EXPECT_EQ(l.output, "xhi");
      EXPECT_EQ(l.next_offset, 3u);
      EXPECT_TRUE(l.more);
      auto tailing = read_remote_job_log(conn, rec, 3, 1, 100, std::nullopt, {});
      l = must(co_await std::move(tailing));
      EXPECT_EQ(l.output, "done\n");
      EXPECT_EQ(l.next_offset, l.log_bytes);

      auto removing = remove_remote_job(conn, rec, std::nullopt, env.home());
      EXPECT_FALSE(must(co_await std::move(removing)));
      EXPECT_FALSE(std::filesystem::exists(rec.remote_dir + "/" + rec.id + ".log"));
      EXPECT_FALSE(find_job_record(env.home(), rec.id).ok());
    });
  }
}

TEST(JobRemote, RefusedNamesAndFailedStarts) {
  VORN_REQUIRE_ROOT();
  VORN_START_SSHD(sshd, SshdOptions{});
  ExecEnv env;
  run_as(env, *sshd, "vorndash", [&](PooledConn conn) -> asio::awaitable<void> {
    for (const char* name : {"1X", "X-Y", "", "Ä"}) {
      JobStartParams p;
      p.host = "h";
      p.command = "true";
      p.env = {{name, "v"}};
      auto starting = start_remote_job(conn, env.home(), p, {}, std::nullopt);
      auto r = co_await std::move(starting);
      EXPECT_EQ(r.ok() ? "" : r.error().message,
                std::string("invalid variable name '") + name + "'");
    }
    // A missing working folder: the start fails and its env file does not stay. Other
    // tests start jobs as this user meanwhile, and their env files come and go: this
    // one is told by the value in it.
    JobStartParams p;
    p.host = "h";
    p.command = "true";
    p.cwd = "/nonexistent-" + random_id(6);
    p.env_secrets = {{"TOKEN", "tok"}};
    const std::string hidden = "hidden-" + random_id(10);
    auto starting = start_remote_job(conn, env.home(), p, {hidden}, std::nullopt);
    auto r = co_await std::move(starting);
    EXPECT_TRUE(!r.ok() && r.error().message.starts_with("failed to start job: "));
    const std::string jobs = home_of("vorndash") + "/.vorn/jobs";
    for (const std::string& name : names_with(jobs, ".env")) {
      EXPECT_EQ(read_file(std::filesystem::path(jobs) / name).find(hidden), std::string::npos)
          << name;
    }
    // Nor does the record written before the start: no job runs.
    auto records = load_job_records(env.home());
    EXPECT_TRUE(records.ok() && records->records.empty() && records->unreadable.empty());
    // A folder named like an option is entered, not taken as one. The name is this
    // test's own: a test run beside this one makes and removes its folder meanwhile.
    JobStartParams q;
    q.host = "h";
    q.command = "pwd";
    q.cwd = "-P-" + random_id(6);
    const std::string folder = home_of("vorndash") + "/" + *q.cwd;
    std::filesystem::create_directories(folder);
    auto starting2 = start_remote_job(conn, env.home(), q, {}, std::nullopt);
    JobStatus s = must(co_await std::move(starting2));
    auto rec = find_job_record(env.home(), s.id);
    if (rec.ok()) {
      auto waiting = wait_remote_job(30s, conn, *rec, 5);
      JobStatus w = must(co_await std::move(waiting));
      EXPECT_EQ(w.tail, folder + "\n");
      auto removing = remove_remote_job(conn, *rec, std::nullopt, env.home());
      (void)co_await std::move(removing);
    }
    std::filesystem::remove(folder);
  });
  // A shell that refuses commands: its words and the hint, no record left.
  run_as(env, *sshd, "vornnologin", [&](PooledConn conn) -> asio::awaitable<void> {
    JobStartParams p;
    p.host = "h";
    p.command = "true";
    auto starting = start_remote_job(conn, env.home(), p, {}, std::nullopt);
    auto r = co_await std::move(starting);
    EXPECT_EQ(r.ok() ? Error(ErrorCode::kInternal, "started") : r.error(),
              login_shell_ran_nothing(conn->alias, 1, "This account is currently not available."));
    auto records = load_job_records(env.home());
    EXPECT_TRUE(records.ok() && records->records.empty() && records->unreadable.empty());
  });
}

// Starts that fail on the host say why, from what the host said, and leave none of the
// job's files behind: a host whose PATH holds busybox's applets only (no nohup), a
// ~/.vorn the login user cannot write, and a full ~/.vorn (a small tmpfs mounted on it),
// with and without an env file. Before, the first and the last answered "failed to
// start job: " and nothing more (a full disk even ran the command, and left its empty
// .log, .pid and .exit.tmp), and the second gave a bare "remote command failed" without a hint.
TEST(JobRemote, FailedStartsNameTheirCauseAndLeaveNothing) {
  VORN_REQUIRE_ROOT();
  VORN_START_SSHD(sshd, SshdOptions{});
  ExecEnv env;
  const std::string full_jobs = home_of("vornfulljob") + "/.vorn/jobs";
  const UserDir owner("vornfulljob");
  VORN_SMALL_DISK_ON(disk, home_of("vornfulljob") + "/.vorn", 64 * 1024, owner.uid(), owner.gid());
  std::filesystem::create_directory(full_jobs);
  owner.give(full_jobs);
  disk->fill();
  TempDir marks;  // where a command that ran would leave its mark, whoever ran it
  std::filesystem::permissions(marks.path(), std::filesystem::perms::all);
  const std::string ran = (marks / "ran").string();
  const std::string dir_hint =
      "~/.vorn and ~/.vorn/jobs must be the login user's own and writable (fix them as root on "
      "the host, or remove ~/.vorn), then start the job again";
  struct Case {
    const char* user;
    bool with_env;
    std::string message;
    std::string hint;
  } cases[] = {
      {"vornbusybox", false, "failed to start job: sh: nohup: not found",
       "the host lacks a program the start needs (nohup, setsid or perl, and sh; nohup is in "
       "coreutils): install it, or run the command with `vorn exec h --no-wait`"},
      {"vornrovorn", false,
       "could not create ~/.vorn/jobs on h: mkdir: cannot create directory '" +
           home_of("vornrovorn") + "/.vorn/jobs': Permission denied",
       dir_hint},
      {"vornfulljob", false,
       "failed to start job: its files cannot be written in " + full_jobs +
           " on h (cat: write error: No space left on device)",
       "free space there (`df -h " + full_jobs + "`), then start the job again"},
      {"vornfulljob", true, "failed to start job: cat: write error: No space left on device",
       "free space in " + full_jobs + " on h (`df -h " + full_jobs +
           "`), then start the job again"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.user) + (c.with_env ? " with an env file" : ""));
    const std::string jobs = home_of(c.user) + "/.vorn/jobs";
    auto files = [&jobs] {
      auto names = names_with(jobs, "j");
      std::sort(names.begin(), names.end());
      return names;
    };
    const auto before = files();
    run_as(env, *sshd, c.user, [&](PooledConn conn) -> asio::awaitable<void> {
      JobStartParams p;
      p.host = "h";
      p.command = "touch " + ran;
      if (c.with_env) p.env = {{"A", "b"}};
      auto starting = start_remote_job(conn, env.home(), p, {}, std::nullopt);
      auto r = co_await std::move(starting);
      EXPECT_EQ(r.ok() ? Error(ErrorCode::kInternal, "started") : r.error(),
                Error(ErrorCode::kRemote, c.message, c.hint));
    });
    EXPECT_FALSE(std::filesystem::exists(ran)) << "the command ran";
    EXPECT_EQ(files(), before);
    auto records = load_job_records(env.home());
    EXPECT_TRUE(records.ok() && records->records.empty() && records->unreadable.empty());
  }
}

TEST(JobRemote, KillTakesTheGroupAndReusedPidsAreNotSignalled) {
  VORN_REQUIRE_ROOT();
  VORN_START_SSHD(sshd, SshdOptions{});
  ExecEnv env;
  // Command lines of this test's own: another test run beside this one runs its own.
  EndlessSleeps sleeps;
  const std::string first = sleeps.next(), second = sleeps.next();
  run_as(env, *sshd, "vorntest", [&](PooledConn conn) -> asio::awaitable<void> {
    JobStartParams p;
    p.host = "h";
    p.command = first + " & " + second + "; wait";
    auto starting = start_remote_job(conn, env.home(), p, {}, std::nullopt);
    JobStatus s = must(co_await std::move(starting));
    JobRecord rec = must(find_job_record(env.home(), s.id));

    // A recorded start time that is not the process's: the pid belongs to another.
    JobRecord other = rec;
    other.pid_start = "1";
    auto querying = query_remote_job_state(conn, other, 0);
    JobStatus q = must(co_await std::move(querying));
    EXPECT_EQ(q.state, JobState::kLost);
    EXPECT_TRUE(q.hint && q.hint->starts_with("the job's pid now belongs to another process"));

    auto bad = kill_remote_job(conn, rec, "RTMIN+1", std::nullopt);
    auto b = co_await std::move(bad);
    EXPECT_EQ(b.ok() ? "" : b.error().message, "bad signal 'RTMIN+1'");

    auto removing = remove_remote_job(conn, rec, std::nullopt, env.home());
    EXPECT_TRUE(must(co_await std::move(removing)));
  });
  for (int i = 0; i < 100 && (EndlessSleeps::running(first) || EndlessSleeps::running(second));
       ++i) {
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_FALSE(EndlessSleeps::running(first));
  EXPECT_FALSE(EndlessSleeps::running(second));
}

TEST(JobRemote, SignalledJobShowsKilled) {
  VORN_REQUIRE_ROOT();
  VORN_START_SSHD(sshd, SshdOptions{});
  ExecEnv env;
  EndlessSleeps sleeps;  // the job must still run when it is killed
  run_as(env, *sshd, "vorntest", [&](PooledConn conn) -> asio::awaitable<void> {
    JobStartParams p;
    p.host = "h";
    p.command = "printf 'a\\303\\251b'; " + sleeps.next();
    auto starting = start_remote_job(conn, env.home(), p, {}, std::nullopt);
    JobStatus s = must(co_await std::move(starting));
    JobRecord rec = must(find_job_record(env.home(), s.id));
    // A window that ends inside é leaves it whole for the next read.
    auto r1 = read_remote_job_log(conn, rec, 0, std::nullopt, 2, std::nullopt, {});
    JobLogs l = must(co_await std::move(r1));
    EXPECT_EQ(l.output, "a");
    EXPECT_EQ(l.next_offset, 1u);
    auto r2 = read_remote_job_log(conn, rec, 1, std::nullopt, 2, std::nullopt, {});
    l = must(co_await std::move(r2));
    EXPECT_EQ(l.output, "é");
    EXPECT_EQ(l.next_offset, 3u);

    auto killing = kill_remote_job(conn, rec, "sigterm", std::nullopt);  // SIGTERM: no such name
    auto k = co_await std::move(killing);
    EXPECT_TRUE(!k.ok() && k.error().message.starts_with("kill failed"));
    auto killing2 = kill_remote_job(conn, rec, "term", std::nullopt);
    JobStatus after = must(co_await std::move(killing2));
    EXPECT_EQ(after.state, JobState::kKilled);
    auto again = kill_remote_job(conn, rec, "KILL", std::nullopt);
    JobStatus a2 = must(co_await std::move(again));
    EXPECT_EQ(a2.hint, "job is not running; nothing was signalled");
    auto removing = remove_remote_job(conn, rec, std::nullopt, env.home());
    EXPECT_FALSE(must(co_await std::move(removing)));
  });
}

// The home's jobs folder on a full disk. With no room at all the start fails before
// the job runs. With room for the record written before the start but not for the one
// that adds the job's pid, the answer names the job that runs, and its record finds
// it. Before, the record was first written after the start: a job that ran was
// answered with a bare IO error, and nothing here kept it.
TEST(JobRemote, AFullHomeDiskNeverHidesAJobThatRuns) {
  VORN_REQUIRE_ROOT();
  VORN_START_SSHD(sshd, SshdOptions{});
  const std::string user = kNoSudoUser;
  const std::regex id_in_text(R"((j[0-9a-z]{6})(\.tmp| started))");
  struct Case {
    const char* what;
    bool room_for_one_record;
  } cases[] = {{"no room", false}, {"room for the first record only", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ExecEnv env;
    VORN_SMALL_DISK(disk, 64 * 1024);
    const std::filesystem::path jobs = env.home().jobs_dir();
    std::filesystem::remove_all(jobs);
    std::filesystem::create_directory_symlink(disk->path(), jobs);
    // tmpfs counts whole pages: one page of its own comes back after the fill.
    const std::filesystem::path spare = disk->path() / "spare";
    if (c.room_for_one_record) std::ofstream(spare) << std::string(4096, 's');
    disk->fill();
    std::filesystem::remove(spare);

    run_as(env, *sshd, user, [&](PooledConn conn) -> asio::awaitable<void> {
      JobStartParams p;
      p.host = "h";
      p.command = "echo ran-by-the-job";
      auto starting = start_remote_job(conn, env.home(), p, {}, std::nullopt);
      auto r = co_await std::move(starting);
      if (r.ok()) {
        ADD_FAILURE() << "started with its record: " << r->id;
        co_return;
      }
      const Error& e = r.error();
      EXPECT_EQ(e.code, ErrorCode::kIo);
      std::smatch m;
      if (!std::regex_search(e.message, m, id_in_text)) {
        ADD_FAILURE() << "no job id in: " << e.message;
        co_return;
      }
      const std::string id = m[1];
      const std::string log = home_of(user) + "/.vorn/jobs/" + id + ".log";
      if (!c.room_for_one_record) {
        EXPECT_TRUE(
            e.message.ends_with(": No space left on device (os error 28); the job was not started"))
            << e.message;
        EXPECT_EQ(e.hint, "make room on the disk that holds " + env.home().jobs_dir() +
                              ", then start the job again");
        EXPECT_FALSE(std::filesystem::exists(log));  // the start script never ran
        EXPECT_FALSE(find_job_record(env.home(), id).ok());
        co_return;
      }
      EXPECT_TRUE(e.message.starts_with("job " + id +
                                        " started on h and runs, but its record is incomplete "
                                        "(write "))
          << e.message;
      EXPECT_EQ(e.hint, "do not start it again: `vorn job status " + id + "` and `vorn job logs " +
                            id +
                            "` follow it (vorn does not retry commands that were already sent)");
      // The record from before the start is there, without the pid, and follows the job.
      JobRecord rec = must(find_job_record(env.home(), id));
      EXPECT_EQ(rec.pid, std::nullopt);
      auto waiting = wait_remote_job(60s, conn, rec, 5);
      JobStatus w = must(co_await std::move(waiting));
      EXPECT_EQ(w.state, JobState::kExited);
      EXPECT_EQ(w.tail, "ran-by-the-job\n");
      auto removing = remove_remote_job(conn, rec, std::nullopt, env.home());
      (void)co_await std::move(removing);
    });
  }
}

}  // namespace
}  // namespace vorn::test
