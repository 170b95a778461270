#include "store/host_rules.hpp"

#include <map>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/scoped_env.hpp"

namespace vorn {
namespace {

using test::ScopedTz;

Instant at(std::string_view rfc3339) { return parse_rfc3339(rfc3339)->instant; }

TEST(HostRules, AliasRule) {
  const std::string max(64, 'a');
  for (const std::string& ok : {max, std::string("a"), std::string("7"), std::string(".hidden"),
                                std::string("_x"), std::string("web-1.prod_eu")}) {
    EXPECT_TRUE(validate_alias(ok).ok()) << ok;
  }
  for (const std::string& bad :
       {max + "a", std::string(""), std::string("-web"), std::string("a b"), std::string("a/b"),
        std::string("me@web"), std::string("k\xC3\xB6ln")}) {
    auto r = validate_alias(bad);
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_EQ(r.error(),
              Error::usage(fmt::format(
                  "invalid alias '{}': use letters, digits, '-', '_', '.' (max 64 chars)", bad)));
  }
}

TEST(HostRules, HostKeyPolicyNames) {
  EXPECT_TRUE(parse_host_key_policy("tofu").ok());
  EXPECT_TRUE(parse_host_key_policy("strict").ok());
  for (const char* bad : {"Tofu", "STRICT", " tofu", "strict ", ""}) {
    EXPECT_EQ(parse_host_key_policy(bad).error(),
              Error::usage(fmt::format("invalid host_key_policy '{}': use tofu or strict", bad)));
  }
}

TEST(HostRules, DurationArguments) {
  EXPECT_EQ(parse_duration_arg(" 4h ")->secs, 4u * 3600);
  EXPECT_EQ(parse_duration_arg("30d")->secs, 30u * 86400);
  EXPECT_EQ(parse_duration_arg("1h 30m")->secs, 5400u);
  for (const char* bad : {" 10 ", "soon", "", "4 parsecs"}) {
    EXPECT_EQ(parse_duration_arg(bad).error(),
              Error::usage(fmt::format("invalid duration '{}': use e.g. 4h, 7d, 30d", bad)));
  }
}

TEST(HostRules, ExpiresArguments) {
  // UTC-3; summer time UTC-2 starts at 00:00 (midnight skipped) and ends at
  // 01:00 (midnight twice).
  const ScopedTz tz("AAA+3BBB+2,M3.2.0/0,M11.1.0/1");
  const Instant now = at("2026-06-01T10:00:00.750+00:00");
  struct Case {
    std::string arg;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {"2026-10-10T12:30:45.999Z", "2026-10-10T12:30:45+00:00"},
      {" 2026-10-10t12:30:45+05:30 ", "2026-10-10T12:30:45+05:30"},
      {"2026-10-10", "2026-10-10T00:00:00-02:00"},
      {"2026-01-10", "2026-01-10T00:00:00-03:00"},
      {"2026-03-08", std::nullopt},                 // the clocks skip that midnight
      {"2026-11-01", "2026-11-01T00:00:00-02:00"},  // the earlier of two
      {"2026-02-30", std::nullopt},
      {"7d", "2026-06-08T08:00:00-02:00"},
      {"4h", "2026-06-01T12:00:00-02:00"},
      {"tomorrow", std::nullopt},
      {"", std::nullopt},
      {"300000000000000d", std::nullopt},  // beyond a 64-bit count of milliseconds
      {"200000000d", std::nullopt},        // beyond the calendar
  };
  for (const Case& c : cases) {
    auto r = parse_expires_at(c.arg, now);
    if (c.expected) {
      ASSERT_TRUE(r.ok()) << c.arg << ": " << r.error().message;
      EXPECT_EQ(*r, *c.expected) << c.arg;
    } else {
      ASSERT_FALSE(r.ok()) << c.arg << " gave " << *r;
      const std::string trimmed(c.arg.substr(c.arg.find_first_not_of(' ') == std::string::npos
                                                 ? c.arg.size()
                                                 : c.arg.find_first_not_of(' ')));
      EXPECT_EQ(r.error(),
                Error::usage(fmt::format("invalid --expires '{}': use a duration (4h, 7d), a date "
                                         "(2026-10-10) or an RFC 3339 time",
                                         trimmed)));
    }
  }
}

TEST(HostRules, StatusNotes) {
  const Instant now = at("2026-06-01T12:00:00+00:00");
  const HumanDuration days30{30u * 86400, 0};
  auto host = [](std::optional<std::string> expires, std::optional<std::string> last_ok) {
    Host h;
    h.expires = std::move(expires);
    if (last_ok) {
      h.facts = Facts{};
      h.facts->last_ok = std::move(last_ok);
    }
    return h;
  };
  struct Case {
    Host host;
    std::optional<HumanDuration> max_age;
    std::optional<std::string> note;
  };
  const Case cases[] = {
      {host("2026-06-01T14:00:00+02:00", std::nullopt), std::nullopt,
       "expired 2026-06-01T14:00:00+02:00"},
      {host("2026-06-01T12:01:00Z", std::nullopt), std::nullopt, std::nullopt},
      {host("2020-01-01T00:00:00Z", "2020-01-01T00:00:00.000+00:00"), days30,
       "expired 2020-01-01T00:00:00Z"},
      {host(std::nullopt, "2026-05-02T11:59:59.000+00:00"), days30,
       "last ok 2026-05-02T11:59:59.000+00:00"},
      {host(std::nullopt, "2026-05-02T12:00:00.000+00:00"), days30, std::nullopt},
      {host(std::nullopt, "2026-05-03T12:00:00.000+00:00"), days30, std::nullopt},
      {host(std::nullopt, "2026-05-02T11:59:59.000+00:00"), std::nullopt, std::nullopt},
      {host("soon", "2020-01-01T00:00:00.000+00:00"), days30,
       "last ok 2020-01-01T00:00:00.000+00:00"},
      {host(std::nullopt, std::nullopt), days30, std::nullopt},
      {host(std::nullopt, "2020-01-01T00:00:00.000+00:00"), HumanDuration{~0ull, 0}, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(status_note(c.host, c.max_age, now), c.note)
        << c.host.expires.value_or("-") << " "
        << (c.host.facts ? c.host.facts->last_ok.value_or("-") : "-");
  }
}

TEST(HostRules, SameTarget) {
  Host a;
  a.alias = "a";
  a.host = "Web.Example";
  a.user = "u";
  Host b = a;
  b.alias = "b";
  b.host = "web.example";
  b.tags = {"x"};
  EXPECT_TRUE(same_target(a, b));
  Host c = b;
  c.port = 2222;
  EXPECT_FALSE(same_target(a, c));
  c = b;
  c.user = "U";
  EXPECT_FALSE(same_target(a, c));
  c = b;
  c.jump = "bastion";
  EXPECT_FALSE(same_target(a, c));
  c = b;
  c.proxy_command = "nc %h %p";
  EXPECT_FALSE(same_target(a, c));
  a.jump = "j";
  c = b;
  c.jump = "j";
  EXPECT_TRUE(same_target(a, c));
}

TEST(HostRules, CommaParts) {
  using Parts = std::vector<std::string_view>;
  struct Case {
    std::string_view text;
    Parts parts;
  };
  const Case cases[] = {
      {"", {}},
      {" , ,", {}},
      {"a", {"a"}},
      {" a , b\t,,c ", {"a", "b", "c"}},
      {"\u00a0j1\u3000,j 2", {"j1", "j 2"}},  // Unicode white space, inner blanks kept
  };
  for (const Case& c : cases) EXPECT_EQ(comma_parts(c.text), c.parts) << c.text;
}

TEST(HostRules, JumpCycles) {
  std::map<std::string, std::string> jumps = {{"A", "x, B"}, {"B", " A "}, {"C", "me@A:22"}};
  const JumpLookup lookup = [&](std::string_view n) -> std::optional<std::string> {
    auto it = jumps.find(std::string(n));
    return it == jumps.end() ? std::nullopt : std::optional<std::string>(it->second);
  };
  std::vector<std::string> path;
  EXPECT_EQ(find_jump_cycle("A", lookup, path), (std::vector<std::string>{"A", "B", "A"}));
  EXPECT_TRUE(path.empty());
  EXPECT_FALSE(find_jump_cycle("C", lookup, path).has_value());
  jumps.clear();
  for (int i = 0; i < 20; ++i) jumps[fmt::format("h{}", i)] = fmt::format("h{}", i + 1);
  EXPECT_FALSE(find_jump_cycle("h0", lookup, path).has_value());
  jumps["h19"] = "h0";  // a ring longer than the search goes is not reported
  EXPECT_FALSE(find_jump_cycle("h0", lookup, path).has_value());
}

TEST(HostRules, UnsupportedConfigurationIsRefused) {
  Host h;
  h.alias = "web";
  EXPECT_TRUE(ensure_supported_config(h).ok());
  h.config_errors = {"Match exec", "knownhostscommand: not implemented"};
  EXPECT_EQ(ensure_supported_config(h).error(),
            Error(ErrorCode::kUsage,
                  "host 'web': unsupported SSH configuration: Match exec; knownhostscommand: not "
                  "implemented",
                  "run `vorn host check-config --ssh-config FILE`; correct the configuration or "
                  "use OpenSSH explicitly for this host"));
}

}  // namespace
}  // namespace vorn
