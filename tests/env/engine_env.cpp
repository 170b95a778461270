#include "env/engine_env.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <thread>
#include <utility>

#include <fmt/format.h>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include "core/json/writer.hpp"
#include "core/text_helpers.hpp"
#include "engine/daemon/daemon_log.hpp"
#include "engine/forward/forward_table.hpp"
#include "engine/ssh/local_context.hpp"
#include "engine/ssh/pool.hpp"
#include "env/test_context.hpp"
#include "store/host_store.hpp"

namespace vorn::test {

namespace fs = std::filesystem;

EngineEnv::EngineEnv(const std::function<void(Config&)>& tune, bool daemon)
    : work_(asio::make_work_guard(io_)) {
  DataHome home = make_test_home(dir_);
  shared_ = dir_ / "shared";
  fs::create_directories(shared_);
  ::chmod(dir_.str().c_str(), 0755);
  ::chmod(shared_.c_str(), 0777);
  Config config = test_config();
  if (tune) tune(config);
  LocalContext ctx = make_test_context(home, std::move(config), "127.0.0.1");
  engine_ = Engine::create(std::move(ctx), daemon, io_.get_executor());
  if (daemon) engine_->set_daemon_log([home](std::string_view m) { daemon_log(home, m); });
  for (int i = 0; i < 4; ++i) threads_.emplace_back([this] { io_.run(); });
}

// A forward's connections outlive its listener: each ends once both of its ends
// have closed, a moment after the client saw its answer. Stopping the io_context
// before then leaves their coroutines waiting on the channel, in a cycle with the
// SSH connection they hold, which LeakSanitizer reports. Their shared counters go
// with the last of them.
void EngineEnv::end_forwards() {
  std::vector<std::weak_ptr<ForwardStats>> held;
  for (const ForwardInfo& f : engine_->forwards()->list()) {
    std::optional<ForwardEntry> entry = engine_->forwards()->remove(f.id);
    if (!entry) continue;
    held.push_back(entry->stats);
    if (entry->task.abort) entry->task.abort();
  }
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::any_of(held.begin(), held.end(), [](const auto& w) { return !w.expired(); }) &&
         std::chrono::steady_clock::now() < limit) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// A request's SFTP session ends a moment after its answer: the reader task hears of
// its end on the connection's strand. Stopping the io_context before then leaves that
// task waiting on the channel, in a cycle with the connection under it (LeakSanitizer
// found it under load). Ending the pooled connections ends every such wait at once.
void EngineEnv::end_connections() {
  std::shared_ptr<Pool> pool = engine_->pool();
  if (!pool) return;
  auto ended = std::make_shared<std::promise<void>>();
  std::future<void> done = ended->get_future();
  auto end_all = [](std::shared_ptr<Pool> p,
                    std::shared_ptr<std::promise<void>> out) -> asio::awaitable<void> {
    for (const ConnInfo& c : p->list()) co_await p->disconnect(c.alias);
    out->set_value();
  };
  asio::co_spawn(io_, end_all(std::move(pool), std::move(ended)), asio::detached);
  (void)done.wait_for(std::chrono::seconds(30));
}

EngineEnv::~EngineEnv() {
  end_forwards();
  end_connections();
  engine_.reset();
  work_.reset();
  io_.stop();
  for (auto& t : threads_) t.join();
}

const DataHome& EngineEnv::home() const { return engine_->ctx()->home; }

std::future<Answer> EngineEnv::spawn(Request request, ClientInfo client) {
  auto promise = std::make_shared<std::promise<Answer>>();
  auto answer = promise->get_future();
  auto run = [](std::shared_ptr<Engine> engine, Request r, ClientInfo c,
                std::shared_ptr<std::promise<Answer>> p) -> asio::awaitable<void> {
    p->set_value(co_await Engine::handle(std::move(engine), std::move(r), std::move(c)));
  };
  asio::co_spawn(io_, run(engine_, std::move(request), std::move(client), std::move(promise)),
                 asio::detached);
  return answer;
}

Answer EngineEnv::call(Request request, ClientInfo client) {
  return spawn(std::move(request), std::move(client)).get();
}

void EngineEnv::set_secret(const std::string& name, const std::string& value) {
  auto ok = engine_->ctx()->secrets.set(name, value);
  if (!ok.ok()) throw std::runtime_error("set secret: " + ok.error().message);
}

void EngineEnv::save_hosts(const std::vector<Host>& hosts) {
  auto ok = HostStore::write(home().hosts_path(), hosts);
  if (!ok.ok()) throw std::runtime_error("save hosts: " + ok.error().message);
}

std::vector<std::string> EngineEnv::audit_lines() const {
  std::vector<std::string> out;
  const std::string text = read_file(home().audit_log_path());
  for (std::string_view line : split_lines(text)) out.emplace_back(line);
  return out;
}

std::string Blocker::command() const {
  // It also ends once the test's folder is gone, so a test that fails before releasing
  // it leaves no loop behind on the host.
  return fmt::format("touch {}; until [ -e {} ] || [ ! -d {} ]; do sleep 0.05; done; echo released",
                     started_.string(), go_.string(), started_.parent_path().string());
}

Request Blocker::exec(const std::string& host) const { return Request{exec_on(host, command())}; }

ExecParams exec_on(const std::string& hosts, const std::string& command) {
  ExecParams p;
  p.host = hosts;
  p.command = command;
  return p;
}

std::vector<std::string> keys_of(const json::Value& v) {
  std::vector<std::string> out;
  for (const auto& e : v.as_object()) out.push_back(e.key);
  return out;
}

const json::Value& field(const json::Value& v, std::string_view key) {
  static const json::Value none;
  const json::Value* f = v.is_object() ? v.as_object().find(key) : nullptr;
  return f ? *f : none;
}

std::string text(const json::Value& v, std::string_view key) {
  const json::Value& f = field(v, key);
  return f.is_string() ? f.as_string() : json::to_compact(f);
}

Host host_of(const std::string& alias, const TestSshd& sshd) { return test_host(sshd, alias); }

Host host_of(const std::string& alias, const TestSshd& sshd, const std::string& user) {
  Host h = host_of(alias, sshd);
  h.user = user;
  return h;
}

namespace {
template <std::size_t... I>
Request make_default(std::size_t index, std::index_sequence<I...>) {
  Request r;
  ((index == I ? (r.params.emplace<I>(), 0) : 0), ...);
  return r;
}
}  // namespace

Request default_request(std::size_t index) {
  return make_default(index, std::make_index_sequence<kRequestMethodCount>{});
}

bool file_exists(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec);
}

}  // namespace vorn::test
