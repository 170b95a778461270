#include "harness/relay.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <thread>

#include "harness/net_util.hpp"

namespace vorn::test {
namespace {

int connect_to(const std::string& address, std::uint16_t port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  ::inet_pton(AF_INET, address.c_str(), &sa.sin_addr);
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Copies what is readable from `from` to `to`, at most `max` bytes (at least 1),
// counting them in `moved` when given; false when either side ended.
bool pump(int from, int to, std::atomic<std::uint64_t>* moved = nullptr,
          std::uint64_t max = UINT64_MAX) {
  char buf[16384];
  ssize_t n = ::recv(from, buf, std::min<std::uint64_t>(sizeof buf, max), MSG_DONTWAIT);
  if (n == 0) return false;
  if (n < 0) return errno == EAGAIN || errno == EINTR;
  size_t off = 0;
  while (off < static_cast<size_t>(n)) {
    ssize_t w = ::send(to, buf + off, static_cast<size_t>(n) - off, MSG_NOSIGNAL);
    if (w <= 0) return false;
    off += static_cast<size_t>(w);
  }
  if (moved != nullptr) *moved += static_cast<std::uint64_t>(n);
  return true;
}

// Takes `n` relayed bytes from a byte budget. Only the relay thread spends, and
// never below 0, so a hold the test sets (0) or lifts (-1) meanwhile is kept.
void spend(std::atomic<std::int64_t>& budget, std::uint64_t n) {
  std::int64_t now = budget.load();
  while (now > 0 && !budget.compare_exchange_weak(
                        now, std::max<std::int64_t>(0, now - static_cast<std::int64_t>(n)))) {
  }
}

}  // namespace

Relay::Relay(std::string target_address, std::uint16_t target_port, std::string listen_address)
    : target_address_(std::move(target_address)),
      target_port_(target_port),
      listen_address_(std::move(listen_address)) {
  listen_fd_ = listen_tcp(listen_address_, 0, &port_);
  if (::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) return;
  thread_ = std::thread([this] { run(); });
}

Relay::~Relay() {
  stop_ = true;
  wake();
  if (thread_.joinable()) thread_.join();
  for (auto& p : pairs_) {
    ::close(p.a);
    ::close(p.b);
  }
  for (int fd : {listen_fd_, wake_[0], wake_[1]}) {
    if (fd >= 0) ::close(fd);
  }
}

void Relay::wake() {
  char b = 1;
  [[maybe_unused]] auto n = ::write(wake_[1], &b, 1);
}

void Relay::pause() {
  paused_ = true;
  wake();
  // Bytes a client sends once this returns must stay unrelayed: wait until the
  // relay thread has taken the pause in (it pumps nothing after that).
  for (int i = 0; i < 60000 && !pause_seen_; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

void Relay::resume() {
  upstream_budget_ = -1;
  upstream_bytes_ = -1;
  downstream_budget_ = -1;
  paused_ = false;
  wake();
}

bool Relay::advance_until(Way way, std::uint64_t step, const std::function<bool()>& reached) {
  std::atomic<std::int64_t>& budget = way == Way::kUp ? upstream_bytes_ : downstream_budget_;
  const std::atomic<std::uint64_t>& moved = way == Way::kUp ? up_bytes_ : down_bytes_;
  // Given up only when nothing has gone that way for a long while: a loaded machine may
  // take minutes to start a daemon and push the transfer to `reached`, and a step taken
  // late is no reason to let the transfer run to its end unheld.
  constexpr auto kStuck = std::chrono::seconds(180);
  std::uint64_t seen = moved.load();
  auto deadline = std::chrono::steady_clock::now() + kStuck;
  budget = static_cast<std::int64_t>(step);
  wake();
  while (!reached()) {
    if (const std::uint64_t now_moved = moved.load(); now_moved != seen) {
      seen = now_moved;
      deadline = std::chrono::steady_clock::now() + kStuck;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      budget = -1;
      wake();
      return false;
    }
    // Only the relay thread spends the budget: once it is used up, the next step.
    std::int64_t used_up = 0;
    if (budget.compare_exchange_strong(used_up, static_cast<std::int64_t>(step))) wake();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  budget = 0;
  return true;
}

void Relay::hold_upstream_after(int reads) {
  upstream_budget_ = reads;
  wake();
}

void Relay::hold_downstream_after(std::uint64_t bytes) {
  downstream_budget_ = static_cast<std::int64_t>(bytes);
  wake();
}

void Relay::cut() {
  cut_ = true;
  wake();
  // A connection accepted once this returns must not be cut with the earlier ones:
  // wait until the relay thread has done the cut.
  for (int i = 0; i < 60000 && cut_; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

void Relay::cut_at_next_request() {
  cut_at_request_ = true;
  wake();
  // Only once the relay thread has marked the current connections does nothing
  // their clients send get through.
  for (int i = 0; i < 60000 && cut_at_request_; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

void Relay::stall_current() {
  stall_current_ = true;
  wake();
  for (int i = 0; i < 60000 && stall_current_; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

void Relay::stall_newest() {
  stall_newest_ = true;
  wake();
  for (int i = 0; i < 60000 && stall_newest_; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

void Relay::run() {
  while (!stop_) {
    if (cut_.exchange(false)) {
      for (auto& p : pairs_) {
        ::close(p.a);
        ::close(p.b);
      }
      pairs_.clear();
    }
    if (cut_at_request_) {
      for (auto& p : pairs_) p.cut_at_request = true;
      cut_at_request_ = false;
    }
    if (stall_current_) {
      for (auto& p : pairs_) p.stalled = true;
      stall_current_ = false;
    }
    if (stall_newest_) {
      if (!pairs_.empty()) pairs_.back().stalled = true;
      stall_newest_ = false;
    }
    std::vector<pollfd> fds{{listen_fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    bool paused = paused_;
    pause_seen_ = paused;
    if (!paused) {
      // Once something is held back, the clients are no longer watched (their
      // data would wake the poll forever); a negative descriptor is skipped.
      bool held = (upstream_budget_ == 0 && holding_) || upstream_bytes_ == 0;
      for (auto& p : pairs_) {
        fds.push_back({held || p.stalled ? -1 : p.a, POLLIN, 0});
        fds.push_back({p.stalled || downstream_budget_ == 0 ? -1 : p.b, POLLIN, 0});
      }
    }
    if (::poll(fds.data(), fds.size(), -1) < 0) continue;
    char buf[64];
    while (::read(wake_[0], buf, sizeof buf) > 0) {
    }
    // A pause that came while polling holds back what arrived meanwhile too.
    if (!paused && paused_) continue;
    if (!paused) {
      std::vector<Pair> kept;
      for (size_t i = 0; i < pairs_.size(); ++i) {
        const pollfd& fa = fds[2 + 2 * i];
        const pollfd& fb = fds[3 + 2 * i];
        bool alive = true;
        if (fa.revents && pairs_[i].cut_at_request) {
          alive = false;
        } else if (fa.revents && upstream_budget_ == 0) {
          holding_ = true;
        } else if (const std::int64_t bytes = upstream_bytes_; fa.revents && bytes != 0) {
          const std::uint64_t before = up_bytes_;
          alive = pump(pairs_[i].a, pairs_[i].b, &up_bytes_,
                       bytes < 0 ? UINT64_MAX : static_cast<std::uint64_t>(bytes));
          spend(upstream_bytes_, up_bytes_ - before);
          if (upstream_budget_ > 0) --upstream_budget_;
        }
        const std::int64_t budget = downstream_budget_;
        if (alive && fb.revents && budget != 0) {
          const std::uint64_t before = down_bytes_;
          alive = pump(pairs_[i].b, pairs_[i].a, &down_bytes_,
                       budget < 0 ? UINT64_MAX : static_cast<std::uint64_t>(budget));
          spend(downstream_budget_, down_bytes_ - before);
        }
        if (alive) {
          kept.push_back(pairs_[i]);
        } else {
          ::close(pairs_[i].a);
          ::close(pairs_[i].b);
        }
      }
      pairs_ = std::move(kept);
    }
    if (fds[0].revents & POLLIN) {
      int c = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c >= 0) {
        int t = connect_to(target_address_, target_port_);
        if (t < 0) {
          ::close(c);
        } else {
          std::string greeting;
          {
            std::lock_guard lock(greeting_mutex_);
            greeting = greeting_;
          }
          // Before the pair is polled: nothing of the target's can overtake it.
          for (std::size_t off = 0; off < greeting.size();) {
            const ssize_t n = ::send(c, greeting.data() + off, greeting.size() - off, MSG_NOSIGNAL);
            if (n <= 0) break;
            off += static_cast<std::size_t>(n);
          }
          ++accepted_;
          pairs_.push_back({c, t, false});
        }
      }
    }
  }
}

void Relay::greet_with(std::string text) {
  std::lock_guard lock(greeting_mutex_);
  greeting_ = std::move(text);
}

}  // namespace vorn::test
