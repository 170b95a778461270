// Remote files through the engine's arms against OpenSSH's own tools on one loopback
// sshd, in one run with the sides interleaved round by round (see rounds.hpp):
//   write: file_write of 1 MiB and of 64 MiB (the largest accepted) against
//          `ssh host 'cat > f'` and `sftp put`;
//   read:  file_read of a whole 1 MiB file and of a 100 MiB file (hashed on the host,
//          8 MiB of lines returned) against `ssh host cat f` and `sftp get`;
//   list:  file_ls of a folder of 10,000 entries against sftp's `ls -l`.
// Every ssh and sftp run logs in anew, as a user of those tools would; the engine
// keeps its pooled connection. Usage: files_bench [rounds] [reads|cli]; "reads" times
// only warm file_read of 4 KiB and of 1 MiB (and `ssh cat` of 1 MiB), many rounds
// quickly, for a before/after of the read path; "cli" times the whole `vorn file read`
// process of a 4 KiB file with a warm daemon against `ssh -S` running cat on a
// ControlMaster to the same host, both through their command lines (with
// VORN_BENCH_BASELINE=<another vorn> that program's in the same rounds, its own home
// and daemon). Nothing is asserted.

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/base64.hpp"
#include "engine/exec/exec_wrappers.hpp"
#include "engine/files/files.hpp"
#include "env/engine_env.hpp"
#include "env/files_env.hpp"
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

std::vector<std::string> common_options(const test::TestSshd& sshd) {
  return {"-F", "/dev/null", "-i", test::TestSshd::client_key().string(), "-o", "BatchMode=yes",
          "-o", "StrictHostKeyChecking=no", "-o", "UserKnownHostsFile=/dev/null", "-o",
          "LogLevel=ERROR"};
}

std::string target(const test::TestSshd& sshd) {
  return test::TestSshd::login_user() + "@" + sshd.address();
}

// `ssh host 'command'` with stdin from a local file (or /dev/null): ms.
double time_ssh(const test::TestSshd& sshd, const std::string& command, const std::string& in) {
  std::vector<std::string> argv = {"ssh"};
  for (auto& o : common_options(sshd)) argv.push_back(o);
  argv.insert(argv.end(), {"-p", std::to_string(sshd.port()), target(sshd), command});
  std::string line;
  for (const auto& a : argv) line += "'" + a + "' ";
  line += "< " + (in.empty() ? std::string("/dev/null") : in) + " > /dev/null";
  const auto t = Clock::now();
  if (std::system(line.c_str()) != 0) fail("ssh failed: " + command);
  return ms_since(t);
}

// `sftp -b batch host`: ms.
double time_sftp(const test::TestSshd& sshd, const std::string& batch_file) {
  std::vector<std::string> argv = {"sftp", "-q", "-b", batch_file, "-P",
                                   std::to_string(sshd.port())};
  for (auto& o : common_options(sshd)) argv.push_back(o);
  argv.push_back(target(sshd));
  std::string line;
  for (const auto& a : argv) line += "'" + a + "' ";
  line += "< /dev/null > /dev/null";
  const auto t = Clock::now();
  if (std::system(line.c_str()) != 0) fail("sftp failed: " + batch_file);
  return ms_since(t);
}

void write_local(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary);
  out << bytes;
  if (!out) fail("cannot write " + path);
}

// Lines of text, as the files people read and write are.
std::string text_of(std::size_t size) {
  std::string s;
  s.reserve(size + 100);
  for (std::size_t i = 0; s.size() < size; ++i) {
    s += fmt::format("{:08} key_{} = value of line {} with some words in it\n", i, i % 1000, i);
  }
  s.resize(size);
  s.back() = '\n';
  return s;
}

// `vorn file read` against `ssh -S ... cat` of the same small file, whole processes.
int run_cli(int rounds) {
  constexpr int kRunsPerRound = 10;
  auto sshd = bench::start_test_sshd();
  if (!sshd) return 1;
  test::TempDir dir;
  ::chmod(dir.path().c_str(), 0755);
  const std::string user = test::TestSshd::login_user();
  test::UserDir files(user);
  files.put("read-4k", text_of(4096));
  bench::write_ssh_config(dir / "ssh_config", "web1", *sshd);
  const bench::SshMaster master(*sshd, (dir / "cm").string());
  if (!master.up()) fail("ControlMaster did not start");
  auto vorn_base = [&](const std::string& exe, const std::string& home) {
    return "VORN_SSH_CONFIG=" + bench::q((dir / "ssh_config").string()) + " " + bench::q(exe) +
           " --home " + bench::q((dir / home).string()) + " ";
  };
  auto vorn_of = [&](const std::string& exe, const std::string& home) {
    return vorn_base(exe, home) + "file read web1 " + bench::q(files / "read-4k") + " >/dev/null";
  };
  const std::string vorn = vorn_of(VORN_EXE, "home");
  // Where a read's time goes: the same file through exec (no frame, no read script),
  // and what vorn sends for the read run by ssh itself (the host's side alone).
  const std::string exec_cat = vorn_base(VORN_EXE, "home") + "exec web1 -- cat " +
                               bench::q(files / "read-4k") + " >/dev/null";
  auto framed = frame_script(read_script(files / "read-4k", 1, 2000), "", {}, true, "t0ken");
  if (!framed.ok()) fail("frame: " + framed.error().message);
  const std::string ssh_framed =
      master.command(bench::q(wrap_remote_command(framed->command, false, "t0ken", true))) +
      " >/dev/null 2>&1";
  const std::string ssh = master.command("cat " + bench::q(files / "read-4k")) + " >/dev/null";
  const char* baseline_exe = std::getenv("VORN_BENCH_BASELINE");
  const std::string baseline =
      baseline_exe && *baseline_exe ? vorn_of(baseline_exe, "baseline") : std::string();
  for (int i = 0; i < 5; ++i) {  // the daemons start and connect, the master is warm
    if (bench::run_shell(vorn) != 0) fail("vorn file read failed: " + vorn);
    bench::run_shell(ssh);
    if (!baseline.empty()) bench::run_shell(baseline);
  }
  std::printf("files_bench cli: %d interleaved rounds of %d runs each side\n", rounds,
              kRunsPerRound);
  bench::Rounds r;
  const auto v = r.add("vorn file read 4 KiB (warm daemon)",
                       [&] { return bench::ms_per_shell_run(vorn, kRunsPerRound); });
  const auto c =
      r.add("ssh -S cat 4 KiB", [&] { return bench::ms_per_shell_run(ssh, kRunsPerRound); });
  const auto e = r.add("vorn exec web1 cat 4 KiB",
                       [&] { return bench::ms_per_shell_run(exec_cat, kRunsPerRound); });
  const auto f = r.add("ssh -S what vorn sends for the read",
                       [&] { return bench::ms_per_shell_run(ssh_framed, kRunsPerRound); });
  std::optional<std::size_t> b;
  if (!baseline.empty()) {
    b = r.add("baseline vorn file read 4 KiB",
              [&] { return bench::ms_per_shell_run(baseline, kRunsPerRound); });
  }
  r.run(rounds, 1);
  r.print_sides("ms");
  r.print_ratio("vorn file read / ssh -S cat", v, c);
  r.print_ratio("vorn exec cat / ssh -S cat", e, c);
  r.print_difference("frame and read script: file read - exec cat", v, e, "ms");
  r.print_difference("the host's side: ssh -S vorn's read - ssh -S cat", f, c, "ms");
  r.print_difference("vorn's side: file read - ssh -S vorn's read", v, f, "ms");
  if (b) {
    r.print_ratio("baseline vorn file read / ssh -S cat", *b, c);
    r.print_ratio("vorn file read / baseline", v, *b);
  }
  const auto stop = [&](const std::string& exe, const char* home) {
    bench::run_shell(bench::q(exe) + " --home " + bench::q((dir / home).string()) +
                     " daemon stop --force >/dev/null 2>&1");
  };
  stop(VORN_EXE, "home");
  if (!baseline.empty()) stop(baseline_exe, "baseline");
  return 0;
}

int run(int rounds, bool reads_only) {
  test::SshdOptions o;
  o.log_level = "ERROR";
  std::string why;
  auto sshd = test::TestSshd::start(o, &why);
  if (!sshd) fail("test sshd did not start: " + why);
  EngineEnv env;
  env.save_hosts({test::host_of("web1", *sshd)});
  const std::string user = test::TestSshd::login_user();
  test::UserDir dir(user);
  test::TempDir local;
  const std::string l = local.path().string();
  ::chmod(l.c_str(), 0755);

  const std::size_t mib = 1 << 20;
  const std::string small = text_of(mib), big = reads_only ? "" : text_of(64 * mib);
  const std::string small_b64 = base64_encode(small), big_b64 = base64_encode(big);
  write_local(l + "/small", small);
  write_local(l + "/big", big);
  dir.put("read-small", small);
  dir.put("read-4k", text_of(4096));
  if (!reads_only) dir.put("read-huge", text_of(100 * mib));
  std::string made = "mkdir -p " + (dir / "many") + " && cd " + (dir / "many") +
                     " && seq -f 'entry-%05g' 1 10000 | xargs touch && chown -R " + user + " .";
  if (!reads_only && std::system(made.c_str()) != 0) {
    fail("cannot make the folder of 10,000 entries");
  }
  write_local(l + "/put-small", "put " + l + "/small " + (dir / "sftp-small") + "\n");
  write_local(l + "/put-big", "put " + l + "/big " + (dir / "sftp-big") + "\n");
  write_local(l + "/get-small", "get " + (dir / "read-small") + " /dev/null\n");
  write_local(l + "/get-huge", "get " + (dir / "read-huge") + " /dev/null\n");
  write_local(l + "/ls", "ls -l " + (dir / "many") + "\n");

  auto file_write = [&](const std::string& name, const std::string& b64) {
    req::FileWrite w;
    w.host = "web1";
    w.path = dir / name;
    w.content_b64 = b64;
    const auto t = Clock::now();
    Answer a = env.call(Request{w});
    if (!a.ok()) fail("file_write: " + a.error().message);
    return ms_since(t);
  };
  auto file_read = [&](const std::string& name) {
    req::FileRead r;
    r.host = "web1";
    r.path = dir / name;
    const auto t = Clock::now();
    Answer a = env.call(Request{r});
    if (!a.ok()) fail("file_read: " + a.error().message);
    return ms_since(t);
  };
  auto file_ls = [&] {
    req::FileLs ls;
    ls.host = "web1";
    ls.path = dir / "many";
    const auto t = Clock::now();
    Answer a = env.call(Request{ls});
    if (!a.ok() || !a->is_array() || a->as_array().size() != 10000) fail("file_ls");
    return ms_since(t);
  };

  std::printf("files_bench: %d interleaved rounds against one loopback sshd\n", rounds);
  bench::Rounds r;
  if (reads_only) {
    r.add("file_read 4 KiB", [&] { return file_read("read-4k"); });
    const auto r1 = r.add("file_read 1 MiB", [&] { return file_read("read-small"); });
    const auto r1s = r.add("ssh cat f 1 MiB",
                           [&] { return time_ssh(*sshd, "cat " + (dir / "read-small"), ""); });
    r.run(rounds, 1);
    r.print_sides("ms");
    r.print_ratio("file_read / ssh cat, 1 MiB", r1, r1s);
    return 0;
  }
  const auto w1 = r.add("file_write 1 MiB", [&] { return file_write("vorn-small", small_b64); });
  const auto w1s = r.add("ssh 'cat > f' 1 MiB", [&] {
    return time_ssh(*sshd, "cat > " + (dir / "ssh-small"), l + "/small");
  });
  const auto w1p = r.add("sftp put 1 MiB", [&] { return time_sftp(*sshd, l + "/put-small"); });
  const auto w64 = r.add("file_write 64 MiB", [&] { return file_write("vorn-big", big_b64); });
  const auto w64s = r.add("ssh 'cat > f' 64 MiB", [&] {
    return time_ssh(*sshd, "cat > " + (dir / "ssh-big"), l + "/big");
  });
  const auto w64p = r.add("sftp put 64 MiB", [&] { return time_sftp(*sshd, l + "/put-big"); });
  const auto r1 = r.add("file_read 1 MiB", [&] { return file_read("read-small"); });
  const auto r1s =
      r.add("ssh cat f 1 MiB", [&] { return time_ssh(*sshd, "cat " + (dir / "read-small"), ""); });
  const auto r1p = r.add("sftp get 1 MiB", [&] { return time_sftp(*sshd, l + "/get-small"); });
  const auto r100 =
      r.add("file_read 100 MiB (8 MiB returned)", [&] { return file_read("read-huge"); });
  const auto r100s =
      r.add("ssh cat f 100 MiB", [&] { return time_ssh(*sshd, "cat " + (dir / "read-huge"), ""); });
  const auto r100p = r.add("sftp get 100 MiB", [&] { return time_sftp(*sshd, l + "/get-huge"); });
  const auto ls = r.add("file_ls 10,000 entries", file_ls);
  const auto lsp = r.add("sftp ls -l 10,000 entries", [&] { return time_sftp(*sshd, l + "/ls"); });
  r.run(rounds, 1);
  r.print_sides("ms");
  r.print_ratio("file_write / ssh cat, 1 MiB", w1, w1s);
  r.print_ratio("file_write / sftp put, 1 MiB", w1, w1p);
  r.print_ratio("file_write / ssh cat, 64 MiB", w64, w64s);
  r.print_ratio("file_write / sftp put, 64 MiB", w64, w64p);
  r.print_ratio("file_read / ssh cat, 1 MiB", r1, r1s);
  r.print_ratio("file_read / sftp get, 1 MiB", r1, r1p);
  r.print_ratio("file_read / ssh cat, 100 MiB", r100, r100s);
  r.print_ratio("file_read / sftp get, 100 MiB", r100, r100p);
  r.print_ratio("file_ls / sftp ls -l, 10,000", ls, lsp);
  return 0;
}

}  // namespace
}  // namespace vorn

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10;
  if (argc > 2 && std::string(argv[2]) == "cli") return vorn::run_cli(rounds);
  return vorn::run(rounds, argc > 2 && std::string(argv[2]) == "reads");
}
