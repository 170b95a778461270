#include "core/regex.hpp"

#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace vorn {
namespace {

Regex compiled(std::string_view pattern, RegexOptions options = {}) {
  Result<Regex> r = Regex::compile(pattern, options);
  EXPECT_TRUE(r.ok()) << pattern << ": " << (r.ok() ? "" : r.error().message);
  return std::move(r).value();
}

std::vector<RegexMatch> matches(const Regex& re, std::string_view subject) {
  std::vector<RegexMatch> out;
  for (const RegexCaptures& c : re.captures_all(subject)) out.push_back(*c.span(0));
  return out;
}

TEST(Regex, CompileErrorsAreUsageErrors) {
  Result<Regex> r = Regex::compile("(unclosed");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().code, ErrorCode::kUsage);
  EXPECT_EQ(r.error().message, "invalid regex: missing closing parenthesis at offset 9");
  EXPECT_FALSE(r.error().hint.has_value());
}

TEST(Regex, Semantics) {
  struct Case {
    std::string pattern;
    std::string subject;
    bool matches;
  };
  const std::vector<Case> cases = {
      {"a|ab", "ab", true},
      {R"(^b)", "a\nb", false},  // without (?m), ^ is the start of the subject
      {R"((?m)^b)", "a\nb", true},
      {R"(a$)", "a\n", false},  // and $ its very end, not before a final LF
      {R"((?m)a$)", "a\nb", true},
      {R"(\w+)", "é", true},  // Unicode-aware classes
      {R"(^\d$)", "٣", true},
      {R"(^\s$)", "\u3000", true},
      {R"(\bcafé\b)", "un café noir", true},
      {R"(\berror\b)", "terror", false},
      {R"((?i)ПАРОЛЬ)", "пароль", true},  // Unicode case folding
      {R"((?i)straße)", "STRASSE", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(compiled(c.pattern).is_match(c.subject), c.matches)
        << c.pattern << " ~ " << c.subject;
  }
}

TEST(Regex, FindAndCaptures) {
  const Regex re = compiled(R"((\w+)=(\d+)?)");
  std::optional<RegexCaptures> c = re.captures("x a=1 b=");
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(c->whole(), "a=1");
  EXPECT_EQ(c->group(1), "a");
  EXPECT_EQ(c->group(2), "1");
  EXPECT_EQ(c->span(0), (RegexMatch{2, 5}));
  EXPECT_EQ(re.group_count(), 2u);

  c = re.captures("x a=1 b=", 5);
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(c->whole(), "b=");
  EXPECT_EQ(c->group(2), std::nullopt);  // did not take part
  EXPECT_EQ(c->group(7), std::nullopt);
  EXPECT_EQ(re.find("nothing"), std::nullopt);
}

TEST(Regex, IterationAndReplacement) {
  EXPECT_EQ(matches(compiled("a"), "aba"), (std::vector<RegexMatch>{{0, 1}, {2, 3}}));
  EXPECT_EQ(matches(compiled(""), "ab"), (std::vector<RegexMatch>{{0, 0}, {1, 1}, {2, 2}}));
  // No empty match right where the previous match ended.
  EXPECT_EQ(matches(compiled("b|(?:)+"), "abc"), (std::vector<RegexMatch>{{0, 0}, {1, 2}, {3, 3}}));
  EXPECT_EQ(matches(compiled(""), "é"), (std::vector<RegexMatch>{{0, 0}, {2, 2}}));

  const Regex kv = compiled(R"((\w+)=(\w+))");
  EXPECT_EQ(kv.replace_all("a=1, b=2",
                           [](const RegexCaptures& c) {
                             return std::string(*c.group(2)) + "=" + std::string(*c.group(1));
                           }),
            "1=a, 2=b");
  EXPECT_EQ(compiled(R"((?m)^#.*\n?)").replace_all("#x\nkeep\n#y", ""), "keep\n");
}

TEST(Regex, InvalidUtf8Subjects) {
  const std::string subject = "ok \xFF error";
  EXPECT_FALSE(compiled("error").is_match(subject));  // a UTF-8 pattern refuses the subject
  const Regex lenient = compiled("error", {.invalid_utf_subjects = true});
  EXPECT_EQ(lenient.find(subject), (RegexMatch{5, 10}));
  EXPECT_FALSE(compiled(".", {.invalid_utf_subjects = true}).is_match("\xFF"));
  // Iteration checks the subject once, at its first search: a subject that is not UTF-8
  // gives no match at all, neither before nor after the bad byte.
  const std::string bad = "o\xFFo";
  EXPECT_TRUE(compiled("o").captures_all(bad).empty());
  EXPECT_EQ(compiled("o").replace_all(bad, "0"), bad);
  EXPECT_EQ(matches(lenient, "error \xFF error"), (std::vector<RegexMatch>{{0, 5}, {8, 13}}));
}

TEST(Regex, UserPatternsAreBounded) {
  // Catastrophic backtracking: a bounded search gives up (no match) instead of hanging.
  const std::string subject = std::string(40, 'a') + "!";
  const Regex user = compiled("^(a|a)*$", {.user_pattern = true});
  EXPECT_FALSE(user.is_match(subject));
  EXPECT_TRUE(user.is_match("aaa"));
}

TEST(Regex, SharedAcrossThreads) {
  const Regex re = compiled(R"(id=(\d+))");
  std::vector<std::thread> threads;
  std::vector<int> hits(8, 0);
  for (std::size_t t = 0; t < hits.size(); ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        const std::string s = "x id=" + std::to_string(i) + " y";
        if (re.captures(s)->group(1) == std::to_string(i)) ++hits[t];
      }
    });
  }
  for (std::thread& th : threads) th.join();
  for (int h : hits) EXPECT_EQ(h, 200);
}

}  // namespace
}  // namespace vorn
