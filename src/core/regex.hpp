#pragma once
// The one regular-expression type of the engine (busy patterns, responders, filters,
// prompts and markers): Perl-like syntax with leftmost-first matching, Unicode-aware
// \w, \d, \s and \b, (?i) with Unicode case folding and (?m) for line anchors; without
// (?m), ^ and $ anchor at the very start and end of the subject. Positions are byte
// offsets into the UTF-8 subject. A compiled Regex is immutable, cheap to copy and safe
// to search from any number of threads at once.

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/result.hpp"

namespace vorn {

struct RegexOptions {
  /// A pattern a user gave: searches are bounded (match, depth and heap limits), and a
  /// search that reaches a bound counts as no match.
  bool user_pattern = false;
  /// Subjects may hold invalid UTF-8 (raw output); invalid bytes never match a
  /// character. Without it a subject that is not UTF-8 never matches.
  bool invalid_utf_subjects = false;
};

/// A match: the byte range [start, end) of the subject.
struct RegexMatch {
  std::size_t start = 0;
  std::size_t end = 0;
  bool operator==(const RegexMatch&) const = default;
};

/// The groups of one match; group 0 is the whole match.
class RegexCaptures {
 public:
  RegexCaptures(std::string_view subject, std::vector<std::pair<std::size_t, std::size_t>> spans)
      : subject_(subject), spans_(std::move(spans)) {}

  /// The text of group i; none when the group did not take part (or does not exist).
  std::optional<std::string_view> group(std::size_t i) const;
  /// The range of group i; none as for group().
  std::optional<RegexMatch> span(std::size_t i) const;
  std::string_view whole() const { return *group(0); }
  std::size_t size() const { return spans_.size(); }

 private:
  std::string_view subject_;
  std::vector<std::pair<std::size_t, std::size_t>> spans_;  // npos: group unset
};

class Regex {
 public:
  /// Compiles a pattern. Error: USAGE "invalid regex: {reason} at offset {n}".
  static Result<Regex> compile(std::string_view pattern, RegexOptions options = {});

  bool is_match(std::string_view subject) const { return find(subject).has_value(); }
  /// The leftmost-first match that starts at or after `start` (a character boundary).
  std::optional<RegexMatch> find(std::string_view subject, std::size_t start = 0) const;
  std::optional<RegexCaptures> captures(std::string_view subject, std::size_t start = 0) const;
  /// Every successive non-overlapping match; an empty match right where the previous
  /// match ended is skipped.
  std::vector<RegexCaptures> captures_all(std::string_view subject) const;

  /// The subject with every match (as captures_all finds them) replaced.
  std::string replace_all(std::string_view subject,
                          const std::function<std::string(const RegexCaptures&)>& with) const;
  std::string replace_all(std::string_view subject, std::string_view literal) const;

  const std::string& pattern() const;
  /// The number of capturing groups (group 0 not counted).
  std::size_t group_count() const;

 private:
  struct Code;
  explicit Regex(std::shared_ptr<const Code> code) : code_(std::move(code)) {}
  std::shared_ptr<const Code> code_;
};

}  // namespace vorn
