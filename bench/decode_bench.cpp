// How fast the daemon reads request lines, against the floor of touching
// every byte once: a memchr scan of the same line for the line break that
// ends it. Three lines, each with params after the method and before it:
//   exec     an exec request of about 300 bytes;
//   write    a file_write of 64 MiB (the content in base64);
//   zeros    20 million zeros under a key nobody reads (40 MB).
// Each round reads the line, then scans it (interleaved); the figure is the
// median of the per-round ratios read / scan, with min and max. Times are
// the thread's CPU time. The extra
// resident memory of one read (peak above what was resident before it) is
// measured separately. The load average is printed before and after.
//
// Usage: decode_bench [rounds]   (default 15; the exec line is read 2000
// times per round, so its figure is per read)

#include <sys/resource.h>
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "core/ipc/request_codec.hpp"
#include "core/json/reader.hpp"

namespace vorn {
namespace {

std::string load_average() {
  std::ifstream in("/proc/loadavg");
  std::string a, b, c;
  in >> a >> b >> c;
  return a + " " + b + " " + c;
}

// The line as the daemon gets it: an envelope whose request holds the
// method and the params in the given order.
std::string line_of(const std::string& method, const std::string& params, bool params_first) {
  std::string request = params_first
                            ? R"({"params":)" + params + R"(,"method":")" + method + R"("})"
                            : R"({"method":")" + method + R"(","params":)" + params + "}";
  return R"({"token":"0123456789abcdef0123456789abcdef","version":"0.1.0","client_pid":4242,)"
         R"("request":)" +
         request + "}\n";
}

// Reads the request member of the envelope as the daemon does.
bool read_request(const std::string& line) {
  json::Reader in(std::string_view(line).substr(0, line.size() - 1));
  in.skip_whitespace();
  if (!in.enter()) return false;
  std::string scratch;
  for (bool first = true;; first = false) {
    auto more = in.map_has_next_key(first);
    if (!more || !*more) return false;
    auto key = in.read_string(scratch);
    if (!key || !in.expect_colon()) return false;
    if (*key == "request") break;
    if (!in.skip_value()) return false;
  }
  auto request = request_deserialize_stream(in);
  return request.ok();
}

const void* volatile g_sink;

void scan(const std::string& line) { g_sink = std::memchr(line.data(), '\n', line.size()); }

// CPU time of this thread: on a shared machine the wall clock counts the
// time other processes ran.
double cpu_seconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

double seconds_of(void (*f)(const std::string&), const std::string& line, int reps) {
  const double start = cpu_seconds();
  for (int i = 0; i < reps; ++i) f(line);
  return (cpu_seconds() - start) / reps;
}

void read_checked(const std::string& line) {
  if (!read_request(line)) {
    std::fprintf(stderr, "decode_bench: a line did not read\n");
    std::exit(1);
  }
}

long status_kib(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string word;
  while (in >> word) {
    if (word == field) {
      long kib = 0;
      in >> kib;
      return kib;
    }
  }
  return -1;
}

// Peak resident memory a read adds, in MiB: the high-water mark is reset to
// what is resident now, then one read runs.
double extra_peak_mib(const std::string& line) {
  std::ofstream("/proc/self/clear_refs") << "5";
  const long before = status_kib("VmRSS:");
  read_checked(line);
  return static_cast<double>(status_kib("VmHWM:") - before) / 1024.0;
}

struct Line {
  const char* name;
  std::string text;
  int reps;  // reads per round (small lines are timed in bulk)
};

struct Figures {
  std::vector<double> ratios;
  std::vector<double> read_s;
};

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

int run(int rounds) {
  const std::string exec_params =
      R"({"host":"web1","command":"systemctl status nginx --no-pager | head -n 20","timeout_ms":30000,)"
      R"("sudo":false,"cwd":"/var/www","env":[["LANG","C.UTF-8"]],"env_secrets":[],"stdin_b64":null,)"
      R"("max_output":null,"pty":false,"encoding":null,"parallel":null})";
  const std::string content(64u << 20, 'A');
  const std::string write_params =
      R"({"host":"web1","path":"/srv/blob","content_b64":")" + content + R"(","mkdirs":true})";
  std::string zeros = R"({"host":"web1","x":[)";
  zeros.reserve(40'000'100);
  for (int i = 0; i < 20'000'000; ++i) zeros += i ? ",0" : "0";
  zeros += "]}";

  std::vector<Line> lines;
  for (bool first : {false, true}) {
    lines.push_back({first ? "exec, params first " : "exec, method first ",
                     line_of("exec", exec_params, first), 2000});
    lines.push_back({first ? "write, params first" : "write, method first",
                     line_of("file_write", write_params, first), 1});
    lines.push_back({first ? "zeros, params first" : "zeros, method first",
                     line_of("host_test", zeros, first), 1});
  }
  std::printf("load average before: %s\n", load_average().c_str());
  for (const Line& l : lines) read_checked(l.text);  // warm, and every line must read

  std::vector<Figures> figures(lines.size());
  for (int round = 0; round < rounds; ++round) {
    for (std::size_t i = 0; i < lines.size(); ++i) {
      const double read = seconds_of(read_checked, lines[i].text, lines[i].reps);
      const double floor = seconds_of(scan, lines[i].text, lines[i].reps);
      figures[i].ratios.push_back(read / floor);
      figures[i].read_s.push_back(read);
    }
  }
  std::printf("%d interleaved rounds; read = request decoded from the line, scan = memchr\n",
              rounds);
  std::printf("%-20s %10s %12s %10s %10s %10s %12s\n", "line", "bytes", "read (med)", "ratio",
              "min", "max", "extra peak");
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const auto& f = figures[i];
    const double read = median(f.read_s);
    const bool small = read < 1e-3;
    std::printf("%-20s %10zu %9.3f %s %10.1f %10.1f %10.1f %9.1f MiB\n", lines[i].name,
                lines[i].text.size(), small ? read * 1e6 : read, small ? "us" : "s ",
                median(f.ratios), *std::min_element(f.ratios.begin(), f.ratios.end()),
                *std::max_element(f.ratios.begin(), f.ratios.end()), extra_peak_mib(lines[i].text));
  }
  struct rusage usage {};
  getrusage(RUSAGE_SELF, &usage);
  std::printf("peak resident of the whole run: %.1f MiB (the lines themselves included)\n",
              static_cast<double>(usage.ru_maxrss) / 1024.0);
  std::printf("load average after: %s\n", load_average().c_str());
  return 0;
}

}  // namespace
}  // namespace vorn

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 15;
  return vorn::run(std::max(rounds, 3));
}
