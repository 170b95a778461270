// The file and job methods end to end: requests through the engine's gate to a real
// sshd on loopback, answers as the wire carries them.

#include <gtest/gtest.h>

#include <filesystem>

#include "core/base64.hpp"
#include "core/json/writer.hpp"
#include "core/random_id.hpp"
#include "env/engine_env.hpp"
#include "env/files_env.hpp"
#include "support/endless_sleep.hpp"

namespace vorn::test {
namespace {

// The steps share one file and build on each other: the edit needs the `token=x` line the write
// left, and the listing expects `conf` to be the folder's only entry. Keep their order when adding
// a step.
TEST(FileArms, WriteReadEditListStat) {
  VORN_REQUIRE_ROOT();
  VORN_START_SSHD(sshd, SshdOptions{});
  EngineEnv env;
  env.save_hosts({host_of("web1", *sshd, "vorntest")});
  env.set_secret("host/web1/password", "pw-" + random_id(8));
  env.set_secret("user/api", "tok-" + random_id(8));
  UserDir dir("vorntest");

  req::FileWrite w;
  w.host = "web1";
  w.path = dir / "conf";
  // With `secrets` set, `{password}` is replaced by the value stored under host/web1/password
  // before the file is written. That is why the file on disk must begin with `password=pw-`, not
  // with the placeholder.
  w.content_b64 = base64_encode("password={password}\ntoken=x\n");
  w.secrets = true;
  Answer written = env.call(Request{w});
  ASSERT_TRUE(written.ok()) << written.error().message;
  EXPECT_EQ(text(*written, "path"), dir / "conf");
  EXPECT_EQ(read_file(dir / "conf").rfind("password=pw-", 0), 0u);

  // Only the content changes, so the request still names the same path. The refusal must leave
  // `conf` as it was, since the edit below looks for `token=x` in it.
  w.content_b64 = "***";
  Answer bad = env.call(Request{w});
  EXPECT_TRUE(!bad.ok() && bad.error().message.starts_with("bad base64 content: "));

  req::FileEdit e;
  e.host = "web1";
  e.path = dir / "conf";
  e.old = "token=x";
  // `{secret:api}` names the value stored as user/api. The old text holds no placeholder, and the
  // snippet in the answer must show stars where the new value went.
  e.new_ = "token={secret:api}";
  e.secrets = true;
  Answer edited = env.call(Request{e});
  ASSERT_TRUE(edited.ok()) << edited.error().message;
  EXPECT_NE(text(*edited, "snippet").find("token=***"), std::string::npos);
  EXPECT_EQ(text(*edited, "snippet").find("tok-"), std::string::npos);

  req::FileRead r;
  r.host = "web1";
  r.path = dir / "conf";
  Answer read = env.call(Request{r});
  ASSERT_TRUE(read.ok()) << read.error().message;
  // The edit replaced text within the second line, so the file still has its password line and its
  // token line.
  EXPECT_EQ(text(*read, "total_lines"), "2");

  req::FileLs ls;
  ls.host = "web1";
  ls.path = dir.str();
  Answer listed = env.call(Request{ls});
  ASSERT_TRUE(listed.ok()) << listed.error().message;
  ASSERT_TRUE(listed->is_array());
  // A count of one also shows that neither the write nor the edit left a second file beside
  // `conf`.
  ASSERT_EQ(listed->as_array().size(), 1u);
  EXPECT_EQ(text(listed->as_array()[0], "name"), "conf");

  req::FileStat st;
  st.host = "web1";
  st.path = dir / "missing";
  Answer stat = env.call(Request{st});
  // A successful answer has no error to read, so it is mapped to a code that cannot equal the
  // expected one and the check fails cleanly.
  EXPECT_EQ(stat.ok() ? ErrorCode::kInternal : stat.error().code, ErrorCode::kNotFound);
}

TEST(FileArms, AHostWithoutAHashToolReadsWritesAndEditsWithoutDigests) {
  VORN_REQUIRE_ROOT();
  ToolsWithoutHash tools;
  VORN_START_SSHD(sshd, tools.sshd_options());
  EngineEnv env;
  env.save_hosts({host_of("web1", *sshd, "vorntest")});
  UserDir dir("vorntest");
  dir.put("f", "one\ntwo\n");

  // `command -v` prints the path of each tool it finds, so `/sha` in the answer would mean that a
  // sha tool is still reachable. The closing `echo` makes the command end with status 0 even when
  // nothing is found.
  Answer seen =
      env.call(Request{exec_on("web1", "command -v sha256sum shasum sha256 openssl; echo end")});
  ASSERT_TRUE(seen.ok()) << seen.error().message;
  EXPECT_EQ(json::to_compact(*seen).find("/sha"), std::string::npos) << json::to_compact(*seen);

  // A read has no digest rather than a wrong one.
  req::FileRead r;
  r.host = "web1";
  r.path = dir / "f";
  Answer read = env.call(Request{r});
  ASSERT_TRUE(read.ok()) << read.error().message;
  EXPECT_TRUE(field(*read, "sha256").is_null()) << json::to_compact(*read);
  EXPECT_EQ(text(*read, "total_lines"), "2");

  // Writes still check the byte count; a precondition cannot be checked and is skipped.
  const std::string big(3 << 20, 'x');
  req::FileWrite w;
  w.host = "web1";
  w.path = dir / "f";
  w.content_b64 = base64_encode(big);
  w.expect_sha256 = std::string(64, '0');
  Answer written = env.call(Request{w});
  ASSERT_TRUE(written.ok()) << written.error().message;
  EXPECT_EQ(read_file(dir / "f"), big);
  // The write must leave no file with `vorn-tmp` in its name next to the target.
  EXPECT_TRUE(names_with(dir.str(), "vorn-tmp").empty());

  // The precondition of a missing file is still its existence.
  w.path = dir / "missing";
  // The request still carries `expect_sha256` from the write above, so a path with no file is
  // refused as busy and not created.
  Answer missing = env.call(Request{w});
  EXPECT_EQ(missing.ok() ? ErrorCode::kInternal : missing.error().code, ErrorCode::kBusy);

  dir.put("conf", "port=1\nhost=a\n");
  req::FileEdit e;
  e.host = "web1";
  e.path = dir / "conf";
  e.old = "port=1";
  e.new_ = "port=2";
  Answer edited = env.call(Request{e});
  ASSERT_TRUE(edited.ok()) << edited.error().message;
  EXPECT_EQ(read_file(dir / "conf"), "port=2\nhost=a\n");
}

TEST(FileArms, ListingsAtOnceBesideACommandOnAHostWithMaxSessionsOne) {
  VORN_REQUIRE_ROOT();
  SshdOptions o;
  o.max_sessions = 1;
  VORN_START_SSHD(sshd, o);
  EngineEnv env;
  env.save_hosts({host_of("web1", *sshd, "vorntest")});
  UserDir dir("vorntest");
  dir.put("a", "");
  dir.put("b", "");

  // A running command holds the first connection's only channel.
  Blocker blocker(env, "held");
  auto held = env.spawn(blocker.exec("web1"));
  // Without this wait the listings could get the channel before the command does, and the test
  // would pass without any contention.
  ASSERT_TRUE(eventually([&] { return blocker.started(); }));
  req::FileLs ls;
  ls.host = "web1";
  ls.path = dir.str();
  req::FileStat st;
  st.host = "web1";
  st.path = dir / "a";
  // All three requests are started before the first `get`, so they compete for channels while the
  // command still holds its own.
  auto one = env.spawn(Request{ls});
  auto two = env.spawn(Request{ls});
  auto three = env.spawn(Request{st});
  for (auto* f : {&one, &two}) {
    Answer a = f->get();
    ASSERT_TRUE(a.ok()) << a.error().message;
    ASSERT_TRUE(a->is_array());
    EXPECT_EQ(a->as_array().size(), 2u);
  }
  Answer stat = three.get();
  ASSERT_TRUE(stat.ok()) << stat.error().message;
  EXPECT_EQ(text(*stat, "type"), "file");
  // The release comes after the three answers, which proves they did not wait for the command to
  // end. It must come before `held.get()`, which would otherwise wait on a blocked command.
  blocker.release();
  Answer done = held.get();
  EXPECT_TRUE(done.ok()) << (done.ok() ? "" : done.error().message);
}

TEST(JobArms, StartStatusListWaitLogsRemovePrune) {
  VORN_REQUIRE_ROOT();
  VORN_START_SSHD(sshd, SshdOptions{});
  EngineEnv env;
  env.save_hosts({host_of("web1", *sshd, "vorndash")});
  env.set_secret("user/api", "tok-" + random_id(8));

  JobStartParams missing;
  missing.host = "web1";
  missing.command = "true";
  // No secret named `nope` is stored, so the start is refused.
  missing.env_secrets = {{"TOKEN", "nope"}};
  Answer refused = env.call(Request{missing});
  EXPECT_EQ(refused.ok() ? ErrorCode::kInternal : refused.error().code, ErrorCode::kNotFound);

  JobStartParams p;
  p.host = "web1";
  p.command = "echo \"t=$TOKEN\"; sleep 1";
  p.env_secrets = {{"TOKEN", "api"}};
  Answer started = env.call(Request{p});
  ASSERT_TRUE(started.ok()) << started.error().message;
  const std::string id = text(*started, "id");

  req::JobList list;
  Answer listed = env.call(Request{list});
  ASSERT_TRUE(listed.ok() && listed->is_array());
  // One entry means the refused start above left no job behind.
  ASSERT_EQ(listed->as_array().size(), 1u);
  EXPECT_EQ(text(listed->as_array()[0], "id"), id);
  EXPECT_EQ(text(listed->as_array()[0], "error"), "null");

  req::JobWait wait;
  wait.id = id;
  wait.timeout_ms = 60000;
  wait.tail = 5;
  Answer waited = env.call(Request{wait});
  ASSERT_TRUE(waited.ok()) << waited.error().message;
  EXPECT_EQ(text(*waited, "state"), "exited");
  EXPECT_EQ(text(*waited, "exit_code"), "0");

  req::JobLogs logs;
  logs.id = id;
  // The output is `t=`, the secret's 4 + 8 = 12 characters and a line feed: 15 bytes, well under
  // this limit.
  logs.max_bytes = 100;
  Answer got = env.call(Request{logs});
  ASSERT_TRUE(got.ok()) << got.error().message;
  // The job's own secret shows as stars of its length, never in clear.
  EXPECT_EQ(text(*got, "output").rfind("t=" + std::string(12, '*'), 0), 0u);

  req::JobStatus bad;
  // An id shaped like a relative path gets the same plain "unknown job" answer, with the id
  // repeated as given.
  bad.id = "../operations/x";
  Answer unknown = env.call(Request{bad});
  EXPECT_EQ(unknown.ok() ? "" : unknown.error().message, "unknown job '../operations/x'");

  req::JobPrune prune;
  Answer pruned = env.call(Request{prune});
  ASSERT_TRUE(pruned.ok()) << pruned.error().message;
  // The exited job is the only one so far, so it is the one removed and no running job is kept.
  EXPECT_EQ(json::to_compact(*pruned), R"({"removed":[")" + id + R"("],"running_kept":0})");

  EndlessSleeps sleeps;  // the job must still run when it is removed
  p.command = sleeps.next();
  Answer again = env.call(Request{p});
  ASSERT_TRUE(again.ok()) << again.error().message;
  req::JobRm rm;
  rm.id = text(*again, "id");
  Answer removed = env.call(Request{rm});
  ASSERT_TRUE(removed.ok()) << removed.error().message;
  // `killed` is true because the job was still running when it was removed.
  EXPECT_EQ(json::to_compact(*removed),
            R"({"id":")" + rm.id + R"(","removed":true,"killed":true})");
}

}  // namespace
}  // namespace vorn::test
