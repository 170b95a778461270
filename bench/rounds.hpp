#pragma once
// Interleaved benchmark rounds. Every round runs each side once, in the order they
// were added (A, B, C, A, B, C ...), so a change of load on the shared machine
// touches all sides alike; a comparison is the median of the per-round ratios, with
// their minimum and maximum. The load average is printed before and after.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

namespace vorn::bench {

/// The first three fields of /proc/loadavg ("4.28 5.49 3.66"), or "?".
inline std::string load_average() {
  std::ifstream in("/proc/loadavg");
  std::string a, b, c;
  if (!(in >> a >> b >> c)) return "?";
  return a + " " + b + " " + c;
}

inline double median_of(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

using Clock = std::chrono::steady_clock;

inline double ms_since(Clock::time_point t) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

/// The mean time in ms of `runs` calls of `once`.
inline double ms_per_run(int runs, const std::function<void()>& once) {
  const auto t = Clock::now();
  for (int i = 0; i < runs; ++i) once();
  return ms_since(t) / runs;
}

class Rounds {
 public:
  /// A side gives one measure per call (a time in ms, a rate, a count...), in
  /// `unit` when it differs from the one print_sides is given. Returns its index.
  std::size_t add(std::string name, std::function<double()> measure, std::string unit = {}) {
    sides_.push_back({std::move(name), std::move(measure), std::move(unit), {}});
    return sides_.size() - 1;
  }

  /// `warmup` unrecorded rounds, then `rounds` recorded ones; prints the load average
  /// before and after.
  void run(int rounds, int warmup = 0) {
    std::printf("load average before: %s\n", load_average().c_str());
    std::fflush(stdout);
    for (int r = 0; r < warmup + rounds; ++r) {
      for (Side& s : sides_) {
        const double v = s.measure();
        if (r >= warmup) s.values.push_back(v);
      }
    }
    std::printf("load average after:  %s\n", load_average().c_str());
  }

  const std::vector<double>& values(std::size_t side) const { return sides_[side].values; }

  /// One line per side: median, min and max of its measures.
  void print_sides(const char* unit) const {
    for (const Side& s : sides_) {
      if (s.values.empty()) continue;
      const auto [lo, hi] = std::minmax_element(s.values.begin(), s.values.end());
      std::printf("  %-44s median %9.3f %s  (min %9.3f, max %9.3f)\n", s.name.c_str(),
                  median_of(s.values), s.unit.empty() ? unit : s.unit.c_str(), *lo, *hi);
    }
  }

  /// The per-round ratios a/b (b/a with `inverse`, for rates): median, min, max.
  void print_ratio(const std::string& what, std::size_t a, std::size_t b,
                   bool inverse = false) const {
    std::vector<double> r;
    const auto& va = sides_[a].values;
    const auto& vb = sides_[b].values;
    for (std::size_t i = 0; i < std::min(va.size(), vb.size()); ++i) {
      const double num = inverse ? vb[i] : va[i];
      const double den = inverse ? va[i] : vb[i];
      if (den > 0) r.push_back(num / den);
    }
    if (r.empty()) return;
    const auto [lo, hi] = std::minmax_element(r.begin(), r.end());
    std::printf("  ratio %-38s median %6.3f  (min %6.3f, max %6.3f, %zu rounds)\n", what.c_str(),
                median_of(r), *lo, *hi, r.size());
  }

  /// The per-round differences a - b: median, min, max.
  void print_difference(const std::string& what, std::size_t a, std::size_t b,
                        const char* unit) const {
    std::vector<double> d;
    const auto& va = sides_[a].values;
    const auto& vb = sides_[b].values;
    for (std::size_t i = 0; i < std::min(va.size(), vb.size()); ++i) d.push_back(va[i] - vb[i]);
    if (d.empty()) return;
    const auto [lo, hi] = std::minmax_element(d.begin(), d.end());
    std::printf("  %-44s median %9.3f %s  (min %9.3f, max %9.3f)\n", what.c_str(), median_of(d),
                unit, *lo, *hi);
  }

 private:
  struct Side {
    std::string name;
    std::function<double()> measure;
    std::string unit;
    std::vector<double> values;
  };
  std::vector<Side> sides_;
};

}  // namespace vorn::bench
