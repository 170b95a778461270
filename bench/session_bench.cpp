// Interactive sessions, in one run with the sides interleaved round by round (see
// rounds.hpp):
//   run:        `session run true` in an open session through the engine's arms,
//               against a warm exec of `true` through the engine on the same pooled
//               connection and `ssh -S host true` on a ControlMaster (p50, p95, ratios);
//   processing: one MiB of shell output (plain lines, ANSI-heavy, lines carrying a
//               secret that is masked) through the session's output processing, in
//               4 KiB chunks as the channel delivers them, against libvterm alone fed
//               the same chunks (µs per MiB, ratio).
// Usage: session_bench [run rounds] [processing rounds] (0 run rounds: processing only).
// Nothing is asserted.

#include <vterm.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/ipc/record_codec.hpp"
#include "env/engine_env.hpp"
#include "engine/session/session_output.hpp"
#include "harness/process_run.hpp"
#include "harness/test_sshd.hpp"
#include "programs.hpp"
#include "rounds.hpp"

namespace vorn {
namespace {

using bench::Clock;
using bench::fail;
using bench::ms_since;
using test::Answer;
using test::EngineEnv;

constexpr std::size_t kMiB = 1 << 20;
constexpr std::size_t kChunk = 4096;
constexpr const char* kSecret = "hunter2-very-secret-value";

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const auto i = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

std::vector<std::string> ssh_base(const test::TestSshd& sshd, const std::string& control) {
  return {"ssh", "-F", "/dev/null", "-i", test::TestSshd::client_key().string(), "-o",
          "BatchMode=yes", "-o", "StrictHostKeyChecking=no", "-o", "UserKnownHostsFile=/dev/null",
          "-o", "LogLevel=ERROR", "-o", "ControlPath=" + control, "-p",
          std::to_string(sshd.port()), test::TestSshd::login_user() + "@" + sshd.address()};
}

Answer call(EngineEnv& env, Request::Params p) {
  Request r;
  r.params = std::move(p);
  return env.call(std::move(r));
}

// One MiB of each kind of output, as a shell and its programs write it.
std::string plain_output() {
  std::string s;
  for (int i = 0; s.size() < kMiB; ++i) {
    s += fmt::format("{:06} build step: compiling src/module_{}.cpp with -O2 -g\r\n", i, i % 97);
  }
  s.resize(kMiB);
  return s;
}

std::string ansi_output() {
  std::string s;
  for (int i = 0; s.size() < kMiB; ++i) {
    s += fmt::format(
        "\x1b[{};1H\x1b[2K\x1b[1;3{}m{:>5}\x1b[0m \x1b[7m{:<20}\x1b[27m \x1b[38;5;{}m{:5.1f}%\x1b[0m"
        "\x1b[K\r\n",
        i % 24 + 1, i % 8, i, "process", i % 256, (i % 1000) / 10.0);
  }
  s.resize(kMiB);
  return s;
}

std::string secret_output() {
  std::string s;
  for (int i = 0; s.size() < kMiB; ++i) {
    s += fmt::format("{:06} connecting with token {} to db{}\r\n", i, kSecret, i % 9);
  }
  s.resize(kMiB);
  return s;
}

// Our processing of the bytes as the session's reader does it: decode, screen and its
// fingerprint, buffer, markers, masking.
double process_us(const std::string& bytes, bool with_secret) {
  const auto t0 = SessionClock::now();
  SessionCore core(24, 80, std::nullopt, t0);
  if (with_secret) core.set_secrets({kSecret});
  const auto t = Clock::now();
  for (std::size_t at = 0; at < bytes.size(); at += kChunk) {
    (void)process_output(core, std::string_view(bytes).substr(at, kChunk), SessionClock::now());
  }
  const double us = ms_since(t) * 1000;
  if (with_secret && core.output.find(kSecret) != std::string::npos) fail("secret not masked");
  return us;
}

// libvterm alone: a 24 x 80 screen fed the same chunks.
double vterm_us(const std::string& bytes) {
  VTerm* vt = vterm_new(24, 80);
  vterm_set_utf8(vt, 1);
  VTermScreen* screen = vterm_obtain_screen(vt);
  vterm_screen_reset(screen, 1);
  const auto t = Clock::now();
  for (std::size_t at = 0; at < bytes.size(); at += kChunk) {
    const std::size_t n = std::min(kChunk, bytes.size() - at);
    vterm_input_write(vt, bytes.data() + at, n);
  }
  const double us = ms_since(t) * 1000;
  vterm_free(vt);
  return us;
}

void bench_run(const test::TestSshd& sshd, int rounds) {
  EngineEnv env;
  env.save_hosts({test::host_of("web1", sshd)});
  OpenParams open;
  open.host = "web1";
  Answer opened = call(env, open);
  if (!opened.ok()) fail("session open: " + opened.error().message);
  const std::string id = opened->find("id")->as_string();
  const std::string control = env.home().root + "/cm";
  std::vector<std::string> master = ssh_base(sshd, control);
  master.insert(master.begin() + 1, {"-M", "-f", "-N", "-o", "ControlPersist=yes"});
  if (test::run_program(master).exit_code != 0) fail("ControlMaster did not start");
  std::vector<std::string> via_master = ssh_base(sshd, control);
  via_master.push_back("true");

  std::printf("session run of true, %d interleaved rounds:\n", rounds);
  bench::Rounds r;
  const auto run = r.add("session run true (open session)", [&] {
    const auto t = Clock::now();
    Answer a = call(env, req::SessionRun{id, "true", 20'000, std::nullopt});
    const double ms = ms_since(t);
    if (!a.ok()) fail("session run: " + a.error().message);
    auto o = from_value<Observation>(std::move(*a));
    if (!o.ok() || o->exit_code != 0 || !o->completion_verified) fail("session run failed");
    return ms;
  });
  const auto exec = r.add("exec true through the engine (warm)", [&] {
    const auto t = Clock::now();
    Answer a = env.call(Request{test::exec_on("web1", "true")});
    if (!a.ok()) fail("exec: " + a.error().message);
    return ms_since(t);
  });
  const auto ssh = r.add("ssh -S host true (ControlMaster)", [&] {
    const auto t = Clock::now();
    if (test::run_program(via_master).exit_code != 0) fail("ssh -S failed");
    return ms_since(t);
  });
  r.run(rounds, 3);
  r.print_sides("ms");
  for (auto [name, side] : {std::pair{"session run", run}, {"engine exec", exec}, {"ssh -S", ssh}}) {
    std::printf("  %-44s p50 %8.3f ms  p95 %8.3f ms\n", name, percentile(r.values(side), 0.5),
                percentile(r.values(side), 0.95));
  }
  r.print_ratio("session run / engine exec", run, exec);
  r.print_ratio("session run / ssh -S", run, ssh);

  (void)call(env, req::SessionClose{id});
  std::vector<std::string> stop = ssh_base(sshd, control);
  stop.insert(stop.begin() + 1, {"-O", "exit"});
  (void)test::run_program(stop);
  (void)call(env, req::Shutdown{});
}

void bench_processing(int rounds) {
  const std::string plain = plain_output();
  const std::string ansi = ansi_output();
  const std::string secret = secret_output();
  std::printf("output processing of 1 MiB in %zu-byte chunks, %d interleaved rounds:\n", kChunk,
              rounds);
  bench::Rounds r;
  const auto p = r.add("plain: session processing", [&] { return process_us(plain, false); });
  const auto pv = r.add("plain: libvterm alone", [&] { return vterm_us(plain); });
  const auto a = r.add("ansi-heavy: session processing", [&] { return process_us(ansi, false); });
  const auto av = r.add("ansi-heavy: libvterm alone", [&] { return vterm_us(ansi); });
  const auto s = r.add("secret masked: session processing", [&] { return process_us(secret, true); });
  const auto sv = r.add("secret masked: libvterm alone", [&] { return vterm_us(secret); });
  r.run(rounds, 2);
  r.print_sides("us/MiB");
  r.print_ratio("plain: processing / libvterm", p, pv);
  r.print_ratio("ansi-heavy: processing / libvterm", a, av);
  r.print_ratio("secret masked: processing / libvterm", s, sv);
}

}  // namespace
}  // namespace vorn

int main(int argc, char** argv) {
  using namespace vorn;
  const int run_rounds = argc > 1 ? std::max(0, std::atoi(argv[1])) : 100;
  const int processing_rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 20;
  if (run_rounds > 0) {
    test::SshdOptions o;
    o.log_level = "ERROR";
    std::string why;
    auto sshd = test::TestSshd::start(o, &why);
    if (!sshd) fail("test sshd did not start: " + why);
    bench_run(*sshd, run_rounds);
  }
  bench_processing(processing_rounds);
  return 0;
}
