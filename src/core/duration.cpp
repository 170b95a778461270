#include "core/duration.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <optional>

#include <fmt/format.h>

#include "core/utf8.hpp"

namespace vorn {
namespace {

constexpr std::uint64_t kNanosPerSec = 1'000'000'000;

struct Span {
  std::uint64_t secs = 0;
  std::uint64_t nanos = 0;  // below kNanosPerSec
};

constexpr std::string_view kOverflow =
    "number is too large or cannot be represented without a lack of precision (values below "
    "1ns are not supported)";

bool checked_mul(std::uint64_t a, std::uint64_t b, std::uint64_t& out) {
  return !__builtin_mul_overflow(a, b, &out);
}

bool is_digit(char32_t c) { return c >= '0' && c <= '9'; }

// Unit letters: ASCII letters, and the micro sign and Greek mu of "µs".
bool is_unit_char(char32_t c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == U'\u00B5' || c == U'\u03BC';
}

// Adds n units to `total`. Fails with the reader's message for an unknown unit or a
// value that does not fit.
Result<void, std::string> add_unit(Span& total, std::uint64_t n, std::string_view unit) {
  std::uint64_t secs_per_unit = 0;
  std::uint64_t nanos_per_unit = 0;
  if (unit == "nanos" || unit == "nsec" || unit == "ns") {
    nanos_per_unit = 1;
  } else if (unit == "usec" || unit == "us" || unit == "\u00B5s" || unit == "\u03BCs") {
    nanos_per_unit = 1'000;
  } else if (unit == "millis" || unit == "msec" || unit == "ms") {
    nanos_per_unit = 1'000'000;
  } else if (unit == "seconds" || unit == "second" || unit == "secs" || unit == "sec" ||
             unit == "s") {
    secs_per_unit = 1;
  } else if (unit == "minutes" || unit == "minute" || unit == "min" || unit == "mins" ||
             unit == "m") {
    secs_per_unit = 60;
  } else if (unit == "hours" || unit == "hour" || unit == "hr" || unit == "hrs" || unit == "h") {
    secs_per_unit = 3'600;
  } else if (unit == "days" || unit == "day" || unit == "d") {
    secs_per_unit = 86'400;
  } else if (unit == "weeks" || unit == "week" || unit == "w") {
    secs_per_unit = 604'800;
  } else if (unit == "months" || unit == "month" || unit == "M") {
    secs_per_unit = 2'630'016;  // 30.44 days
  } else if (unit == "years" || unit == "year" || unit == "y") {
    secs_per_unit = 31'557'600;  // 365.25 days
  } else if (unit.empty()) {
    return fmt::format("time unit needed, for example {0}sec or {0}ms", n);
  } else {
    return fmt::format(
        "unknown time unit \"{}\", supported units: ns, us/\u00B5s, ms, sec, min, hours, days, "
        "weeks, months, years (and few variations)",
        unit);
  }
  std::uint64_t secs = 0;
  std::uint64_t nanos = 0;
  if (secs_per_unit != 0) {
    if (!checked_mul(n, secs_per_unit, secs)) return std::string(kOverflow);
  } else {
    if (!checked_mul(n, nanos_per_unit, nanos)) return std::string(kOverflow);
    secs = nanos / kNanosPerSec;
    nanos %= kNanosPerSec;
  }
  std::uint64_t sum = 0;
  if (__builtin_add_overflow(total.secs, secs, &sum)) return std::string(kOverflow);
  total.nanos += nanos;
  if (total.nanos >= kNanosPerSec) {
    total.nanos -= kNanosPerSec;
    if (__builtin_add_overflow(sum, 1, &sum)) return std::string(kOverflow);
  }
  total.secs = sum;
  return {};
}

// The reader of human-readable durations: pairs of a whole number and a unit, white
// space allowed between the pairs and between a number's digits. Positions in the
// messages are byte offsets into the text.
class HumanReader {
 public:
  explicit HumanReader(std::string_view text) : text_(text) {}

  Result<Span, std::string> read() {
    VORN_ASSIGN(std::optional<std::uint64_t> first, first_digit());
    if (!first) return std::string("value was empty");
    std::uint64_t n = *first;
    Span total;
    for (;;) {
      // The rest of the number, up to the first unit letter.
      while (pos_ < text_.size()) {
        std::size_t next = pos_;
        const char32_t c = utf8_next(text_, next);
        if (is_digit(c)) {
          if (!checked_mul(n, 10, n) || __builtin_add_overflow(n, c - '0', &n)) {
            return std::string(kOverflow);
          }
        } else if (is_unicode_white_space(c)) {
        } else if (is_unit_char(c)) {
          break;
        } else {
          return fmt::format("invalid character at {}", pos_);
        }
        pos_ = next;
      }
      // The unit, up to white space, a digit (the next pair) or the end.
      const std::size_t unit_start = pos_;
      bool next_pair_started = false;
      while (pos_ < text_.size()) {
        std::size_t next = pos_;
        const char32_t c = utf8_next(text_, next);
        if (is_digit(c)) {
          VORN_TRY(add_unit(total, n, text_.substr(unit_start, pos_ - unit_start)));
          n = c - '0';
          pos_ = next;
          next_pair_started = true;
          break;
        }
        if (is_unicode_white_space(c)) break;
        if (!is_unit_char(c)) return fmt::format("invalid character at {}", pos_);
        pos_ = next;
      }
      if (next_pair_started) continue;
      VORN_TRY(add_unit(total, n, text_.substr(unit_start, pos_ - unit_start)));
      VORN_ASSIGN(std::optional<std::uint64_t> following, first_digit());
      if (!following) return total;
      n = *following;
    }
  }

 private:
  // Skips white space and reads the first digit of a number; none at the end.
  Result<std::optional<std::uint64_t>, std::string> first_digit() {
    while (pos_ < text_.size()) {
      const std::size_t at = pos_;
      const char32_t c = utf8_next(text_, pos_);
      if (is_digit(c)) return std::optional<std::uint64_t>(c - '0');
      if (!is_unicode_white_space(c)) return fmt::format("expected number at {}", at);
    }
    return std::optional<std::uint64_t>();
  }

  std::string_view text_;
  std::size_t pos_ = 0;
};

bool equals_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char c = a[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    if (c != b[i]) return false;
  }
  return true;
}

std::size_t skip_digits(std::string_view s, std::size_t i) {
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
  return i;
}

// For a number too large or too small for a double: whether it is large. The decimal
// magnitude is the place of the first non-zero digit plus the exponent.
bool is_huge(std::string_view int_part, std::string_view frac_part, std::string_view exponent) {
  // The exponent saturates far beyond any text's length, so an exponent too long for
  // an integer still counts by its sign (1e99999999999999999999 is infinite, not 0).
  constexpr long long kExponentCap = 1'000'000'000'000'000;
  bool exp_negative = false;
  if (!exponent.empty() && (exponent[0] == '+' || exponent[0] == '-')) {
    exp_negative = exponent[0] == '-';
    exponent.remove_prefix(1);
  }
  long long exp = 0;
  for (char c : exponent) exp = std::min(exp * 10 + (c - '0'), kExponentCap);
  if (exp_negative) exp = -exp;
  const std::size_t nz = int_part.find_first_not_of('0');
  if (nz != std::string_view::npos) return static_cast<long long>(int_part.size() - nz) + exp > 1;
  const std::size_t fz = frac_part.find_first_not_of('0');
  return fz != std::string_view::npos && exp - static_cast<long long>(fz) > 1;
}

// A decimal floating-point number as the standard float readers take it: an optional
// sign, then inf, infinity or nan in any case, or digits with an optional fraction (at
// least one digit in all) and an optional exponent. None when the text is not one.
std::optional<double> read_float(std::string_view t) {
  std::string_view body = t;
  bool negative = false;
  if (!body.empty() && (body.front() == '+' || body.front() == '-')) {
    negative = body.front() == '-';
    body.remove_prefix(1);
  }
  if (equals_ignoring_case(body, "inf") || equals_ignoring_case(body, "infinity")) {
    return negative ? -HUGE_VAL : HUGE_VAL;
  }
  if (equals_ignoring_case(body, "nan")) return std::nan("");
  const std::size_t int_end = skip_digits(body, 0);
  std::size_t i = int_end;
  std::string_view frac;
  if (i < body.size() && body[i] == '.') {
    const std::size_t frac_end = skip_digits(body, i + 1);
    frac = body.substr(i + 1, frac_end - i - 1);
    i = frac_end;
  }
  if (int_end == 0 && frac.empty()) return std::nullopt;
  std::string_view exponent;
  if (i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
    std::size_t exp_start = i + 1;
    if (exp_start < body.size() && (body[exp_start] == '+' || body[exp_start] == '-')) {
      ++exp_start;
    }
    const std::size_t exp_end = skip_digits(body, exp_start);
    if (exp_end == exp_start) return std::nullopt;
    exponent = body.substr(i + 1, exp_end - i - 1);
    i = exp_end;
  }
  if (i != body.size()) return std::nullopt;
  double value = 0;
  const auto r = std::from_chars(body.data(), body.data() + body.size(), value);
  if (r.ec == std::errc::result_out_of_range) {
    value = is_huge(body.substr(0, int_end), frac, exponent) ? HUGE_VAL : 0.0;
  }
  return negative ? -value : value;
}

std::string_view trim(std::string_view text) {
  if (auto t = trim_unicode_whitespace(text)) return *t;
  return text;  // not UTF-8: nothing to trim by Unicode rules
}

}  // namespace

std::chrono::nanoseconds duration_from_ms(std::uint64_t ms) {
  constexpr auto kMaxMs =
      static_cast<std::uint64_t>(std::chrono::nanoseconds::max().count()) / 1'000'000;
  if (ms > kMaxMs) return std::chrono::nanoseconds::max();
  return std::chrono::milliseconds(static_cast<std::int64_t>(ms));
}

Result<std::chrono::nanoseconds, std::string> parse_duration(std::string_view text) {
  const std::string_view t = trim(text);
  if (std::optional<double> secs = read_float(t)) {
    if (std::isnan(*secs) || std::isinf(*secs)) return fmt::format("invalid duration '{}'", t);
    // A plain number is limited to 7 days, not refused.
    const double clamped = std::clamp(*secs, 0.0, static_cast<double>(kMaxDuration.count()));
    const double whole = std::floor(clamped);
    auto nanos = static_cast<std::int64_t>(std::llround((clamped - whole) * 1e9));
    return std::chrono::seconds(static_cast<std::int64_t>(whole)) + std::chrono::nanoseconds(nanos);
  }
  Result<Span, std::string> span = HumanReader(t).read();
  if (!span.ok()) return fmt::format("invalid duration '{}': {}", t, span.error());
  const auto max_secs = static_cast<std::uint64_t>(kMaxDuration.count());
  if (span->secs > max_secs || (span->secs == max_secs && span->nanos > 0)) {
    return fmt::format("duration '{}' is longer than 7 days", t);
  }
  return std::chrono::seconds(static_cast<std::int64_t>(span->secs)) +
         std::chrono::nanoseconds(static_cast<std::int64_t>(span->nanos));
}

Result<HumanDuration, std::string> read_human_duration(std::string_view text) {
  VORN_ASSIGN(auto span, HumanReader(text).read());
  return HumanDuration{span.secs, static_cast<std::uint32_t>(span.nanos)};
}

}  // namespace vorn
