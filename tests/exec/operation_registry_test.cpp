// The operation registry and task with a scripted fan-out: admission by id and
// fingerprint, the limit, cancel, wait, output reads, the final state table, the
// record writes while running, a failing first write and a restart.

#include "engine/operations/operation_registry.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <future>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>

#include <fmt/format.h>

#include "core/async/blocking.hpp"
#include "core/async/notifier.hpp"
#include "core/event_log.hpp"
#include "core/json/writer.hpp"
#include "core/record_loss.hpp"
#include "store/host_store.hpp"
#include "support/eventually.hpp"
#include "support/temp_dir.hpp"

namespace vorn {
namespace {

using namespace std::chrono_literals;
using test::read_file;
using Results = std::vector<ExecResult>;
using Body =
    std::function<asio::awaitable<Result<Results>>(ExecParams, std::shared_ptr<OperationLive>)>;

class ScriptedFanOut : public OperationExecutor {
 public:
  explicit ScriptedFanOut(Body body) : body_(std::move(body)) {}
  asio::awaitable<Result<Results>> exec_hosts_for_operation(
      ExecParams params, std::shared_ptr<OperationLive> live) override {
    ++calls;
    co_return co_await body_(std::move(params), std::move(live));
  }
  std::atomic<int> calls{0};

 private:
  Body body_;
};

ExecResult result(std::string host, std::optional<std::int64_t> code,
                  std::string state = "completed") {
  ExecResult r;
  r.host = std::move(host);
  r.exit_code = code;
  r.execution_state = std::move(state);
  return r;
}

ExecParams params_for(std::string host, std::string command = "uptime") {
  ExecParams p;
  p.host = std::move(host);
  p.command = std::move(command);
  return p;
}

class RegistryTest : public ::testing::Test {
 protected:
  RegistryTest() {
    home_.root = dir_.str();
    std::filesystem::create_directories(home_.outputs_dir());
    std::vector<Host> hosts;
    for (const char* alias : {"web1", "web2", "db"}) {
      Host h;
      h.alias = alias;
      h.host = "127.0.0.1";
      h.port = 22;
      h.user = "u";
      hosts.push_back(h);
    }
    EXPECT_TRUE(HostStore::write(home_.hosts_path(), hosts).ok());
  }
  ~RegistryTest() override { stop(); }

  std::shared_ptr<OperationRegistry> make_registry(std::uint64_t limit = 128) {
    return std::make_shared<OperationRegistry>(home_, limit, io_.get_executor());
  }
  void run_io() {
    thread_ = std::thread([this] { io_.run(); });
  }
  void stop() {
    work_.reset();
    io_.stop();
    if (thread_.joinable()) thread_.join();
  }
  // Polls until the operation is no longer active.
  Record finished(OperationRegistry& reg, const std::string& id) {
    std::optional<Record> done;
    bool failed = false;
    if (!test::eventually([&] {
          auto r = reg.status(id);
          if (!r.ok()) failed = true;
          if (r.ok() && !is_active_state(r->state)) done = *r;
          return failed || done.has_value();
        })) {
      ADD_FAILURE() << id << " did not finish";
    }
    return done.value_or(Record{});
  }
  // A cancel on the io thread, as a request makes it; its answer.
  Result<Record> cancel(const std::shared_ptr<OperationRegistry>& reg, std::string id) {
    auto answered = std::make_shared<std::promise<Result<Record>>>();
    auto answer = answered->get_future();
    auto task = [](std::shared_ptr<OperationRegistry> r, std::string id,
                   std::shared_ptr<std::promise<Result<Record>>> out) -> asio::awaitable<void> {
      out->set_value(co_await r->cancel(std::move(id)));
    };
    asio::co_spawn(io_, task(reg, std::move(id), answered), asio::detached);
    return answer.get();
  }
  std::string record_text(const std::string& id) {
    return read_file(home_.operations_dir() + "/" + id + ".json");
  }

  test::TempDir dir_;
  DataHome home_;
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_{io_.get_executor()};
  std::thread thread_;
};

TEST_F(RegistryTest, AnIdStartsOneExecutionForOneRequestForGood) {
  run_io();
  auto fan_out = std::make_shared<ScriptedFanOut>(
      [](ExecParams, std::shared_ptr<OperationLive>) -> asio::awaitable<Result<Results>> {
        co_return Results{result("web1", 0)};
      });
  auto reg = make_registry();
  auto first = reg->start(fan_out, "op1", params_for("web1"));
  ASSERT_TRUE(first.ok()) << first.error().message;
  EXPECT_EQ(first->state, "queued");
  EXPECT_EQ(first->hosts.at("web1"), (Progress{"not_started", std::nullopt, std::nullopt}));
  EXPECT_EQ(first->fingerprint, OperationRegistry::fingerprint(params_for("web1")));
  Record done = finished(*reg, "op1");
  EXPECT_EQ(done.state, "completed");

  const Error taken(ErrorCode::kAlreadyExists,
                    "operation id already belongs to a different request");
  ExecParams with_timeout = params_for("web1");
  with_timeout.timeout_ms = 0;
  // From the live entry, then from the file after a restart.
  auto restarted = make_registry();
  for (auto* r : {reg.get(), restarted.get()}) {
    auto again = r->start(fan_out, "op1", params_for("web1"));
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(again->state, "completed");
    EXPECT_EQ(r->start(fan_out, "op1", with_timeout).error(), taken);
    EXPECT_EQ(r->start(fan_out, "op1", params_for("web1", "uptime ")).error(), taken);
  }
  EXPECT_EQ(fan_out->calls, 1);

  // A name that would be spliced into the command line is refused before the id is bound.
  ExecParams bad_env = params_for("web1");
  bad_env.env = {{"X;reboot", "1"}};
  EXPECT_EQ(reg->start(fan_out, "op2", bad_env).error().code, ErrorCode::kUsage);
  EXPECT_FALSE(std::filesystem::exists(home_.operations_dir() + "/op2.json"));
  EXPECT_EQ(reg->start(fan_out, "op 3", params_for("web1")).error().code, ErrorCode::kUsage);
  EXPECT_EQ(reg->start(fan_out, "op4", params_for("nosuchhost")).error().code,
            ErrorCode::kNotFound);
  EXPECT_EQ(fan_out->calls, 1);
}

TEST_F(RegistryTest, LimitCancelAndWait) {
  run_io();
  auto fan_out = std::make_shared<ScriptedFanOut>(
      [](ExecParams, std::shared_ptr<OperationLive> live) -> asio::awaitable<Result<Results>> {
        co_await wait_exec_cancel(live);
        co_return Error::usage("cancelled before the command was sent");
      });
  auto reg = make_registry(1);
  ASSERT_TRUE(reg->start(fan_out, "a", params_for("web1")).ok());
  EXPECT_EQ(reg->start(fan_out, "b", params_for("web1")).error(),
            Error(ErrorCode::kBusy, "too many active operations; command was not sent"));
  EXPECT_EQ(reg->active_count(), 1u);

  // Handed over through a future: the wait answers on the io thread.
  auto waited = std::make_shared<std::promise<Result<Record>>>();
  auto answer = waited->get_future();
  auto wait_task = [](std::shared_ptr<OperationRegistry> r,
                      std::shared_ptr<std::promise<Result<Record>>> out) -> asio::awaitable<void> {
    out->set_value(co_await r->wait("a", 0s));
  };
  asio::co_spawn(io_, wait_task(reg, waited), asio::detached);
  ASSERT_EQ(answer.wait_for(60s), std::future_status::ready);
  const Result<Record> got = answer.get();
  ASSERT_TRUE(got.ok());
  EXPECT_TRUE(is_active_state(got->state));  // a wait of 0 answers at once

  auto cancelled = cancel(reg, "a");
  ASSERT_TRUE(cancelled.ok());
  Record done = finished(*reg, "a");
  EXPECT_EQ(done.state, "cancelled");
  EXPECT_EQ(done.error, Error::usage("cancelled before the command was sent"));
  const std::string file = record_text("a");
  EXPECT_EQ(cancel(reg, "a")->state, "cancelled");  // a finished one is left as it is
  EXPECT_EQ(record_text("a"), file);

  // The finished entry is pruned by the next start, which is then admitted.
  ASSERT_TRUE(reg->start(fan_out, "b", params_for("web1")).ok());
  (void)cancel(reg, "b");
  EXPECT_EQ(finished(*reg, "b").state, "cancelled");
}

// A daemon that stops cancels the operations that run, and may stop and destroy its
// io_context while the cancel still waits on the blocking pool (kept busy here). The
// flags are raised back on the caller's thread, which then never comes: raised in the
// blocking job, they woke their listeners into the destroyed context.
TEST_F(RegistryTest, ACancelWhoseContextIsGoneRaisesNoFlag) {
  using Cancel = asio::awaitable<void> (*)(std::shared_ptr<OperationRegistry>, std::string);
  struct Case {
    const char* id;
    Cancel cancel;
  };
  const Case cases[] = {
      {"every-one",
       [](std::shared_ptr<OperationRegistry> r, std::string) -> asio::awaitable<void> {
         co_await r->cancel_all();
       }},
      {"this-one",
       [](std::shared_ptr<OperationRegistry> r, std::string id) -> asio::awaitable<void> {
         (void)co_await r->cancel(std::move(id));
       }},
  };
  // What waits in the destroyed contexts is never destroyed: that would touch them.
  static auto* kept = new std::vector<std::shared_ptr<void>>();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    auto io = std::make_unique<asio::io_context>();
    auto work = asio::make_work_guard(*io);
    std::thread runner([&io] { io->run(); });
    auto reg = std::make_shared<OperationRegistry>(home_, 8, io->get_executor());
    auto listening = std::make_shared<std::promise<std::shared_ptr<OperationLive>>>();
    auto listener = listening->get_future();
    auto fan_out = std::make_shared<ScriptedFanOut>(
        [listening](ExecParams,
                    std::shared_ptr<OperationLive> live) -> asio::awaitable<Result<Results>> {
          listening->set_value(live);
          co_await wait_exec_cancel(live);
          co_return Error::usage("cancelled before the command was sent");
        });
    kept->push_back(reg);
    kept->push_back(fan_out);
    ASSERT_TRUE(reg->start(fan_out, c.id, params_for("web1")).ok());
    const std::shared_ptr<OperationLive> live = listener.get();

    // More jobs than the pool has threads, all waiting: the cancel's job queues behind.
    std::promise<void> go;
    std::shared_future<void> gate = go.get_future().share();
    for (int i = 0; i < 16; ++i) asio::post(blocking_executor(), [gate] { gate.wait(); });
    std::promise<void> asked;
    auto asking = [&asked, &c, reg]() -> asio::awaitable<void> {
      asked.set_value();
      co_await c.cancel(reg, c.id);
    };
    asio::co_spawn(*io, asking, asio::detached);
    asked.get_future().wait();
    // Its thread joined, the listener and the cancel are both waiting.
    work.reset();
    io->stop();
    runner.join();
    io.reset();  // waits for the cancel's job at most ContextHold::kContextHoldWait

    const long held = live.use_count();
    go.set_value();
    // The job has run once it holds the live state, kept with its answer for good.
    ASSERT_TRUE(test::eventually([&] { return live.use_count() > held; }));
    EXPECT_FALSE(live->cancelled());
  }
}

TEST_F(RegistryTest, FinalStateFromTheOutcome) {
  run_io();
  Truncated quota;
  quota.capture_error = "output file quota reached (10 bytes)";
  ExecResult file_failed = result("web1", 0);  // the preview holds the whole output
  file_failed.stdout = quota;
  quota.truncated = true;
  ExecResult capture_lost = result("web1", 0);
  capture_lost.stdout = quota;
  ExecResult cancelled = result("web2", std::nullopt);
  cancelled.cancelled = true;
  ExecResult not_started = result("web2", std::nullopt, "not_started");
  not_started.error = Error(ErrorCode::kConnect, "refused");
  struct Case {
    const char* what;
    Result<Results> outcome;
    bool mark_sent;
    bool cancel;
    std::string state;
    bool audit_ok;
  } cases[] = {
      {"empty list", Results{}, false, false, "completed", true},
      {"all exit 0", Results{result("web1", 0), result("web2", 0)}, false, false, "completed",
       true},
      {"output lost", Results{capture_lost}, false, false, "completed", false},
      {"a failed file under a whole preview", Results{file_failed}, false, false, "completed",
       true},
      {"failed hosts still complete", Results{not_started, result("web1", 1)}, false, false,
       "completed", false},
      {"unknown beats cancelled", Results{result("web1", std::nullopt, "unknown"), cancelled},
       false, false, "unknown", false},
      {"a cancelled host", Results{result("web1", 0), cancelled}, false, false, "cancelled", false},
      {"error with a host sent", Error(ErrorCode::kUsage, "x"), true, true, "unknown", false},
      {"remote error", Error(ErrorCode::kRemote, "lost"), false, false, "unknown", false},
      {"error after cancel", Error(ErrorCode::kConnect, "refused"), false, true, "cancelled",
       false},
      {"error", Error(ErrorCode::kConnect, "refused"), false, false, "failed", false},
  };
  auto reg = make_registry();
  int n = 0;
  for (Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto fan_out = std::make_shared<ScriptedFanOut>(
        [&c](ExecParams, std::shared_ptr<OperationLive> live) -> asio::awaitable<Result<Results>> {
          if (c.mark_sent) live->set_progress("web1", Progress{"sent", "/o/1", "/o/2"});
          if (c.cancel) live->cancel();
          co_return c.outcome;
        });
    const std::string id = "case" + std::to_string(n++);
    ASSERT_TRUE(reg->start(fan_out, id, params_for("web1,web2")).ok());
    Record done = finished(*reg, id);
    EXPECT_EQ(done.state, c.state);
    EXPECT_EQ(done.result.has_value(), c.outcome.ok());
    if (!c.outcome.ok()) {
      EXPECT_EQ(done.error, c.outcome.error());
    }
    if (c.outcome.ok()) {
      for (const ExecResult& r : c.outcome.value()) {
        EXPECT_EQ(done.hosts.at(r.host).state, r.execution_state);
      }
    }
    // Memory and file agree.
    EXPECT_EQ(OperationRegistry::load_record(home_, id).value_or(Record{}), done);
  }
  // One audit line per operation, ok only for the clean ones.
  const std::string audit = read_file(home_.audit_log_path());
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const std::string target = "\"target\":\"case" + std::to_string(i) + "\"";
    const std::size_t at = audit.find(target);
    ASSERT_NE(at, std::string::npos) << target;
    const std::string line = audit.substr(at, audit.find('\n', at) - at);
    EXPECT_NE(line.find(cases[i].audit_ok ? "\"ok\":true" : "\"ok\":false"), std::string::npos)
        << line;
    if (!cases[i].audit_ok) {
      EXPECT_NE(line.find("\"error\":\"state=" + cases[i].state +
                          "; inspect operation status for per-host results\""),
                std::string::npos)
          << line;
    }
  }
}

TEST_F(RegistryTest, AFaultInTheFanOutEndsUnknownAndIsStillRecorded) {
  run_io();
  auto fan_out = std::make_shared<ScriptedFanOut>(
      [](ExecParams, std::shared_ptr<OperationLive> live) -> asio::awaitable<Result<Results>> {
        live->set_progress("web1", Progress{"sent", "/o/1", "/o/2"});
        throw std::runtime_error("bug in a host run");
        co_return Results{};
      });
  auto reg = make_registry();
  ASSERT_TRUE(reg->start(fan_out, "boom", params_for("web1")).ok());
  Record done = finished(*reg, "boom");
  EXPECT_EQ(done.state, "unknown");
  EXPECT_EQ(done.error,
            Error::internal("execution task panicked; inspect command effects before retrying"));
  EXPECT_FALSE(done.result);
  EXPECT_EQ(done.hosts.at("web1").state, "sent");
  EXPECT_NE(read_file(home_.audit_log_path()).find("\"target\":\"boom\""), std::string::npos);
}

// While it runs the record is rewritten with the hosts' progress; a failed rewrite is
// kept in persistence_error (also by the event) and the operation goes on.
TEST_F(RegistryTest, RecordIsRewrittenWhileRunning) {
  init_event_log(home_, 1 << 20, 2, true);
  run_io();
  Notifier saw_sent, folder_back;
  auto fan_out = std::make_shared<ScriptedFanOut>(
      [&](ExecParams, std::shared_ptr<OperationLive> live) -> asio::awaitable<Result<Results>> {
        live->set_progress("web1", Progress{"sent", "/o/web1-stdout.log", "/o/web1-stderr.log"});
        co_await saw_sent.wait();
        co_await folder_back.wait();
        co_return Results{result("web1", 0)};
      });
  auto reg = make_registry();
  ASSERT_TRUE(reg->start(fan_out, "ticks", params_for("web1,db")).ok());
  ASSERT_TRUE(
      test::eventually([&] { return record_text("ticks").find("\"sent\"") != std::string::npos; }));
  const std::string mid = record_text("ticks");
  EXPECT_NE(mid.find(R"("web1":{"state":"sent","stdout_path":"/o/web1-stdout.log")"),
            std::string::npos)
      << mid;
  EXPECT_NE(mid.find(R"("db":{"state":"not_started")"), std::string::npos) << mid;
  EXPECT_NE(mid.find(R"("state":"running")"), std::string::npos);

  // The folder turns into a file until a tick has found it so.
  const std::string ops = home_.operations_dir();
  std::filesystem::rename(ops, ops + ".away");
  test::write_file(ops, "");
  saw_sent.notify();
  ASSERT_TRUE(test::eventually([&] {
    auto r = reg->status("ticks");
    return r.ok() && r->persistence_error.has_value();
  }));
  std::filesystem::remove(ops);
  std::filesystem::rename(ops + ".away", ops);
  folder_back.notify();

  Record done = finished(*reg, "ticks");
  EXPECT_EQ(done.state, "completed");
  ASSERT_TRUE(done.persistence_error);
  EXPECT_TRUE(done.persistence_error->starts_with("Io: create " + ops + ": "))
      << *done.persistence_error;
  EXPECT_EQ(OperationRegistry::load_record(home_, "ticks").value_or(Record{}), done);
  const std::string events = read_file(home_.events_log_path());
  const std::size_t at = events.find("\"event\":\"operation\"");
  ASSERT_NE(at, std::string::npos) << events;
  EXPECT_NE(events.find(R"("id":"ticks","state":"completed","hosts":2,"ms":)", at),
            std::string::npos)
      << events;
  EXPECT_NE(events.find("\"persistence_error\":\"Io: create ", at), std::string::npos) << events;
}

// The first write of the task fails: nothing runs, memory says failed, and a later
// read (after a restart) says the command never ran instead of "may have run".
TEST_F(RegistryTest, FailedFirstWriteNeverRunsAndIsNotReportedAsSent) {
  auto fan_out = std::make_shared<ScriptedFanOut>(
      [](ExecParams, std::shared_ptr<OperationLive>) -> asio::awaitable<Result<Results>> {
        co_return Results{result("web1", 0)};
      });
  auto reg = make_registry();
  ASSERT_TRUE(reg->start(fan_out, "first", params_for("web1")).ok());  // "queued" written
  const std::string ops = home_.operations_dir();
  std::filesystem::rename(ops, ops + ".away");
  test::write_file(ops, "");
  run_io();  // the task starts now
  Record now = finished(*reg, "first");
  EXPECT_EQ(now.state, "failed");
  ASSERT_TRUE(now.error);
  EXPECT_TRUE(now.error->message.starts_with("create " + ops + ": ")) << now.error->message;
  EXPECT_EQ(fan_out->calls, 0);

  std::filesystem::remove(ops);
  std::filesystem::rename(ops + ".away", ops);
  auto after_restart = make_registry()->status("first");
  ASSERT_TRUE(after_restart.ok());
  EXPECT_EQ(after_restart->state, "failed");
  EXPECT_EQ(after_restart->error->message,
            "daemon stopped before the command was sent; it did not run");
  EXPECT_EQ(read_file(home_.audit_log_path()), "");
}

// The final write fails (here the record's name is taken by a folder, so that other
// records still land): the result is answered from memory, marked unsaved, among the
// home's unwritten records, never pruned for the file's stale "running" (which read as
// a daemon that had stopped) and no hindrance to the limit; it is written once it can
// be, and at a stop what is still unwritten is said as lost. Before, the next start
// pruned it and the file's "running" came back as "unknown: daemon stopped".
TEST_F(RegistryTest, AFinalResultItsFileRefusesIsHeldAndWrittenLater) {
  std::mutex told_mutex;
  std::vector<std::string> told;
  on_record_loss([&](const std::string& text) {
    std::lock_guard lock(told_mutex);
    told.push_back(text);
  });
  struct Unhook {
    ~Unhook() { on_record_loss({}); }
  } unhook;
  auto heard = [&](const std::string& start) {
    std::lock_guard lock(told_mutex);
    return std::count_if(told.begin(), told.end(),
                         [&](const std::string& t) { return t.starts_with(start); });
  };
  run_io();
  Notifier held_started, release_held, next_started, release_next;
  auto fan_out = std::make_shared<ScriptedFanOut>(
      [&](ExecParams p, std::shared_ptr<OperationLive>) -> asio::awaitable<Result<Results>> {
        const bool held = p.command == "held";
        (held ? held_started : next_started).notify();
        co_await (held ? release_held : release_next).wait();
        co_return Results{result("web1", held ? 3 : 0)};
      });
  auto reg = make_registry(1);
  const std::string path = home_.operations_dir() + "/held.json";
  auto block = [](const std::string& p) {
    // The running record may be written again between the removal and the folder's
    // making: whichever comes last, the folder ends up standing there.
    std::error_code ec;
    do {
      std::filesystem::remove(p, ec);
    } while (!std::filesystem::create_directory(p, ec) && !std::filesystem::is_directory(p));
    test::write_file(p + "/in-the-way", "");
  };
  ASSERT_TRUE(reg->start(fan_out, "held", params_for("web1", "held")).ok());
  ASSERT_TRUE(test::eventually([&] { return held_started.notified(); }));
  block(path);
  release_held.notify();
  Record done = finished(*reg, "held");
  EXPECT_EQ(done.state, "completed");
  EXPECT_TRUE(done.unsaved);
  ASSERT_TRUE(done.result);
  EXPECT_EQ(done.result->at(0).exit_code, 3);
  ASSERT_TRUE(done.persistence_error);
  EXPECT_TRUE(done.persistence_error->starts_with("Io: rename " + path + ": Is a directory"))
      << *done.persistence_error;
  const std::string lost = "the record of operation 'held' (" + path + ") could not be written (";
  // The losses are the process's: other tests' may stand beside these.
  auto losses_of = [](const std::string& id) {
    std::vector<std::string> out;
    for (const std::string& t : record_losses()) {
      if (t.find("operation '" + id + "'") != std::string::npos) out.push_back(t);
    }
    return out;
  };
  ASSERT_EQ(losses_of("held").size(), 1u);
  EXPECT_TRUE(losses_of("held")[0].starts_with(lost)) << losses_of("held")[0];
  EXPECT_TRUE(losses_of("held")[0].ends_with(
      "); the daemon holds it (completed) and writes it again until it lands"));
  EXPECT_EQ(heard(lost), 1);

  // The next start writes what waits first (still refused), prunes nothing unsaved, and
  // is admitted under the limit of one active operation.
  ASSERT_TRUE(reg->start(fan_out, "next", params_for("web1", "next")).ok());
  Result<Record> again = reg->status("held");
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->state, "completed");
  EXPECT_TRUE(again->unsaved);
  EXPECT_EQ(heard(lost), 1) << "said once while it stands";
  const auto summaries = reg->list();
  ASSERT_TRUE(summaries.ok());
  bool listed = false;
  for (const json::Value& v : *summaries) {
    const std::string text = json::to_compact(v);
    if (text.starts_with(R"({"id":"held","state":"completed")")) {
      listed = true;
      EXPECT_TRUE(text.ends_with(R"(,"unsaved":true})")) << text;
    }
  }
  EXPECT_TRUE(listed);

  std::filesystem::remove_all(path);
  EXPECT_EQ(reg->write_unsaved(), 0u);
  EXPECT_FALSE(reg->status("held")->unsaved);
  Result<Record> on_disk = OperationRegistry::load_record(home_, "held");
  ASSERT_TRUE(on_disk.ok());
  EXPECT_EQ(on_disk->state, "completed");
  EXPECT_EQ(on_disk->result, done.result);
  EXPECT_EQ(record_text("held").find("unsaved"), std::string::npos);
  EXPECT_TRUE(losses_of("held").empty());
  EXPECT_EQ(heard("the record of operation 'held' (" + path + ") is written"), 1);

  // At a stop, what still fails is given up and said as lost.
  ASSERT_TRUE(test::eventually([&] { return next_started.notified(); }));
  block(home_.operations_dir() + "/next.json");
  release_next.notify();
  EXPECT_TRUE(finished(*reg, "next").unsaved);
  EXPECT_EQ(reg->write_unsaved(), 1u);
  EXPECT_EQ(reg->write_unsaved(true), 0u);
  EXPECT_TRUE(losses_of("next").empty());
  EXPECT_EQ(heard("the record of operation 'next' (" + home_.operations_dir() +
                  "/next.json) was not written before the daemon stopped (Io: rename "),
            1);
}

TEST_F(RegistryTest, ARestartReadsARunningRecordAsUnknownAndListsEverything) {
  run_io();
  Notifier daemon_gone;  // the old daemon's run ends only after the test
  auto forever = std::make_shared<ScriptedFanOut>(
      [&](ExecParams, std::shared_ptr<OperationLive> live) -> asio::awaitable<Result<Results>> {
        live->set_progress("web1", Progress{"sent", "/o/1", "/o/2"});
        co_await daemon_gone.wait();
        co_return Results{};
      });
  auto quick = std::make_shared<ScriptedFanOut>(
      [](ExecParams, std::shared_ptr<OperationLive>) -> asio::awaitable<Result<Results>> {
        co_return Results{result("web1", 0)};
      });
  auto daemon = make_registry();
  ASSERT_TRUE(daemon->start(quick, "old", params_for("web1")).ok());
  finished(*daemon, "old");
  ASSERT_TRUE(daemon->start(forever, "stuck", params_for("web1")).ok());
  ASSERT_TRUE(daemon->start(quick, "new", params_for("web1")).ok());
  finished(*daemon, "new");
  ASSERT_TRUE(
      test::eventually([&] { return record_text("stuck").find("\"sent\"") != std::string::npos; }));
  test::write_file(home_.operations_dir() + "/garbage.json", "{");
  test::write_file(home_.operations_dir() + "/bad name.json", "{}");
  test::write_file(home_.operations_dir() + "/notes.txt", "x");
  EXPECT_EQ(daemon->list()->size(), 5u);

  // A new daemon on the same home: no live entries.
  auto restarted = make_registry();
  auto stuck = restarted->status("stuck");
  ASSERT_TRUE(stuck.ok());
  EXPECT_EQ(stuck->state, "unknown");
  EXPECT_EQ(stuck->error->message,
            "daemon stopped before the final result was recorded; command may have run");
  EXPECT_EQ(stuck->hosts.at("web1").state, "sent");
  EXPECT_NE(record_text("stuck").find(R"("state":"unknown")"), std::string::npos);

  std::vector<std::string> order;
  const auto listed = restarted->list();
  ASSERT_TRUE(listed.ok());
  for (const json::Value& v : *listed) order.push_back(json::to_compact(v));
  ASSERT_EQ(order.size(), 5u);
  EXPECT_TRUE(order[0].starts_with(R"({"id":"new","state":"completed","created_at":")"));
  EXPECT_TRUE(order[1].starts_with(R"({"id":"stuck","state":"unknown","created_at":")"));
  EXPECT_TRUE(order[1].ends_with(
      R"("hosts":["web1"],"error":{"code":"REMOTE","message":"daemon stopped before the final )"
      R"(result was recorded; command may have run","hint":"inspect its effects; this operation )"
      R"(will never be replayed"},"persistence_error":null})"))
      << order[1];
  EXPECT_TRUE(order[2].starts_with(R"({"id":"old","state":"completed")"));
  std::vector<std::string> unreadable(order.begin() + 3, order.end());
  std::sort(unreadable.begin(), unreadable.end());
  EXPECT_EQ(unreadable[0],
            R"({"id":"bad name","state":"unreadable","error":{"code":"USAGE","message":"operation )"
            R"(id must be 1..80 letters, digits, '-' or '_'"}})");
  // A damaged record is named, with the way on; it was INTERNAL "json: ...".
  EXPECT_TRUE(unreadable[1].starts_with(
      R"({"id":"garbage","state":"unreadable","error":{"code":"IO","message":"the record of )"
      R"(operation 'garbage' ()" +
      home_.operations_dir() + R"(/garbage.json) is damaged: )"))
      << unreadable[1];
  daemon_gone.notify();
  finished(*daemon, "stuck");
}

TEST_F(RegistryTest, ReadingCapturedOutput) {
  run_io();
  const std::string out_path = home_.outputs_dir() + "/web1-stdout-1.log";
  test::write_file(out_path, "abcd\xC3\xA9z");  // é takes bytes 4 and 5
  auto fan_out = std::make_shared<ScriptedFanOut>(
      [&](ExecParams, std::shared_ptr<OperationLive> live) -> asio::awaitable<Result<Results>> {
        live->set_progress("web1", Progress{"sent", out_path, home_.outputs_dir() + "/gone.log"});
        co_return Results{result("web1", 0), result("web2", std::nullopt, "not_started")};
      });
  auto reg = make_registry();
  ASSERT_TRUE(reg->start(fan_out, "out", params_for("web1,web2")).ok());
  finished(*reg, "out");
  auto piece = [](const char* host, const char* text, int next) {
    return fmt::format(
        R"({{"id":"out","host":"{}","stream":"stdout","text":"{}","next_offset":{},"state":"completed"}})",
        host, text, next);
  };
  struct Case {
    std::optional<std::string> host;
    std::string stream;
    std::uint64_t offset, limit;
    std::string answer;  // compact JSON, or the error message
  } cases[] = {
      {"web1", "stdout", 0, 100, piece("web1", "abcdéz", 7)},
      {"web1", "stdout", 0, 5, piece("web1", "abcd", 4)},  // stops before a cut character
      {"web1", "stdout", 4, 0, piece("web1", "éz", 7)},    // a limit below 5 reads 4 bytes
      {"web1", "stdout", 7, 10, piece("web1", "", 7)},
      {"web1", "stdout", 5, 10,
       "offset is not a UTF-8 boundary; use next_offset from the preceding read"},
      {"web1", "stdout", 8, 10, "offset is beyond the captured output"},
      {"web1", "stderr", 0, 10, "captured output expired or is unavailable"},
      {"web2", "stdout", 9, 10, piece("web2", "", 9)},  // never sent: nothing to read yet
      {std::nullopt, "stdout", 0, 10, "multi-host operation: specify --host"},
      {"db", "stdout", 0, 10, "host does not belong to this operation"},
      {"web1", "both", 0, 10, "stream must be stdout or stderr"},
  };
  for (const Case& c : cases) {
    auto r = reg->read_output("out", c.host, c.stream, c.offset, c.limit);
    const std::string got = r.ok() ? json::to_compact(*r) : r.error().message;
    EXPECT_EQ(got, c.answer) << c.offset << "/" << c.limit;
  }
  auto expired = reg->read_output("out", "web1", "stderr", 0, 10);
  EXPECT_EQ(expired.error().hint,
            "inspect operation status for its preview/capture_error and outputs_retention_hours "
            "for file retention");
}

}  // namespace
}  // namespace vorn
