// Our SFTP client and the listing and stat over it, against real sshd peers.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>

#include <asio/this_coro.hpp>

#include "core/async/task_group.hpp"

#include "engine/files/files.hpp"
#include "engine/ssh/sftp.hpp"
#include "env/files_env.hpp"

namespace vorn::test {
namespace {

constexpr const char* kUser = "vorntest";

TEST(SftpWire, StatusNamesAndAttributes) {
  const char* names[] = {
      "Ok",          "Eof",           "No such file",    "Permission denied",    "Failure",
      "Bad message", "No connection", "Connection lost", "Operation unsupported"};
  for (std::uint32_t i = 0; i < 9; ++i) EXPECT_EQ(sftp::status_name(i), names[i]);

  sftp::Attrs in;
  in.size = 1ull << 40;
  in.uid = 1000;
  in.gid = 1000;
  in.permissions = 0104755;
  in.atime = 1;
  in.mtime = 4294967295u;
  sftp::Writer w;
  w.attrs(in);
  sftp::Reader r(w.bytes());
  sftp::Attrs out = r.attrs();
  EXPECT_FALSE(r.failed());
  EXPECT_EQ(out.size, in.size);
  EXPECT_EQ(out.permissions, in.permissions);
  EXPECT_EQ(out.mtime, in.mtime);
  sftp::Reader cut(std::string_view(w.bytes()).substr(0, 6));
  (void)cut.attrs();
  EXPECT_TRUE(cut.failed());

  struct {
    std::optional<std::uint32_t> permissions;
    const char* type;
    const char* mode;
  } kinds[] = {
      {0104755, "file", "4755"},    {040700, "dir", "700"},      {0, "other", "0"},
      {std::nullopt, "other", "?"}, {0120777, "symlink", "777"}, {010644, "fifo", "644"},
      {020600, "device", "600"},    {060600, "device", "600"},   {0140755, "socket", "755"}};
  for (const auto& k : kinds) {
    sftp::Attrs a;
    a.permissions = k.permissions;
    Entry e = entry_from_attrs("n", a);
    EXPECT_EQ(e.type, k.type);
    EXPECT_EQ(e.mode, k.mode);
    EXPECT_EQ(e.size, 0u);
    EXPECT_EQ(e.owner, std::nullopt);
    EXPECT_EQ(e.mtime, std::nullopt);
  }
  sftp::Attrs owned;
  owned.uid = 1000;
  EXPECT_EQ(entry_from_attrs("n", owned).owner, "1000");

  EXPECT_EQ(sftp_relative_path("~"), ".");
  EXPECT_EQ(sftp_relative_path("~/"), "");
  EXPECT_EQ(sftp_relative_path("~/d"), "d");
  EXPECT_EQ(sftp_relative_path("~root"), "~root");
  EXPECT_EQ(sftp_relative_path("/etc"), "/etc");
}

TEST(SftpWire, MtimeIsLocalTime) {
  const char* old = std::getenv("TZ");
  const std::string saved = old ? old : "";
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  EXPECT_EQ(format_mtime(0u), "1970-01-01 00:00:00");
  EXPECT_EQ(format_mtime(4294967295u), "2106-02-07 06:28:15");
  EXPECT_EQ(format_mtime(std::nullopt), std::nullopt);
  if (old) {
    ::setenv("TZ", saved.c_str(), 1);
  } else {
    ::unsetenv("TZ");
  }
  ::tzset();
}

TEST(SftpListing, OddNamesLinksAndErrors) {
  VORN_REQUIRE_ROOT();
  for (SshdBinary binary : kEverySshd) {
    SCOPED_TRACE(sshd_name(binary));
    SshdOptions o;
    o.binary = binary;
    VORN_START_SSHD(sshd, o);
    ExecEnv env;
    UserDir dir(kUser);
    dir.put("b", "bb");
    dir.put(".profile", "");
    dir.put("x\ny 'q'", "");
    dir.put(std::string("bad\xff") + "name", "");
    std::filesystem::create_directory(dir / "A");
    std::filesystem::create_directory(dir / "a");
    std::filesystem::create_directory_symlink(dir / "a", dir / "B");
    std::filesystem::create_directory(dir / "closed");
    std::filesystem::permissions(dir / "closed", std::filesystem::perms::none);
    std::filesystem::create_directory(dir / "empty");
    std::vector<std::string> fixture;
    for (const char* n : {"b", "A", "a", "B", "closed", "empty"}) fixture.push_back(dir / n);
    for (const auto& p : fixture)
      (void)::lchown(p.c_str(), owner_of(dir.str()), owner_of(dir.str()));

    run_as(env, *sshd, kUser, [&](PooledConn conn) -> asio::awaitable<void> {
      auto listing = list_remote_dir(conn, dir.str());
      auto list = co_await std::move(listing);
      EXPECT_TRUE(list.ok()) << (list.ok() ? "" : list.error().message);
      std::vector<std::string> names;
      if (list.ok()) {
        for (const auto& e : *list) names.push_back(e.name);
      }
      const std::vector<std::string> want = {
          "A", "a", "closed", "empty", ".profile", "B", "b", "bad\xEF\xBF\xBDname", "x\ny 'q'"};
      EXPECT_EQ(names, want);
      if (list.ok() && list->size() == want.size()) {
        EXPECT_EQ((*list)[5].type, "symlink");
        EXPECT_EQ((*list)[6].size, 2u);
        EXPECT_EQ((*list)[6].mode, "644");
        EXPECT_EQ((*list)[6].owner, std::to_string(owner_of(dir.str())));
        EXPECT_TRUE((*list)[6].mtime.has_value());
      }
      auto emptying = list_remote_dir(conn, dir / "empty");
      auto empty = co_await std::move(emptying);
      EXPECT_TRUE(empty.ok() && empty->empty());

      auto stat_link = stat_remote_path(conn, dir / "B");
      auto link = co_await std::move(stat_link);
      EXPECT_TRUE(link.ok() && link->type == "symlink" && link->name == dir / "B");
      auto stat_home = stat_remote_path(conn, "~");
      auto home = co_await std::move(stat_home);
      EXPECT_TRUE(home.ok() && home->type == "dir" && home->name == "~");

      auto stat_missing = stat_remote_path(conn, dir / "nope");
      auto missing = co_await std::move(stat_missing);
      // The server's message repeats the status name: it is said once, with a hint.
      EXPECT_EQ(missing.ok() ? "" : missing.error().message,
                "stat " + dir / "nope" + ": No such file");
      EXPECT_EQ(missing.ok() ? ErrorCode::kInternal : missing.error().code, ErrorCode::kNotFound);
      const std::optional<std::string> missing_hint =
          missing.ok() ? std::nullopt : missing.error().hint;
      EXPECT_TRUE(missing_hint.value_or("").starts_with("list the folder above it (file ls)"));
      auto list_missing = list_remote_dir(conn, dir / "nope");
      auto gone = co_await std::move(list_missing);
      EXPECT_EQ(gone.ok() ? "" : gone.error().message, "ls " + dir / "nope" + ": No such file");
      EXPECT_EQ(gone.ok() ? std::nullopt : gone.error().hint, missing_hint);
      auto list_closed = list_remote_dir(conn, dir / "closed");
      auto closed = co_await std::move(list_closed);
      EXPECT_EQ(closed.ok() ? ErrorCode::kInternal : closed.error().code, ErrorCode::kRemote);
      EXPECT_EQ(closed.ok() ? "" : closed.error().message,
                "ls " + dir / "closed" + ": Permission denied");
      EXPECT_FALSE(!closed.ok() && closed.error().hint.has_value());
      auto stat_inside = stat_remote_path(conn, dir / "closed/x");
      auto inside = co_await std::move(stat_inside);
      EXPECT_EQ(inside.ok() ? ErrorCode::kInternal : inside.error().code, ErrorCode::kNotFound);
    });
  }
}

TEST(SftpSession, LimitsConcurrencyAndNoSubsystem) {
  VORN_REQUIRE_ROOT();
  VORN_START_SSHD(sshd, SshdOptions{});
  SshdOptions none;
  none.sftp_subsystem = false;
  VORN_START_SSHD(bare, none);
  ExecEnv env;
  run_as(env, *sshd, kUser, [&](PooledConn conn) -> asio::awaitable<void> {
    auto opening = open_sftp_session(conn);
    auto client = co_await std::move(opening);
    if (!client.ok()) {
      ADD_FAILURE() << client.error().message;
      co_return;
    }
    SftpClient& c = **client;
    EXPECT_EQ(c.server_version(), 3u);
    EXPECT_TRUE(c.has_extension("limits@openssh.com", "1"));
    EXPECT_GT(c.limits().max_packet, 0u);
    EXPECT_GT(c.limits().max_read, 0u);
    // Many requests in flight on one session, each answered by its own reply.
    auto a = c.opendir("/");
    auto b = c.opendir("/tmp");
    auto ha = co_await std::move(a);
    auto hb = co_await std::move(b);
    EXPECT_TRUE(ha.ok() && hb.ok());
    EXPECT_EQ(c.open_handles(), 2u);
    if (ha.ok() && hb.ok()) {
      auto ca = c.close_handle(*ha);
      auto cb = c.close_handle(*hb);
      EXPECT_TRUE((co_await std::move(ca)).ok());
      EXPECT_TRUE((co_await std::move(cb)).ok());
    }
    EXPECT_EQ(c.open_handles(), 0u);
    auto asking = c.lstat("/nonexistent-vorn");
    auto st = co_await std::move(asking);
    EXPECT_TRUE(!st.ok() && st.error().status == sftp::kNoSuchFile);
    co_await c.close();
    auto after = c.lstat("/");
    EXPECT_FALSE((co_await std::move(after)).ok());

    auto bare_connecting = env.connect(*bare, kUser);
    auto bare_conn = co_await std::move(bare_connecting);
    if (!bare_conn.ok()) co_return;
    auto listing = list_remote_dir(*bare_conn, "/");
    auto refused = co_await std::move(listing);
    EXPECT_EQ(refused.ok() ? ErrorCode::kInternal : refused.error().code, ErrorCode::kRemote);
    EXPECT_TRUE(!refused.ok() && refused.error().message.starts_with("SFTP unavailable: "));
    EXPECT_EQ(refused.ok() ? "" : refused.error().hint.value_or(""),
              "the server may have the sftp subsystem disabled; use `file read/write` (exec "
              "based) instead");
    // The connection is still usable after the refusal.
    auto stat_bare = stat_remote_path(*bare_conn, "/");
    auto again = co_await std::move(stat_bare);
    EXPECT_TRUE(!again.ok() && again.error().message.starts_with("SFTP unavailable: "));
  });
}

// A reply the server is slow to give (its sftp-server blocks opening a FIFO until a
// writer comes) on a connection that answers: the session waits for it however long
// past the connection's stall limit, and the connection is not given up.
TEST(SftpSession, ASlowReplyOnALiveConnectionIsWaitedFor) {
  VORN_REQUIRE_ROOT();
  VORN_START_SSHD(sshd, SshdOptions{});
  ExecEnv env;
  UserDir dir(kUser);
  const std::string fifo = dir / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0666), 0);
  dir.give(fifo);
  run_as(env, *sshd, kUser, [&](PooledConn conn) -> asio::awaitable<void> {
    // Long enough for a loaded machine's server to answer a probe within it.
    conn->stall_limit = std::chrono::seconds(2);
    auto opening = open_sftp_session(conn);
    auto client = co_await std::move(opening);
    if (!client.ok()) {
      ADD_FAILURE() << client.error().message;
      co_return;
    }
    // The writer comes once the server has answered four probes while the open waits
    // (each asked after half a stall limit of silence): the wait has outlasted two stall
    // limits, however slow the machine.
    std::thread writer([&] {
      std::uint64_t seen = conn->bytes_in();
      int answers = 0;
      for (int i = 0; i < 6000 && answers < 4; ++i) {
        if (const std::uint64_t now = conn->bytes_in(); now != seen) {
          seen = now;
          ++answers;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      const int fd = ::open(fifo.c_str(), O_WRONLY);
      if (fd >= 0) ::close(fd);
    });
    auto asking = (*client)->open(fifo, kSftpRead, sftp::Attrs{});
    auto handle = co_await std::move(asking);
    writer.join();
    EXPECT_TRUE(handle.ok()) << (handle.ok() ? "" : handle.error().text);
    EXPECT_FALSE(conn->given_up());
    EXPECT_FALSE((*client)->connection_closed());
    co_await (*client)->close();
  });
}

// Tasks on the connection's strand are resumed by their replies right where the replies
// arrive, and write their next request from there: chains of requests from several such
// tasks, beside a task elsewhere and one that holds the strand for a while after a
// reply, each get their own answers in order.
TEST(SftpSession, TasksOnTheConnectionsStrandChainTheirRequests) {
  VORN_REQUIRE_ROOT();
  VORN_START_SSHD(sshd, SshdOptions{});
  ExecEnv env;
  run_as(env, *sshd, kUser, [&](PooledConn conn) -> asio::awaitable<void> {
    auto opening = open_sftp_session(conn);
    auto client = co_await std::move(opening);
    if (!client.ok()) {
      ADD_FAILURE() << client.error().message;
      co_return;
    }
    SftpClient& c = **client;
    constexpr int kTasks = 8;
    constexpr int kSteps = 30;
    std::vector<int> answered(kTasks + 1, 0);
    // Task t asks in turn for "/" (a folder), a path that does not exist and, through a
    // batch, both at once; each answer must be the one its request asked for.
    auto chain = [&c, &answered](int t) -> asio::awaitable<void> {
      for (int k = 0; k < kSteps; ++k) {
        const std::string missing =
            "/nonexistent-vorn-" + std::to_string(t) + "-" + std::to_string(k);
        if (k % 3 == 0) {
          auto asking = c.lstat("/");
          auto st = co_await std::move(asking);
          EXPECT_TRUE(st.ok() && st->permissions && (*st->permissions & 0170000) == 0040000);
        } else if (k % 3 == 1) {
          auto asking = c.lstat(missing);
          auto st = co_await std::move(asking);
          EXPECT_TRUE(!st.ok() && st.error().status == sftp::kNoSuchFile) << missing;
        } else {
          std::vector<SftpRequest> both;
          both.push_back({sftp::kLstat, SftpClient::path_body(missing)});
          both.push_back({sftp::kLstat, SftpClient::path_body("/")});
          auto sending = c.send_batch(std::move(both));
          auto sent = co_await std::move(sending);
          if (!sent.ok()) {
            ADD_FAILURE() << sent.error().text;
            co_return;
          }
          auto first = c.wait_reply((*sent)[0]);
          auto r1 = co_await std::move(first);
          auto second = c.wait_reply((*sent)[1]);
          auto r2 = co_await std::move(second);
          EXPECT_TRUE(r1.ok() && r1->type == sftp::kStatus);
          EXPECT_TRUE(r2.ok() && r2->type == sftp::kAttrs);
          // Holds the strand, and with it the whole connection, for a moment.
          if (t == 0 && k == 5) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        ++answered[static_cast<std::size_t>(t)];
      }
    };
    {
      TaskGroup on_strand(c.executor());
      TaskGroup elsewhere(co_await asio::this_coro::executor);
      for (int t = 0; t < kTasks; ++t) {
        on_strand.spawn([&chain, t]() { return chain(t); });
      }
      elsewhere.spawn([&chain]() { return chain(kTasks); });
      auto waiting = on_strand.wait();
      EXPECT_TRUE((co_await std::move(waiting)).ok());
      auto waiting_elsewhere = elsewhere.wait();
      EXPECT_TRUE((co_await std::move(waiting_elsewhere)).ok());
      EXPECT_EQ(on_strand.failed() + elsewhere.failed(), 0u);
    }
    EXPECT_EQ(answered, std::vector<int>(kTasks + 1, kSteps));
  });
}

// A small SFTP server of our own, run by sshd as the "sftp" subsystem: it announces
// limits@openssh.com with a limit of one open handle, lists every folder as one file
// "only", answers LSTAT of "/wrong" with a HANDLE, of "/huge" with the header of a
// 64 MiB reply, of "/drip" with a reply to a request never made and then its own
// (mode 0600), a byte at a time, of "/short" with a packet too short for an id, of
// "/silent" never, and anything else with empty attributes.
constexpr const char* kFakeSftpServer = R"PY(
import struct, sys, time
i, o = sys.stdin.buffer, sys.stdout.buffer
def read(n):
    b = b''
    while len(b) < n:
        c = i.read(n - len(b))
        if not c:
            sys.exit(0)
        b += c
    return b
def s(b):
    return struct.pack('>I', len(b)) + b
def send(t, body):
    p = bytes([t]) + body
    o.write(struct.pack('>I', len(p)) + p)
    o.flush()
listed = set()
handles = 0
while True:
    n, = struct.unpack('>I', read(4))
    p = read(n)
    t = p[0]
    if t == 1:
        send(2, struct.pack('>I', 3) + s(b'limits@openssh.com') + s(b'1'))
        continue
    rid, = struct.unpack('>I', p[1:5])
    rest = p[5:]
    arg = rest[4:4 + struct.unpack('>I', rest[:4])[0]] if len(rest) >= 4 else b''
    if t == 200:
        send(201, struct.pack('>IQQQQ', rid, 32768, 16384, 16384, 1))
    elif t == 11:
        handles += 1
        send(102, struct.pack('>I', rid) + s(b'h%d' % handles))
    elif t == 12 and arg not in listed:
        listed.add(arg)
        send(104, struct.pack('>II', rid, 1) + s(b'only') + s(b'-rw-r--r-- only') +
             struct.pack('>III', 4, 0o100644, 0))
    elif t == 12:
        send(101, struct.pack('>II', rid, 1) + s(b'End of file') + s(b''))
    elif t == 4:
        send(101, struct.pack('>II', rid, 0) + s(b'Success') + s(b''))
    elif t == 7 and arg == b'/wrong':
        send(102, struct.pack('>I', rid) + s(b'h'))
    elif t == 7 and arg == b'/silent':
        pass
    elif t == 7 and arg == b'/huge':
        o.write(struct.pack('>IBI', 64 << 20, 105, rid))
        o.flush()
    elif t == 7 and arg == b'/drip':
        stray = struct.pack('>IBII', 9, 105, rid + 1000, 0)
        mine = struct.pack('>IBIII', 13, 105, rid, 4, 0o100600)
        for b in stray + mine:
            o.write(bytes([b]))
            o.flush()
            time.sleep(0.002)
    elif t == 7 and arg == b'/short':
        o.write(struct.pack('>IBB', 2, 105, 0))
        o.flush()
    else:
        send(105, struct.pack('>II', rid, 0))
)PY";

TEST(SftpSession, HandleLimitWrongRepliesAndOversizedRepliesOfAFakePeer) {
  VORN_REQUIRE_ROOT();
  TempDir bin;
  const std::string script = (bin.path() / "fake_sftp.py").string();
  write_file(script, kFakeSftpServer);
  std::filesystem::permissions(
      bin.path(), std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
                      std::filesystem::perms::group_exec | std::filesystem::perms::others_read |
                      std::filesystem::perms::others_exec);
  std::filesystem::permissions(
      script, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write |
                  std::filesystem::perms::group_read | std::filesystem::perms::others_read);
  SshdOptions o;
  o.sftp_subsystem = false;
  o.extra_config = {"Subsystem sftp /usr/bin/python3 " + script};
  VORN_START_SSHD(sshd, o);
  ExecEnv env;
  run_as(env, *sshd, kUser, [&](PooledConn conn) -> asio::awaitable<void> {
    // A listing works within a limit of one handle.
    auto listing = list_remote_dir(conn, "/d");
    auto list = co_await std::move(listing);
    EXPECT_TRUE(list.ok() && list->size() == 1 && (*list)[0].name == "only")
        << (list.ok() ? "" : list.error().message);

    auto opening = open_sftp_session(conn);
    auto client = co_await std::move(opening);
    if (!client.ok()) {
      ADD_FAILURE() << client.error().message;
      co_return;
    }
    SftpClient& c = **client;
    EXPECT_EQ(c.limits().max_packet, 32768u);
    EXPECT_EQ(c.limits().max_open_handles, 1u);
    // The second handle is refused here, without asking the server.
    auto first = c.opendir("/a");
    auto a = co_await std::move(first);
    EXPECT_TRUE(a.ok());
    auto second = c.opendir("/b");
    auto b = co_await std::move(second);
    EXPECT_EQ(b.ok() ? "" : b.error().text, "Limit exceeded: Handle limit reached");
    EXPECT_EQ(c.open_handles(), 1u);
    if (a.ok()) {
      auto closing = c.close_handle(*a);
      EXPECT_TRUE((co_await std::move(closing)).ok());
    }
    auto third = c.opendir("/b");
    auto again = co_await std::move(third);
    EXPECT_TRUE(again.ok()) << "a closed handle frees its place";

    // Replies cut into pieces of any size, down to single bytes, and one that answers
    // no request.
    auto asking_drip = c.lstat("/drip");
    auto drip = co_await std::move(asking_drip);
    EXPECT_EQ(drip.ok() ? drip->permissions : std::nullopt, std::optional<std::uint32_t>(0100600))
        << (drip.ok() ? "" : drip.error().text);

    // A request left unanswered gives up after the time-out, alone: requests sent
    // after it are still answered.
    {
      auto channel = co_await conn->open_channel();
      EXPECT_TRUE(channel.ok());
      if (!channel.ok()) co_return;
      auto asked = co_await channel->request_subsystem("sftp");
      EXPECT_TRUE(asked.ok());
      // Long enough for a loaded machine to start the peer and answer the
      // others: under four sanitizer suites 300 ms missed the version reply.
      SftpOptions quick;
      quick.request_timeout = std::chrono::milliseconds(1500);
      auto starting = SftpClient::start(std::move(channel).value(), quick);
      auto started = co_await std::move(starting);
      EXPECT_TRUE(started.ok());
      if (!started.ok()) co_return;
      SftpClient& q = **started;
      auto sending = q.send(sftp::kLstat, SftpClient::path_body("/silent"));
      auto silent = co_await std::move(sending);
      EXPECT_TRUE(silent.ok());
      for (int i = 0; i < 3; ++i) {
        auto asking = q.lstat("/");
        auto answered = co_await std::move(asking);
        EXPECT_TRUE(answered.ok()) << answered.error().text;
      }
      if (silent.ok()) {
        auto waiting = q.wait_reply(std::move(silent).value());
        auto timed_out = co_await std::move(waiting);
        EXPECT_EQ(timed_out.ok() ? "" : timed_out.error().text, "Timeout");
      }
      auto asking = q.lstat("/silent");
      auto again = co_await std::move(asking);
      EXPECT_EQ(again.ok() ? "" : again.error().text, "Timeout");
      auto after = q.lstat("/");
      auto answered = co_await std::move(after);
      EXPECT_TRUE(answered.ok()) << answered.error().text;
    }

    auto asking_wrong = c.lstat("/wrong");
    auto wrong = co_await std::move(asking_wrong);
    EXPECT_EQ(wrong.ok() ? "" : wrong.error().text, "Unexpected packet");

    // A reply announced longer than the client accepts ends the session, before its
    // bytes are buffered; later requests fail with the same error.
    auto asking_huge = c.lstat("/huge");
    auto huge = co_await std::move(asking_huge);
    const std::string refused = "Bad message: a packet of 67108864 bytes exceeds the limit of ";
    EXPECT_TRUE(!huge.ok() && huge.error().text.starts_with(refused))
        << (huge.ok() ? "" : huge.error().text);
    auto asking_after = c.lstat("/");
    auto after = co_await std::move(asking_after);
    EXPECT_TRUE(!after.ok() && after.error().text.starts_with(refused));

    // A reply too short to name its request ends a session the same way.
    auto reopening = open_sftp_session(conn);
    auto other = co_await std::move(reopening);
    if (other.ok()) {
      const std::string no_id = "Bad message: a reply without a request id";
      auto asking_short = (*other)->lstat("/short");
      auto cut = co_await std::move(asking_short);
      EXPECT_EQ(cut.ok() ? "" : cut.error().text, no_id);
      auto asking_next = (*other)->lstat("/");
      auto next = co_await std::move(asking_next);
      EXPECT_EQ(next.ok() ? "" : next.error().text, no_id);
    } else {
      ADD_FAILURE() << other.error().message;
    }

    // Through the stat operation the refusal is its failed LSTAT, with the path.
    auto stating = stat_remote_path(conn, "/huge");
    auto st = co_await std::move(stating);
    EXPECT_EQ(st.ok() ? ErrorCode::kInternal : st.error().code, ErrorCode::kNotFound);
    EXPECT_TRUE(!st.ok() && st.error().message.starts_with("stat /huge: " + refused))
        << (st.ok() ? "" : st.error().message);
  });
}

}  // namespace
}  // namespace vorn::test
