/*
 * Turns the text of config.toml into a Config record, then checks and bounds it. Parsing works
 * around the signed 64-bit integers of toml++: oversized literals are swapped for 0, the document
 * is parsed, and the true values are looked up by line and column when the keys are read. Keys
 * that are absent leave the record's defaults alone. load_config runs the steps in a fixed order:
 * parse, refuse counts out of limits, lower overlong durations, and last check the host key
 * policy.
 */
#include "store/settings.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <map>
#include <set>

#include <fmt/format.h>

#include "core/file_text.hpp"
#include "store/host_rules.hpp"
#include "store/toml_read.hpp"

namespace vorn {
namespace {

using namespace toml_read;

// toml++ holds integers as signed 64-bit and refuses larger literals. Settings
// take the whole unsigned range, so an integer literal above INT64_MAX that
// stands as a key's value at the end of its line is swapped for 0 before
// parsing, and its real value kept here by its place in the text. A swap
// counts only where the parsed document holds that 0 as an integer: a line
// that merely looks like one inside a multi-line string is put back.
struct Place {
  std::uint32_t line = 0;    // 1-based
  std::uint32_t column = 0;  // 1-based, in code points, as toml++ counts
  // Orders by line, then by column, which lets Place serve as a key in maps and sets.
  auto operator<=>(const Place&) const = default;
};
using BigInts = std::map<Place, std::uint64_t>;

Place place_of(const toml::node& n) { return {n.source().begin.line, n.source().begin.column}; }

// Gives the value of an unsigned TOML integer literal, or nothing when the text is not one or does
// not fit 64 bits. "0xFF" gives 255 and "1_000" gives 1000; "-5" gives nothing, as the minus is no
// digit, and stays for toml++ to read.
std::optional<std::uint64_t> parse_big_literal(std::string_view lit) {
  const bool plus = !lit.empty() && lit[0] == '+';
  if (plus) lit.remove_prefix(1);
  unsigned base = 10;
  // Needs at least one character after the prefix. A bare "0x" falls to the next branch and is
  // refused there, while a lone "0" passes both and is read as zero.
  if (lit.size() > 2 && lit[0] == '0' && (lit[1] == 'x' || lit[1] == 'o' || lit[1] == 'b')) {
    if (plus) return std::nullopt;  // TOML signs only decimals
    base = lit[1] == 'x' ? 16 : lit[1] == 'o' ? 8 : 2;
    lit.remove_prefix(2);
  } else if (lit.size() > 1 && lit[0] == '0') {
    return std::nullopt;  // TOML decimals have no leading zeros
  }
  // Checked after the prefix is cut off, so "0x_1" is refused like "_1". The loop below refuses
  // two underscores in a row.
  if (lit.empty() || lit.front() == '_' || lit.back() == '_') return std::nullopt;
  std::uint64_t v = 0;
  char prev = 0;
  for (char c : lit) {
    if (c == '_') {
      if (prev == '_') return std::nullopt;
      prev = c;
      continue;
    }
    unsigned d = 0;
    if (c >= '0' && c <= '9') {
      d = static_cast<unsigned>(c - '0');
    } else if (base == 16 && c >= 'a' && c <= 'f') {
      d = static_cast<unsigned>(c - 'a' + 10);
    } else if (base == 16 && c >= 'A' && c <= 'F') {
      d = static_cast<unsigned>(c - 'A' + 10);
    } else {
      return std::nullopt;
    }
    // Refuses digits the base lacks, such as 8 in octal or 2 in binary.
    if (d >= base) return std::nullopt;
    // Tests for overflow before multiplying, since unsigned arithmetic would wrap silently. In
    // base 10 with v at 1844674407370955161, the digit 5 still fits and gives
    // 18446744073709551615; with the digit 6 the bound drops to 1844674407370955160 and the
    // literal is refused.
    if (v > (std::numeric_limits<std::uint64_t>::max() - d) / base) return std::nullopt;
    v = v * base + d;
    prev = c;
  }
  return v;
}

// Counts the bytes that are not UTF-8 continuation bytes (10xxxxxx), so a two-byte letter such as
// é adds one column, not two.
std::uint32_t code_points(std::string_view s) {
  std::uint32_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80 ? 1 : 0;
  return n;
}

// Swaps every `key = literal [# comment]` line's big literal for 0, or only
// those at the places in `keep` when it is given.
std::string swap_big_integers(std::string_view text, BigInts& big,
                              const std::set<Place>* keep = nullptr) {
  std::string out;
  std::size_t pos = 0;
  std::uint32_t line_no = 0;
  while (pos < text.size()) {
    ++line_no;
    const std::size_t nl = text.find('\n', pos);
    const std::size_t end = nl == std::string_view::npos ? text.size() : nl + 1;
    // The piece keeps its line feed, so the output has the same line count as the input and the
    // recorded line numbers hold for the swapped text.
    std::string line(text.substr(pos, end - pos));
    pos = end;
    const std::size_t eq = line.find('=');
    // Passes npos on when there is no equals sign or nothing but blanks after it; such a line is
    // copied unchanged.
    const std::size_t vs = eq == std::string::npos ? eq : line.find_first_not_of(" \t", eq + 1);
    if (vs != std::string::npos) {
      std::size_t ve = line.find_first_of(" \t#\r\n", vs);
      if (ve == std::string::npos) ve = line.size();
      std::string_view before = std::string_view(line).substr(0, vs);
      // The byte order mark is no column for the parser. Counting it would shift every place on
      // the first line by one, and the lookup would miss.
      if (line_no == 1 && before.starts_with("\xEF\xBB\xBF")) before.remove_prefix(3);  // BOM
      // The place is where the literal starts. In "backup_keep = 18446744073709551615" fourteen
      // characters come before it, so the column is 15. The text before the literal is left alone,
      // so the 0 put there has the same place.
      const Place place{line_no, code_points(before) + 1};
      const auto v = parse_big_literal(std::string_view(line).substr(vs, ve - vs));
      // Literals up to 9223372036854775807 stay as written, because toml++ can hold them itself.
      if (v && *v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) &&
          (keep == nullptr || keep->contains(place))) {
        big[place] = *v;
        // In pieces: a replace in place draws a false -Wrestrict from g++ 12 at -O2.
        out.append(line, 0, vs);
        out += '0';
        out.append(line, ve);
        continue;
      }
    }
    out += line;
  }
  return out;
}

// The places of the integers 0 in a parsed document.
void zero_places(const toml::node& n, std::set<Place>& out) {
  if (const auto* t = n.as_table()) {
    for (const auto& [k, v] : *t) zero_places(v, out);
  } else if (const auto* a = n.as_array()) {
    for (const auto& v : *a) zero_places(v, out);
  } else if (const auto* i = n.as_integer(); i != nullptr && i->get() == 0) {
    out.insert(place_of(n));
  }
}

// The swaps that the parsed document bears out.
std::set<Place> held_swaps(const toml::parse_result& parsed, const BigInts& big) {
  std::set<Place> zeros;
  // A document that failed to parse has no zeros to offer, so none of its swaps count as held.
  if (parsed) zero_places(parsed.table(), zeros);
  std::set<Place> held;
  for (const auto& [place, value] : big) {
    if (zeros.contains(place)) held.insert(place);
  }
  return held;
}

struct Reader {
  // Only a reference: the map must outlive the reader and must already match the document whose
  // nodes are passed in.
  const BigInts& big;

  // Reads one unsigned setting, bounded by max. The caller's field is written only after all
  // checks have passed; on an error it keeps its value and the text of the error is returned.
  ReadResult u64(const toml::node& n, std::string_view key, std::uint64_t max,
                 std::string_view what, std::uint64_t& out) const {
    const auto* i = n.as_integer();
    if (i == nullptr) return type_error(n, key, what);
    std::uint64_t v = 0;
    // A node that was swapped shows up as 0 with an entry at its place, and the entry holds the
    // number the user wrote. A 0 that was really written has no entry and goes to the last branch.
    if (auto it = big.find(place_of(n)); it != big.end() && i->get() == 0) {
      v = it->second;
    } else if (i->get() < 0) {
      return fmt::format("invalid value: integer `{}`, expected {} for key `{}`{}", i->get(), what,
                         key, where(n));
    } else {
      v = static_cast<std::uint64_t>(i->get());
    }
    // Checked on the restored value, so a huge literal given for a u16 key is refused with its
    // real number in the message, not accepted as 0.
    if (v > max) {
      return fmt::format("invalid value: integer `{}`, expected {} for key `{}`{}", v, what, key,
                         where(n));
    }
    out = v;
    return {};
  }
};

// Accepts a responder as a table with the keys pattern, reply and optionally enter, or as an array
// holding them in that order. When enter is left out, the default of ResponderRule stands.
Result<ResponderRule, std::string> responder_from_toml(const toml::node& n) {
  ResponderRule r;
  if (const auto* t = n.as_table()) {
    const toml::node* pattern = t->get("pattern");
    const toml::node* reply = t->get("reply");
    if (pattern == nullptr) return fmt::format("missing field `pattern` in responder{}", where(n));
    if (reply == nullptr) return fmt::format("missing field `reply` in responder{}", where(n));
    if (auto e = read_string(*pattern, "pattern", r.pattern); !e) return e.error();
    if (auto e = read_string(*reply, "reply", r.reply); !e) return e.error();
    if (const toml::node* enter = t->get("enter")) {
      if (auto e = read_bool(*enter, "enter", r.enter); !e) return e.error();
    }
    return r;
  }
  if (const auto* a = n.as_array()) {
    if (a->size() < 2) {
      return fmt::format("invalid length {}, expected 2 or 3 elements for a responder{}", a->size(),
                         where(n));
    }
    if (auto e = read_string(*a->get(0), "pattern", r.pattern); !e) return e.error();
    if (auto e = read_string(*a->get(1), "reply", r.reply); !e) return e.error();
    if (a->size() >= 3) {
      if (auto e = read_bool(*a->get(2), "enter", r.enter); !e) return e.error();
    }
    return r;
  }
  return type_error(n, "responders", "a responder table");
}

}  // namespace

Result<Config, std::string> parse_config(std::string_view text) {
  // Must come before any call to toml::parse, as it screens the text for that parser.
  if (auto unsafe = unsafe_for_parser(text)) return *unsafe;
  BigInts big;
  toml::parse_result parsed = toml::parse(swap_big_integers(text, big));
  // Take a real key with an oversized literal and a multi-line string with a line that looks the
  // same. The first pass swaps both, only one is held, and the second pass swaps that one alone,
  // leaving the string as written. If the text did not parse, nothing is held and the second pass
  // parses the original, so the error describes what the user wrote.
  if (std::set<Place> held = held_swaps(parsed, big); held.size() != big.size()) {
    // Some swaps fell inside strings (or the text does not parse): keep only
    // the ones that stood for integers.
    BigInts kept;
    parsed = toml::parse(swap_big_integers(text, kept, &held));
    big = std::move(kept);
    // The second document has to bear out its swaps too. If it does not, all of them are dropped
    // and the plain text is parsed.
    if (held_swaps(parsed, big).size() != big.size()) {
      big.clear();
      parsed = toml::parse(text);
    }
  }
  if (!parsed) {
    return parse_error_text(parsed.error());
  }
  const toml::table& root = parsed.table();
  // Built only now that big is final for the document in parsed.
  const Reader rd{big};
  constexpr std::uint64_t kU64 = std::numeric_limits<std::uint64_t>::max();
  Config c;
  struct U64Key {
    const char* name;
    std::uint64_t Config::*field;
  };
  // Pairs each key with the field it fills. A new unsigned 64-bit setting needs just a row here,
  // as the loop below does the lookup, the type check and the error text.
  static constexpr U64Key kU64Keys[] = {
      {"max_output_bytes", &Config::max_output_bytes},
      {"output_file_max_bytes", &Config::output_file_max_bytes},
      {"exec_concurrency", &Config::exec_concurrency},
      {"exec_queue_limit", &Config::exec_queue_limit},
      {"exec_per_host", &Config::exec_per_host},
      {"exec_queue_timeout_secs", &Config::exec_queue_timeout_secs},
      {"operation_limit", &Config::operation_limit},
      {"exec_timeout_secs", &Config::exec_timeout_secs},
      {"connect_timeout_secs", &Config::connect_timeout_secs},
      {"keepalive_secs", &Config::keepalive_secs},
      {"daemon_idle_exit_secs", &Config::daemon_idle_exit_secs},
      {"session_idle_close_secs", &Config::session_idle_close_secs},
      {"connection_idle_secs", &Config::connection_idle_secs},
      {"outputs_retention_hours", &Config::outputs_retention_hours},
      {"backup_keep", &Config::backup_keep},
      {"backup_retention_days", &Config::backup_retention_days},
      {"job_retention_days", &Config::job_retention_days},
      {"event_log_max_mb", &Config::event_log_max_mb},
      {"event_log_keep", &Config::event_log_keep},
  };
  for (const auto& k : kU64Keys) {
    if (const toml::node* n = root.get(k.name)) {
      if (auto e = rd.u64(*n, k.name, kU64, "u64", c.*(k.field)); !e) return e.error();
    }
  }
  for (auto [name, field] : {std::pair{"session_cols", &Config::session_cols},
                             std::pair{"session_rows", &Config::session_rows}}) {
    if (const toml::node* n = root.get(name)) {
      std::uint64_t v = 0;
      if (auto e = rd.u64(*n, name, 65535, "u16", v); !e) return e.error();
      // The cast loses nothing, because u64 has refused values above 65535.
      c.*field = static_cast<std::uint16_t>(v);
    }
  }
  for (auto [name, field] : {std::pair{"use_system_known_hosts", &Config::use_system_known_hosts},
                             std::pair{"use_agent", &Config::use_agent},
                             std::pair{"use_default_keys", &Config::use_default_keys},
                             std::pair{"compression", &Config::compression},
                             std::pair{"event_log", &Config::event_log}}) {
    if (const toml::node* n = root.get(name)) {
      if (auto e = read_bool(*n, name, c.*field); !e) return e.error();
    }
  }
  if (const toml::node* n = root.get("host_key_policy")) {
    // Stored as plain text here; load_config decides whether it names a known policy.
    if (auto e = read_string(*n, "host_key_policy", c.host_key_policy); !e) return e.error();
  }
  if (const toml::node* n = root.get("busy_patterns")) {
    if (auto e = read_list(*n, "busy_patterns", c.busy_patterns); !e) return e.error();
  }
  if (const toml::node* n = root.get("responders")) {
    const auto* a = n->as_array();
    if (a == nullptr) return type_error(*n, "responders", "an array of responders");
    for (const auto& el : *a) {
      // The first bad responder ends the parse with its error, and the rules gathered so far are
      // dropped with the record.
      VORN_ASSIGN(auto r, responder_from_toml(el));
      c.responders.push_back(std::move(r));
    }
  }
  return c;
}

Result<void> check_config_limits(const Config& c) {
  // Zero is refused for these four only. exec_queue_limit, exec_queue_timeout_secs and
  // event_log_keep may be 0.
  if (c.exec_concurrency == 0 || c.exec_per_host == 0 || c.operation_limit == 0 ||
      c.output_file_max_bytes == 0) {
    return Error::usage(
        "exec_concurrency, exec_per_host, operation_limit and output_file_max_bytes must be "
        "positive");
  }
  if (c.exec_concurrency > 1024 || c.exec_per_host > 1024 || c.exec_queue_limit > 10000 ||
      c.operation_limit > 1000 || c.exec_queue_timeout_secs > 86400) {
    return Error::usage(
        "exec concurrency/per-host must be <=1024; queue limit <=10000; operation limit <=1000; "
        "queue timeout <=86400s");
  }
  if (c.event_log_max_mb < 1 || c.event_log_max_mb > 1024 || c.event_log_keep > 1000) {
    return Error::usage("event_log_max_mb must be 1..1024 and event_log_keep <=1000");
  }
  return {};
}

// Lowers values silently and never raises one, so a setting of 0 stays 0.
void hold_config_ranges(Config& c) {
  // Comes to 3153600000, beyond a 32-bit int, hence the ull on the first factor, which makes the
  // whole product 64-bit.
  constexpr std::uint64_t kYearsSecs = 100ull * 365 * 24 * 3600;
  constexpr std::uint64_t kYearsHours = 100ull * 365 * 24;
  constexpr std::uint64_t kYearsDays = 100ull * 365;
  for (std::uint64_t* secs : {&c.exec_queue_timeout_secs, &c.exec_timeout_secs,
                              &c.connect_timeout_secs, &c.keepalive_secs,
                              &c.daemon_idle_exit_secs, &c.session_idle_close_secs,
                              &c.connection_idle_secs}) {
    *secs = std::min(*secs, kYearsSecs);
  }
  c.outputs_retention_hours = std::min(c.outputs_retention_hours, kYearsHours);
  c.backup_retention_days = std::min(c.backup_retention_days, kYearsDays);
  c.job_retention_days = std::min(c.job_retention_days, kYearsDays);
  // The template argument is spelled out because std::min cannot deduce one type from a uint64_t
  // and an int literal.
  c.backup_keep = std::min<std::uint64_t>(c.backup_keep, 1000000);
}

Result<Config> load_config(const DataHome& home) {
  const std::string path = home.config_path();
  VORN_ASSIGN(auto text, read_text_if_exists(path));
  // No file means plain defaults, returned without the checks below.
  if (!text) return Config{};
  auto parsed = parse_config(*text);
  if (!parsed) return make_error(ErrorCode::kIo, "toml parse: {}", parsed.error());
  Config c = std::move(parsed).value();
  // Has to run before hold_config_ranges: a queue timeout of 90000 is an error for the user to
  // see, not a value to lower quietly.
  VORN_TRY(check_config_limits(c));
  hold_config_ranges(c);
  // Parsed only to validate it; the record keeps the text. The message gets the path in front,
  // since the policy parser knows nothing of the file.
  if (auto policy = parse_host_key_policy(c.host_key_policy); !policy) {
    return make_error(ErrorCode::kUsage, "{}: {}", path, policy.error().message);
  }
  return c;
}

}  // namespace vorn
