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
// Then requests decoded from JSON values (the MCP server's road) against the
// pipe's decoder reading the same request as text, per call, for a few methods:
//   pipe     request_deserialize_stream over the request's text;
//   value    request_from_value over a value parsed beforehand (a copy per
//            call, made outside the timed part);
//   parse+value  parse_value of the text, then request_from_value (the whole
//            road of a request that arrives as text but is decoded as a value).
// Each round times every side of every request in turn (pipe, value,
// parse+value, next request ...); the figures are the medians of the per-round
// ratios to the pipe, with min and max.
//
// Usage: decode_bench [rounds]          both parts (default 15 rounds; the
//                                       exec line is read 2000 times per round,
//                                       so its figure is per read)
//        decode_bench values [rounds]   the value part only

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
#include "core/json/parse.hpp"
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


// One request for the value part: its text as the pipe reads it.
struct ValueCase {
  const char* name;
  std::string text;
};

volatile std::size_t g_requests;

double per_call_us(int reps, auto&& call) {
  const double start = cpu_seconds();
  for (int i = 0; i < reps; ++i) call(i);
  return (cpu_seconds() - start) / reps * 1e6;
}

int run_values(int rounds) {
  const std::string content(4096, 'Q');
  const std::vector<ValueCase> cases = {
      {"ping", R"({"method":"ping","params":null})"},
      {"exec",
       R"({"method":"exec","params":{"host":"web1","command":"systemctl status nginx --no-pager | head -n 20",)"
       R"("timeout_ms":30000,"sudo":false,"cwd":"/var/www","env":[["LANG","C.UTF-8"]],"env_secrets":[],)"
       R"("stdin_b64":null,"max_output":null,"pty":false,"encoding":null,"parallel":null}})"},
      {"session_open",
       R"({"method":"session_open","params":{"host":"h","cols":200,"rows":50,"responders":[["p","r"],)"
       R"({"reply":"s","pattern":"q"}],"busy_patterns":["a","b"]}})"},
      {"session_send",
       R"({"method":"session_send","params":{"id":"s1","text":"make -j4 all","enter":true,"wait_ms":0,)"
       R"("timeout_ms":30000,"wait":{"until":"\\$ $"}}})"},
      {"job_start",
       R"({"method":"job_start","params":{"host":"h","command":"./build.sh --release","name":"build",)"
       R"("cwd":"/srv/app","sudo":false,"env":[["A","1"],["B","2"]],"env_secrets":[["TOKEN","deploy-token"]]}})"},
      {"copy",
       R"({"method":"copy","params":{"srcs":[{"path":"/a"},{"path":"/b"},{"host":"h2","path":"/c"}],)"
       R"("dst":{"host":"h","path":"/dst"},"recursive":true,"opts":{"exclude":["*.o","*.tmp"],"delete":true}}})"},
      {"file_write 4 KiB",
       R"({"method":"file_write","params":{"host":"h","path":"/etc/app.conf","content_b64":")" + content +
           R"(","mode":"0644","backup":true,"mkdirs":false}})"},
  };
  constexpr int kReps = 2000;
  struct Sides {
    std::vector<double> pipe_us, value_us, parse_us, value_ratio, parse_ratio;
  };
  std::vector<Sides> sides(cases.size());
  std::vector<json::Value> parsed;
  for (const ValueCase& c : cases) {
    auto v = json::parse_value(c.text);
    json::Reader in(c.text);
    auto from_text = request_deserialize_stream(in);
    if (!v || !from_text || !request_from_value(json::Value(*v))) {
      std::fprintf(stderr, "decode_bench: %s does not decode\n", c.name);
      return 1;
    }
    parsed.push_back(std::move(*v));
  }
  std::printf("load average before: %s\n", load_average().c_str());
  std::vector<json::Value> copies;
  for (int round = 0; round < rounds; ++round) {
    for (std::size_t i = 0; i < cases.size(); ++i) {
      const std::string& text = cases[i].text;
      const double pipe = per_call_us(kReps, [&](int) {
        json::Reader in(text);
        auto r = request_deserialize_stream(in);
        g_requests = g_requests + r.ok();
      });
      copies.assign(kReps, parsed[i]);  // outside the timed part
      const double value = per_call_us(kReps, [&](int k) {
        auto r = request_from_value(std::move(copies[static_cast<std::size_t>(k)]));
        g_requests = g_requests + r.ok();
      });
      const double parse = per_call_us(kReps, [&](int) {
        auto v = json::parse_value(text);
        auto r = request_from_value(std::move(*v));
        g_requests = g_requests + r.ok();
      });
      sides[i].pipe_us.push_back(pipe);
      sides[i].value_us.push_back(value);
      sides[i].parse_us.push_back(parse);
      sides[i].value_ratio.push_back(value / pipe);
      sides[i].parse_ratio.push_back(parse / pipe);
    }
  }
  std::printf("load average after:  %s\n", load_average().c_str());
  std::printf("requests from JSON values against the pipe decoder, %d interleaved rounds of %d calls;\n"
              "thread CPU per call (median), ratios to the pipe per round (median, min, max)\n",
              rounds, kReps);
  std::printf("%-18s %6s %9s %9s %11s %22s %22s\n", "request", "bytes", "pipe us", "value us",
              "parse+v us", "value/pipe", "parse+value/pipe");
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Sides& f = sides[i];
    auto span = [](const std::vector<double>& r) {
      char buf[64];
      std::snprintf(buf, sizeof buf, "%5.2f (%4.2f-%4.2f)", median(r),
                    *std::min_element(r.begin(), r.end()), *std::max_element(r.begin(), r.end()));
      return std::string(buf);
    };
    std::printf("%-18s %6zu %9.3f %9.3f %11.3f %22s %22s\n", cases[i].name, cases[i].text.size(),
                median(f.pipe_us), median(f.value_us), median(f.parse_us), span(f.value_ratio).c_str(),
                span(f.parse_ratio).c_str());
  }
  return 0;
}

}  // namespace
}  // namespace vorn

int main(int argc, char** argv) {
  if (argc > 1 && std::string(argv[1]) == "values") {
    const int rounds = argc > 2 ? std::atoi(argv[2]) : 15;
    return vorn::run_values(std::max(rounds, 3));
  }
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 15;
  if (const int rc = vorn::run(std::max(rounds, 3)); rc != 0) return rc;
  std::printf("\n");
  return vorn::run_values(std::max(rounds, 3));
}
