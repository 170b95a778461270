// Copies through the engine against OpenSSH's own tools, one loopback sshd offering only
// aes128-gcm@openssh.com, every folder in RAM (/dev/shm), interleaved rounds (rounds.hpp):
//   big    1 GiB up and down: vorn against scp and sftp (MB/s), vorn paying its connect;
//   tree   10,000 files of 1-8 KiB in three levels of ten folders, up: the first copy and
//          a rerun that finds nothing changed, vorn (its own connect, and warm) against
//          rsync -a -e ssh;
//   extra  1 GiB resumed from half against a whole copy, with and without verify, and a
//          copy on the host itself against ssh's cp -p and sha256sum.
// Usage: copy_bench [big|tree|extra] [rounds] [MiB]. Run as root. Nothing is asserted.
// VORN_BENCH_BASELINE=/path/to/another/copy_bench adds to `big`, `tree` and `extra` (the
// resume) a before/after of the engine: that program and this one each copy in a process
// of their own ("copy_bench once up|down ADDRESS PORT KEY SRC DST", which connects and
// copies once), in the same interleaved rounds.

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "engine/copy/transfer.hpp"
#include "env/exec_env.hpp"
#include "harness/process_run.hpp"
#include "io_runner.hpp"
#include "rounds.hpp"

namespace vorn::test {
namespace {

namespace fs = std::filesystem;
using bench::Clock;
using bench::ms_since;

// Goes into the server's Ciphers line and into the -c option of the OpenSSH tools, so the two must
// stay the same name: with only one of them changed, ssh, scp and sftp would find no common cipher
// and the run would end in die().
constexpr const char* kCipher = "aes128-gcm@openssh.com";
// Not an address but a key: it names the connection in the CopyHostTable and marks an Endpoint as
// lying on the host, so both places have to use this constant.
constexpr const char* kHost = "bench";

// The RAM folder of this run: a failed run must not leave hundreds of MiB in /dev/shm.
std::string g_scratch;

// Ends the whole run on the first failure. std::exit does not unwind the stack, so main's Cleanup
// object would not run, which is why the scratch folder is removed here by hand. In "once" mode
// g_scratch is empty and nothing is removed: the folder belongs to the parent process, which then
// sees the non-zero exit status in tool() and removes it itself.
[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  if (!g_scratch.empty()) {
    std::error_code ec;
    fs::remove_all(g_scratch, ec);
  }
  std::exit(1);
}

// Fills the file block by block, each block being 1 << 20 words of 8 bytes, or 8 MiB: 1 GiB takes
// 128 of them. A size that is no multiple of 8 MiB is met by writing only part of the last block.
// The fixed seed gives the same bytes on every run, and pseudo-random bytes leave nothing for
// compression to gain.
void write_random(const std::string& path, std::uint64_t bytes, unsigned seed) {
  std::mt19937_64 gen(seed);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  std::vector<std::uint64_t> block(1 << 20);
  for (std::uint64_t left = bytes; left > 0;) {
    for (auto& w : block) w = gen();
    const std::uint64_t n = std::min<std::uint64_t>(left, block.size() * 8);
    out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(n));
    left -= n;
  }
}

// Changes the owner of a path and, for a folder, of everything below it. Links are changed
// themselves and not followed: lchown acts on the link, and symlink_status keeps a link to a
// folder from being entered. The benchmark creates files as root, but the copies log in as another
// user, who must be able to write there.
void give_to(const std::string& path, uid_t uid, gid_t gid) {
  (void)::lchown(path.c_str(), uid, gid);
  if (!fs::is_directory(fs::symlink_status(path))) return;
  for (const auto& e : fs::recursive_directory_iterator(path))
    (void)::lchown(e.path().c_str(), uid, gid);
}

// Errors are dropped, so a path that does not exist is fine; bench_tree relies on this for the
// baseline's folders, which are there only when a baseline ran.
void remove_all(const std::string& path) {
  std::error_code ec;
  fs::remove_all(path, ec);
}

// What the sides of every benchmark share. It holds references to the runner, the environment and
// the test server, so main must keep those alive longer than this object.
struct Bench {
  bench::IoRunner& io;
  ExecEnv& env;
  const TestSshd& sshd;
  std::string local;   // this machine's side
  std::string remote;  // the host's side, owned by the login user
  uid_t uid = 0;
  gid_t gid = 0;
  // Null until main has connected; a call of vorn() with use_warm needs it set. All warm sides
  // share this one connection.
  PooledConn warm;

  // Options that ssh, scp and sftp all accept. The port is missing on purpose, since ssh spells it
  // -p and the other two -P, and each caller adds its own. The empty config file keeps the
  // settings of the machine's user out of the figures.
  std::vector<std::string> ssh_options() const {
    return {"-F", "/dev/null",
            "-i", TestSshd::client_key().string(),
            "-o", "BatchMode=yes",
            "-o", "StrictHostKeyChecking=no",
            "-o", "UserKnownHostsFile=/dev/null",
            "-o", "LogLevel=ERROR",
            "-c", kCipher};
  }
  std::string target() const { return TestSshd::login_user() + "@" + sshd.address(); }

  // Times a whole process from start to exit, so an OpenSSH tool's connect and login are included.
  // The clock is read before the exit code is checked, and a non-zero code ends the run, so a
  // failed copy cannot enter the figures as a fast one.
  double tool(std::vector<std::string> argv) const {
    const auto t = Clock::now();
    ProgramRun r = run_program(argv);
    const double ms = ms_since(t);
    if (r.exit_code != 0) die(argv[0] + " failed: " + r.err);
    return ms;
  }
  double scp(const std::string& from, const std::string& to) const {
    std::vector<std::string> argv = {"scp"};
    for (auto& o : ssh_options()) argv.push_back(o);
    argv.insert(argv.end(), {"-P", std::to_string(sshd.port()), from, to});
    return tool(argv);
  }
  double sftp(const std::string& batch_line) const {
    const std::string batch = local + "/sftp.batch";
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // batch file before sftp reads it. This happens outside the time tool() measures. With -b,
    // sftp stops at a failed transfer and exits with an error, which tool() catches.
    std::ofstream(batch) << batch_line << "\n";
    std::vector<std::string> argv = {"sftp"};
    for (auto& o : ssh_options()) argv.push_back(o);
    argv.insert(argv.end(), {"-P", std::to_string(sshd.port()), "-b", batch, target()});
    return tool(argv);
  }
  double ssh(const std::string& command) const {
    std::vector<std::string> argv = {"ssh"};
    for (auto& o : ssh_options()) argv.push_back(o);
    argv.insert(argv.end(), {"-p", std::to_string(sshd.port()), target(), command});
    return tool(argv);
  }
  double rsync(const std::string& from, const std::string& to) const {
    // rsync splits the -e string at spaces into a command line, so no option, the key's path
    // included, may contain one.
    std::string e = "ssh";
    for (auto& o : ssh_options()) e += " " + o;
    e += " -p " + std::to_string(sshd.port());
    return tool({"rsync", "-a", "-e", e, from, target() + ":" + to});
  }

  // One copy through the engine: a new connection (paid for, as the tools pay theirs)
  // unless `warm`.
  double vorn(std::vector<Endpoint> srcs, Endpoint dst, CopyOptions opts = {},
              bool use_warm = false) {
    // The clock starts before the connect, so a cold copy pays for connection and login as scp and
    // rsync do. With use_warm the connect is skipped and only the copy is timed.
    const auto t = Clock::now();
    PooledConn conn = warm;
    if (!use_warm) {
      auto c = io.run(env.connect(sshd, TestSshd::login_user()));
      if (!c.ok()) die("connect: " + c.error().message);
      conn = *c;
    }
    CopyHostTable hosts;
    // The name must equal the one there() puts into its endpoints, as that is how an endpoint is
    // tied to this connection.
    hosts.emplace(kHost, CopyHost{conn, false, std::nullopt});
    auto r =
        io.run(run_copy(std::nullopt, hosts, std::move(srcs), std::move(dst), std::move(opts)));
    // Read before conn and hosts go out of scope, so releasing them is not part of the figure.
    const double ms = ms_since(t);
    if (!r.ok()) die("copy: " + r.error().message);
    return ms;
  }
  Endpoint here(const std::string& p) const { return Endpoint{std::nullopt, p}; }
  Endpoint there(const std::string& p) const { return Endpoint{std::string(kHost), p}; }
};

// One copy in a process of its own: the program `exe` in its "once" mode.
double vorn_process(const Bench& b, const std::string& exe, const std::string& way,
                    const std::string& from, const std::string& to) {
  // The order of these arguments is the protocol between two programs: main's "once" branch reads
  // them by position, and a baseline built from another tree must read them the same way. The time
  // includes process start and connect.
  return b.tool({exe, "once", way, b.sshd.address(), std::to_string(b.sshd.port()),
                 b.sshd.key().string(), from, to});
}

void bench_big(Bench& b, int rounds, std::uint64_t mib) {
  // Converts MiB to decimal megabytes for the rates: 1024 MiB is 1073.7 MB, so a copy that takes
  // 2000 ms counts as 536.9 MB/s. Since the sides return rates and not times, a ratio above 1 here
  // means the first side is faster.
  const double mb = static_cast<double>(mib) * 1024 * 1024 / 1e6;
  const std::string src = b.local + "/big";
  const std::string rsrc = b.remote + "/big.src";
  auto rate = [mb](double ms) { return mb / (ms / 1000); };
  std::printf("\n%llu MiB up and down (MB/s; each side pays its connect)\n",
              static_cast<unsigned long long>(mib));
  bench::Rounds r;
  // The pattern of every side below: copy, take the time, then delete the result. The deletion is
  // not timed, makes the next round copy to a path that does not exist, and frees the memory: in
  // /dev/shm the two sources and one copy already take 3 GiB at the default size.
  const auto vu = r.add("vorn upload", [&] {
    const double ms = b.vorn({b.here(src)}, b.there(b.remote + "/up.vorn"));
    remove_all(b.remote + "/up.vorn");
    return rate(ms);
  });
  const auto su = r.add("scp upload", [&] {
    const double ms = b.scp(src, b.target() + ":" + b.remote + "/up.scp");
    remove_all(b.remote + "/up.scp");
    return rate(ms);
  });
  const auto fu = r.add("sftp upload", [&] {
    const double ms = b.sftp("put " + src + " " + b.remote + "/up.sftp");
    remove_all(b.remote + "/up.sftp");
    return rate(ms);
  });
  const auto vd = r.add("vorn download", [&] {
    const double ms = b.vorn({b.there(rsrc)}, b.here(b.local + "/down.vorn"));
    remove_all(b.local + "/down.vorn");
    return rate(ms);
  });
  const auto sd = r.add("scp download", [&] {
    const double ms = b.scp(b.target() + ":" + rsrc, b.local + "/down.scp");
    remove_all(b.local + "/down.scp");
    return rate(ms);
  });
  const auto fd = r.add("sftp download", [&] {
    const double ms = b.sftp("get " + rsrc + " " + b.local + "/down.sftp");
    remove_all(b.local + "/down.sftp");
    return rate(ms);
  });
  const char* baseline = std::getenv("VORN_BENCH_BASELINE");
  // Side numbers, filled in only with a baseline; the same test guards the ratios that use them.
  std::size_t pu = 0, bu = 0, pd = 0, bd = 0;
  if (baseline != nullptr) {
    // The absolute path of the running program, so that this build is measured through a child
    // process just as the baseline is, and process start weighs on both.
    const std::string self = fs::read_symlink("/proc/self/exe").string();
    auto up = [&](const std::string& exe, const std::string& name) {
      // exe is captured by value because the parameter may refer to a temporary made from the
      // baseline's char pointer, gone long before r.run calls this function. What is captured by
      // reference belongs to bench_big and outlives the run.
      return r.add(name, [&, exe, name] {
        const double ms = vorn_process(b, exe, "up", src, b.remote + "/up.proc");
        remove_all(b.remote + "/up.proc");
        return rate(ms);
      });
    };
    auto down = [&](const std::string& exe, const std::string& name) {
      return r.add(name, [&, exe, name] {
        const double ms = vorn_process(b, exe, "down", rsrc, b.local + "/down.proc");
        remove_all(b.local + "/down.proc");
        return rate(ms);
      });
    };
    pu = up(self, "vorn upload, own process (this build)");
    bu = up(baseline, "vorn upload, own process (baseline)");
    pd = down(self, "vorn download, own process (this build)");
    bd = down(baseline, "vorn download, own process (baseline)");
  }
  r.run(rounds, 1);
  r.print_sides("MB/s");
  r.print_ratio("vorn / scp upload (rate)", vu, su);
  r.print_ratio("vorn / sftp upload (rate)", vu, fu);
  r.print_ratio("vorn / scp download (rate)", vd, sd);
  r.print_ratio("vorn / sftp download (rate)", vd, fd);
  if (baseline != nullptr) {
    r.print_ratio("this build / baseline upload (rate)", pu, bu);
    r.print_ratio("this build / baseline download (rate)", pd, bd);
    r.print_ratio("this build, own process / scp upload", pu, su);
    r.print_ratio("baseline, own process / scp upload", bu, su);
    r.print_ratio("this build, own process / scp download", pd, sd);
    r.print_ratio("baseline, own process / scp download", bd, sd);
  }
}

// The "once" mode: one copy up (local SRC to the host's DST) or down, as the login
// user with KEY, on a connection of its own; exit status 0 when it succeeded.
int copy_once(const std::string& way, const std::string& address, std::uint16_t port,
              const std::string& key, const std::string& from, const std::string& to) {
  // Nothing is shared with the parent but the running test server, reached by the address, port
  // and key given as arguments. Failures go through die(), so the parent sees them as exit status
  // 1.
  ExecEnv env;
  bench::IoRunner io(4);
  auto conn = io.run(env.connect(address, port, TestSshd::login_user(), key));
  if (!conn.ok()) die("connect: " + conn.error().message);
  CopyHostTable hosts;
  hosts.emplace(kHost, CopyHost{*conn, false, std::nullopt});
  // Any word other than "up" is taken as a download.
  const bool up = way == "up";
  // Exactly one of the two endpoints carries the host's name: for "up" the source is local and the
  // destination on the host, for a download the reverse.
  Endpoint src{up ? std::nullopt : std::optional<std::string>(kHost), from};
  Endpoint dst{up ? std::optional<std::string>(kHost) : std::nullopt, to};
  auto r = io.run(run_copy(std::nullopt, hosts, {src}, dst, CopyOptions{}));
  if (!r.ok()) die("copy: " + r.error().message);
  return 0;
}

// 10 × 10 × 10 folders, 10 files of 1-8 KiB in each of the deepest.
std::uint64_t make_tree(const std::string& root) {
  // The fixed seed makes the same names, sizes and contents each time, so runs can be compared.
  // Sizes average 4608 bytes, which makes about 46 MB for the 10,000 files.
  std::mt19937 gen(11);
  std::uniform_int_distribution<int> size(1024, 8192);
  std::uint64_t total = 0;
  for (int a = 0; a < 10; ++a) {
    for (int c = 0; c < 10; ++c) {
      for (int d = 0; d < 10; ++d) {
        const std::string dir =
            root + "/" + std::to_string(a) + "/" + std::to_string(c) + "/" + std::to_string(d);
        // Creates the missing parents too, which gives 1 + 10 + 100 + 1000 = 1,111 folders with
        // the root.
        fs::create_directories(dir);
        for (int f = 0; f < 10; ++f) {
          std::string content(static_cast<std::size_t>(size(gen)), '\0');
          for (auto& ch : content) ch = static_cast<char>(gen());
          std::ofstream(dir + "/f" + std::to_string(f), std::ios::binary) << content;
          total += content.size();
        }
      }
    }
  }
  return total;
}

// With VORN_BENCH_BASELINE: this program and the baseline each copy the tree up in a
// process of their own, into `to` below the host's folder (removed after each round
// when `fresh`, else left for the next round's rerun). The sides' numbers, or 0 and 0.
std::pair<std::size_t, std::size_t> tree_baseline(Bench& b, bench::Rounds& r,
                                                  const std::string& tree, const std::string& to,
                                                  bool fresh) {
  const char* baseline = std::getenv("VORN_BENCH_BASELINE");
  if (baseline == nullptr) return {0, 0};
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  auto side = [&](const std::string& exe, const std::string& name, const std::string& dst) {
    // A rerun needs a finished copy to compare with. This untimed first copy is made while the
    // side is being registered, before any round runs.
    if (!fresh) vorn_process(b, exe, "up", tree + "/.", b.remote + dst);
    // Only the Bench is captured by reference. The strings are copied because the parameters of
    // both enclosing functions are gone when the rounds call this.
    return r.add(name, [&b, exe, tree, dst, fresh] {
      const double ms = vorn_process(b, exe, "up", tree + "/.", b.remote + dst);
      if (fresh) remove_all(b.remote + dst);
      return ms;
    });
  };
  // A braced list is evaluated from left to right, so this build is registered ahead of the
  // baseline, and the pair comes back in the same order. The suffixes keep the two programs from
  // finding each other's files.
  return {side(self, "vorn, own process (this build)", to + ".self"),
          side(baseline, "vorn, own process (baseline)", to + ".base")};
}

void print_tree_baseline(bench::Rounds& r, std::size_t self, std::size_t base, std::size_t rs) {
  // Without a baseline the numbers passed in are the 0 and 0 of tree_baseline, which do not stand
  // for sides of their own, so no ratio may be printed from them. These ratios are of times: below
  // 1 means the first side is faster.
  if (std::getenv("VORN_BENCH_BASELINE") == nullptr) return;
  r.print_ratio("this build / baseline (time)", self, base);
  r.print_ratio("this build, own process / rsync (time)", self, rs);
  r.print_ratio("baseline, own process / rsync (time)", base, rs);
}

void bench_tree(Bench& b, int rounds) {
  const std::string tree = b.local + "/tree";
  const std::uint64_t total = make_tree(tree);
  std::printf("\n10,000 files in 1,111 folders (%.1f MB) up (ms)\n",
              static_cast<double>(total) / 1e6);
  {
    std::printf("first copy:\n");
    bench::Rounds r;
    const auto cold = r.add("vorn, its own connect", [&] {
      // The "/." here and the trailing slash for rsync below serve the same end: the contents of
      // the tree go into the destination, without an extra "tree" folder in between.
      const double ms = b.vorn({b.here(tree + "/.")}, b.there(b.remote + "/t.cold"));
      remove_all(b.remote + "/t.cold");
      return ms;
    });
    const auto warm = r.add("vorn, warm connection", [&] {
      const double ms = b.vorn({b.here(tree + "/.")}, b.there(b.remote + "/t.warm"), {}, true);
      remove_all(b.remote + "/t.warm");
      return ms;
    });
    const auto rs = r.add("rsync -a -e ssh", [&] {
      const double ms = b.rsync(tree + "/", b.remote + "/t.rsync/");
      remove_all(b.remote + "/t.rsync");
      return ms;
    });
    // Must come before r.run, because it registers two more sides; true makes each round delete
    // its copy, as the sides above do.
    const auto [self, base] = tree_baseline(b, r, tree, "/t.proc", true);
    r.run(rounds, 1);
    r.print_sides("ms");
    r.print_ratio("vorn (own connect) / rsync (time)", cold, rs);
    r.print_ratio("vorn (warm) / rsync (time)", warm, rs);
    print_tree_baseline(r, self, base, rs);
  }
  {
    std::printf("rerun, nothing changed:\n");
    // Both destinations are filled once, untimed, so that even the first round is a rerun. The
    // sides below delete nothing, and the cold and warm sides can share t.vorn because they copy
    // the same unchanged tree.
    b.vorn({b.here(tree + "/.")}, b.there(b.remote + "/t.vorn"));
    b.rsync(tree + "/", b.remote + "/t.rsync/");
    bench::Rounds r;
    const auto cold = r.add("vorn, its own connect", [&] {
      return b.vorn({b.here(tree + "/.")}, b.there(b.remote + "/t.vorn"));
    });
    const auto warm = r.add("vorn, warm connection", [&] {
      return b.vorn({b.here(tree + "/.")}, b.there(b.remote + "/t.vorn"), {}, true);
    });
    const auto rs =
        r.add("rsync -a -e ssh", [&] { return b.rsync(tree + "/", b.remote + "/t.rsync/"); });
    const auto [self, base] = tree_baseline(b, r, tree, "/t.vorn", false);
    r.run(rounds, 1);
    r.print_sides("ms");
    r.print_ratio("vorn (own connect) / rsync (time)", cold, rs);
    r.print_ratio("vorn (warm) / rsync (time)", warm, rs);
    print_tree_baseline(r, self, base, rs);
    // The destinations had to survive all rounds and are removed only now. The last two after
    // t.vorn exist only if a baseline ran.
    remove_all(b.remote + "/t.vorn");
    remove_all(b.remote + "/t.vorn.self");
    remove_all(b.remote + "/t.vorn.base");
    remove_all(b.remote + "/t.rsync");
  }
  // Gives the memory back before the next benchmark, which needs room for its large copies.
  remove_all(tree);
}

void bench_extra(Bench& b, int rounds, std::uint64_t mib) {
  const std::string src = b.local + "/big";
  const std::string rsrc = b.remote + "/big.src";
  std::printf("\n%llu MiB: resume, verify, a copy on the host (ms)\n",
              static_cast<unsigned long long>(mib));
  bench::Rounds r;
  // The in-process sides of this benchmark use the warm connection, so their ratios compare the
  // copying and not the connect.
  const auto whole = r.add("vorn upload", [&] {
    const double ms = b.vorn({b.here(src)}, b.there(b.remote + "/x"), {}, true);
    remove_all(b.remote + "/x");
    return ms;
  });
  // What a copy cut at half leaves: the first half in the part file of `dst`.
  auto half_written = [&](const std::string& dst) {
    // The name has to fit the destination of the copy that follows: for "x" it is ".x.vorn-part"
    // in the same folder. With another name the copy would find nothing to continue from.
    const std::string part = b.remote + "/." + dst + ".vorn-part";
    std::ifstream in(src, std::ios::binary);
    std::ofstream out(part, std::ios::binary);
    std::vector<char> buf(8 << 20);
    // Copies the first half in pieces of up to 8 MiB: with 1024 MiB, 512 MiB in 64 pieces. The
    // bytes come from the real source, so the part file is a true beginning of it.
    for (std::uint64_t left = mib * 1024 * 1024 / 2; left > 0;) {
      const auto n = static_cast<std::streamsize>(std::min<std::uint64_t>(left, buf.size()));
      in.read(buf.data(), n);
      out.write(buf.data(), n);
      left -= static_cast<std::uint64_t>(n);
    }
    out.close();
    (void)::chown(part.c_str(), b.uid, b.gid);
  };
  const auto resumed = r.add("vorn upload resumed from half", [&] {
    // Run anew in each round, since the part file belongs to one interrupted copy, and before
    // vorn() starts its clock, so preparing it costs the side nothing.
    half_written("x");
    const double ms = b.vorn({b.here(src)}, b.there(b.remote + "/x"), {}, true);
    remove_all(b.remote + "/x");
    return ms;
  });
  // The side below refers to this object when the rounds run, so it has to live until r.run
  // returns. vorn() takes its options by value, so each round starts from the same ones.
  CopyOptions verify;
  verify.verify = true;
  const auto verified = r.add("vorn upload with verify", [&] {
    const double ms = b.vorn({b.here(src)}, b.there(b.remote + "/x"), verify, true);
    remove_all(b.remote + "/x");
    return ms;
  });
  // Source and destination both name the host, so this is a copy within one machine, asked for
  // over the warm connection.
  const auto same = r.add("vorn copy on the host", [&] {
    const double ms = b.vorn({b.there(rsrc)}, b.there(b.remote + "/same"), {}, true);
    remove_all(b.remote + "/same");
    return ms;
  });
  // The checksum runs only if cp succeeded, and a failure of either makes ssh exit non-zero, which
  // ends the benchmark. Unlike the side above, this one pays a new connect in each round, which
  // matters when reading their ratio.
  const auto by_ssh = r.add("ssh host 'cp -p && sha256sum'", [&] {
    const double ms = b.ssh("cp -p " + rsrc + " " + b.remote + "/same.ssh && sha256sum " +
                            b.remote + "/same.ssh");
    remove_all(b.remote + "/same.ssh");
    return ms;
  });
  // With VORN_BENCH_BASELINE: the resume and a whole upload, each in a process of its
  // own, by this program and by the baseline.
  const char* baseline = std::getenv("VORN_BENCH_BASELINE");
  std::size_t self_whole = 0, self_resumed = 0, base_whole = 0, base_resumed = 0;
  if (baseline != nullptr) {
    const std::string self = fs::read_symlink("/proc/self/exe").string();
    auto up = [&](const std::string& exe, const std::string& name, bool resume) {
      // exe and resume are parameters of the enclosing function and must be copied to last until
      // the rounds run; half_written and src belong to bench_extra and can be referred to.
      return r.add(name, [&, exe, resume] {
        // The name "p" must match the last part of the destination path in the next line.
        if (resume) half_written("p");
        const double ms = vorn_process(b, exe, "up", src, b.remote + "/p");
        remove_all(b.remote + "/p");
        return ms;
      });
    };
    self_whole = up(self, "vorn upload, own process (this build)", false);
    self_resumed = up(self, "vorn upload resumed, own process (this build)", true);
    base_whole = up(baseline, "vorn upload, own process (baseline)", false);
    base_resumed = up(baseline, "vorn upload resumed, own process (baseline)", true);
  }
  r.run(rounds, 1);
  r.print_sides("ms");
  // If time followed only the bytes still to be sent, this would be near 0.5.
  r.print_ratio("resumed from half / whole (time)", resumed, whole);
  if (baseline != nullptr) {
    r.print_ratio("this build: resumed / whole, own process (time)", self_resumed, self_whole);
    r.print_ratio("baseline: resumed / whole, own process (time)", base_resumed, base_whole);
    r.print_ratio("resumed: this build / baseline (time)", self_resumed, base_resumed);
  }
  r.print_ratio("with verify / without (time)", verified, whole);
  r.print_ratio("vorn on the host / ssh cp + sha256sum (time)", same, by_ssh);
}

}  // namespace
}  // namespace vorn::test

int main(int argc, char** argv) {
  using namespace vorn;
  using namespace vorn::test;
  const std::string only = argc > 1 ? argv[1] : "";
  // Handled before the root check and the server's start: a child made by vorn_process uses its
  // parent's server and needs neither.
  if (only == "once") {
    // The program's name, "once" and six arguments make 8.
    if (argc != 8) die("usage: copy_bench once up|down ADDRESS PORT KEY SRC DST");
    return copy_once(argv[2], argv[3], static_cast<std::uint16_t>(std::atoi(argv[4])), argv[5],
                     argv[6], argv[7]);
  }
  if (::geteuid() != 0) die("run as root: the test host logs in as another user");
  // Text that is no number, or a number below 1, gives one round. The arguments go by position, so
  // a size can be given only after a round count, as in "big 5 256".
  const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
  const std::uint64_t mib = argc > 3 ? std::strtoull(argv[3], nullptr, 10) : 1024;
  SshdOptions options;
  options.extra_config.push_back(std::string("Ciphers ") + kCipher);
  std::string why;
  auto sshd = TestSshd::start(options, &why);
  if (!sshd) die("test sshd did not start: " + why);
  // An array and not a string literal, because mkdtemp writes the name it chose over the six X's.
  char tmpl[] = "/dev/shm/vorn-copy-bench-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) die("no folder in /dev/shm");
  const std::string ram = tmpl;
  // From here on die() removes the folder. mkdtemp makes it with mode 0700, so it is then opened
  // for reading and entering, or the login user could not reach the host's side inside it.
  g_scratch = ram;
  ::chmod(ram.c_str(), 0755);
  // Removes the folder when main returns normally; die() covers the exits that skip destructors.
  struct Cleanup {
    std::string p;
    ~Cleanup() { remove_all(p); }
  } cleanup{ram};
  const passwd* pw = ::getpwnam(TestSshd::login_user().c_str());
  if (pw == nullptr) die("no login user " + TestSshd::login_user());
  ExecEnv env;
  bench::IoRunner io(4);
  // The last member, the warm connection, starts as null and is set below, before any benchmark
  // runs.
  Bench b{io, env, *sshd, ram + "/local", ram + "/remote", pw->pw_uid, pw->pw_gid, nullptr};
  fs::create_directories(b.local);
  fs::create_directories(b.remote);
  // Done after the folder is created as root, so that the login user can create files in it.
  give_to(b.remote, b.uid, b.gid);
  ::chmod(b.local.c_str(), 0755);
  auto warm = io.run(env.connect(*sshd, TestSshd::login_user()));
  if (!warm.ok()) die("connect: " + warm.error().message);
  b.warm = *warm;
  // Only these two benchmarks use the large file; the tree alone does without the time and memory
  // for it.
  if (only.empty() || only == "big" || only == "extra") {
    write_random(b.local + "/big", mib * 1024 * 1024, 1);
    // The host's side gets its own copy as the source for downloads and for the copy on the host.
    // It is created by root and so has to be handed to the login user.
    fs::copy_file(b.local + "/big", b.remote + "/big.src");
    give_to(b.remote + "/big.src", b.uid, b.gid);
  }
  if (only.empty() || only == "big") bench_big(b, rounds, mib);
  if (only.empty() || only == "tree") bench_tree(b, rounds);
  if (only.empty() || only == "extra") bench_extra(b, rounds, mib);
  b.warm.reset();
  return 0;
}
