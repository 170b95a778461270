// PCRE2 behind our Regex type; no PCRE2 type leaves this file.
#define PCRE2_CODE_UNIT_WIDTH 8
#include "core/regex.hpp"

#include <pcre2.h>

#include <fmt/format.h>

#include "core/utf8.hpp"

namespace vorn {
namespace {

// Bounds on searches with patterns users give: a pathological pattern ends its search
// (as no match) instead of pinning a thread or exhausting memory.
constexpr std::uint32_t kUserMatchLimit = 5'000'000;  // backtracking steps per search
constexpr std::uint32_t kUserDepthLimit = 100'000;    // nested backtracking frames
constexpr std::uint32_t kUserHeapLimitKib = 64 * 1024;

struct CodeDeleter {
  void operator()(pcre2_code* c) const { pcre2_code_free(c); }
};
struct MatchDataDeleter {
  void operator()(pcre2_match_data* d) const { pcre2_match_data_free(d); }
};
struct MatchContextDeleter {
  void operator()(pcre2_match_context* c) const { pcre2_match_context_free(c); }
};
struct CompileContextDeleter {
  void operator()(pcre2_compile_context* c) const { pcre2_compile_context_free(c); }
};

std::string error_text(int code) {
  PCRE2_UCHAR buf[256];
  const int n = pcre2_get_error_message(code, buf, sizeof buf);
  if (n < 0) return fmt::format("error {}", code);
  return std::string(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(n));
}

}  // namespace

struct Regex::Code {
  std::string pattern;
  std::unique_ptr<pcre2_code, CodeDeleter> code;
  bool user_pattern = false;
  std::size_t group_count = 0;

  // One search at `start`; the match's groups, or none (also when a bound was reached
  // or the subject is not valid UTF-8 for a pattern that requires it). `utf_checked`:
  // an earlier search from offset 0 already checked the whole subject.
  std::optional<RegexCaptures> search(std::string_view subject, std::size_t start,
                                      bool utf_checked = false) const {
    if (start > subject.size()) return std::nullopt;
    std::unique_ptr<pcre2_match_data, MatchDataDeleter> data(
        pcre2_match_data_create_from_pattern(code.get(), nullptr));
    std::unique_ptr<pcre2_match_context, MatchContextDeleter> context;
    if (user_pattern) {
      context.reset(pcre2_match_context_create(nullptr));
      pcre2_set_match_limit(context.get(), kUserMatchLimit);
      pcre2_set_depth_limit(context.get(), kUserDepthLimit);
      pcre2_set_heap_limit(context.get(), kUserHeapLimitKib);
    }
    auto run = [&](std::uint32_t options) {
      return pcre2_match(code.get(), reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(),
                         start, options, data.get(), context.get());
    };
    const std::uint32_t check = utf_checked ? PCRE2_NO_UTF_CHECK : 0;
    int rc = run(check);
    // The JIT's machine stack is small; the interpreter works from the heap instead.
    if (rc == PCRE2_ERROR_JIT_STACKLIMIT) rc = run(check | PCRE2_NO_JIT);
    if (rc < 0) return std::nullopt;
    const PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(data.get());
    std::vector<std::pair<std::size_t, std::size_t>> spans(group_count + 1);
    for (std::size_t i = 0; i <= group_count; ++i) {
      const bool set = i < static_cast<std::size_t>(rc) && ovector[2 * i] != PCRE2_UNSET;
      spans[i] =
          set ? std::pair<std::size_t, std::size_t>(ovector[2 * i], ovector[2 * i + 1])
              : std::pair<std::size_t, std::size_t>(std::string_view::npos, std::string_view::npos);
    }
    return RegexCaptures(subject, std::move(spans));
  }
};

std::optional<std::string_view> RegexCaptures::group(std::size_t i) const {
  if (i >= spans_.size() || spans_[i].first == std::string_view::npos) return std::nullopt;
  return subject_.substr(spans_[i].first, spans_[i].second - spans_[i].first);
}

std::optional<RegexMatch> RegexCaptures::span(std::size_t i) const {
  if (i >= spans_.size() || spans_[i].first == std::string_view::npos) return std::nullopt;
  return RegexMatch{spans_[i].first, spans_[i].second};
}

Result<Regex> Regex::compile(std::string_view pattern, RegexOptions options) {
  std::unique_ptr<pcre2_compile_context, CompileContextDeleter> context(
      pcre2_compile_context_create(nullptr));
  pcre2_set_newline(context.get(), PCRE2_NEWLINE_LF);
  std::uint32_t flags = PCRE2_UTF | PCRE2_UCP | PCRE2_DOLLAR_ENDONLY | PCRE2_ALT_CIRCUMFLEX;
  if (options.invalid_utf_subjects) flags |= PCRE2_MATCH_INVALID_UTF;
  int error = 0;
  PCRE2_SIZE offset = 0;
  pcre2_code* raw = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(),
                                  flags, &error, &offset, context.get());
  if (raw == nullptr) {
    return Error::from_regex(fmt::format("{} at offset {}", error_text(error), offset));
  }
  auto code = std::make_shared<Code>();
  code->pattern = std::string(pattern);
  code->code.reset(raw);
  code->user_pattern = options.user_pattern;
  // Without JIT support the interpreter runs the same pattern, only slower.
  pcre2_jit_compile(raw, PCRE2_JIT_COMPLETE);
  std::uint32_t captures = 0;
  pcre2_pattern_info(raw, PCRE2_INFO_CAPTURECOUNT, &captures);
  code->group_count = captures;
  return Regex(std::move(code));
}

std::optional<RegexMatch> Regex::find(std::string_view subject, std::size_t start) const {
  std::optional<RegexCaptures> c = code_->search(subject, start);
  if (!c) return std::nullopt;
  return c->span(0);
}

std::optional<RegexCaptures> Regex::captures(std::string_view subject, std::size_t start) const {
  return code_->search(subject, start);
}

std::vector<RegexCaptures> Regex::captures_all(std::string_view subject) const {
  std::vector<RegexCaptures> all;
  std::size_t pos = 0;
  std::optional<std::size_t> last_end;
  while (pos <= subject.size()) {
    // The first search checks the subject's UTF-8 from its start to its end; checking
    // it again at every later match would make iterating quadratic in its length.
    std::optional<RegexCaptures> c = code_->search(subject, pos, last_end.has_value());
    if (!c) break;
    const RegexMatch m = *c->span(0);
    if (m.start == m.end && last_end == m.start) {
      // An empty match where the previous one ended: look again one character on.
      if (m.start >= subject.size()) break;
      std::size_t next = m.start;
      utf8_next(subject, next);
      pos = next;
      continue;
    }
    last_end = m.end;
    pos = m.end;
    all.push_back(std::move(*c));
  }
  return all;
}

std::string Regex::replace_all(std::string_view subject,
                               const std::function<std::string(const RegexCaptures&)>& with) const {
  std::string out;
  out.reserve(subject.size());
  std::size_t copied = 0;
  for (const RegexCaptures& c : captures_all(subject)) {
    const RegexMatch m = *c.span(0);
    out.append(subject.substr(copied, m.start - copied));
    out += with(c);
    copied = m.end;
  }
  out.append(subject.substr(copied));
  return out;
}

std::string Regex::replace_all(std::string_view subject, std::string_view literal) const {
  return replace_all(subject, [literal](const RegexCaptures&) { return std::string(literal); });
}

const std::string& Regex::pattern() const { return code_->pattern; }

std::size_t Regex::group_count() const { return code_->group_count; }

}  // namespace vorn
