/*
 * Checks how findings from a probe and an optional sample become one list ordered by severity, how
 * that list counts as healthy or not, and how repeated log lines fold into one. The first merge
 * result is also fed to the health check, while the folding cases run from their own table and
 * involve no findings. Expected lists are compared whole, so order matters as much as content.
 */
#include "engine/probe/diag_merge.hpp"

#include <gtest/gtest.h>

namespace vorn {
namespace {

Finding finding(Severity s, std::string message, std::optional<std::string> suggestion = {}) {
  return Finding{s, std::move(message), std::move(suggestion)};
}

TEST(DiagMerge, SampleFindingsJoinUnlessTheirMessageIsKnownThenSortBySeverity) {
  const auto info_a = finding(Severity::kInfo, "A");
  const auto warn_b = finding(Severity::kWarning, "B", "from the probe");
  const auto crit_c = finding(Severity::kCritical, "C");
  // The sample repeats B with another severity and suggestion: the probe's stays.
  const auto merged = merge_diag_findings(
      {info_a, warn_b},
      std::vector<Finding>{crit_c, finding(Severity::kCritical, "B", "from the sample")});
  // The message alone decides whether two findings are the same: B stays a warning although the
  // sample calls it critical, so only C comes before it.
  EXPECT_EQ(merged, (std::vector<Finding>{crit_c, warn_b, info_a}));
  EXPECT_FALSE(diag_healthy(merged));

  // Equal severities keep the probe's findings ahead of the sample's.
  const auto w1 = finding(Severity::kWarning, "w1");
  const auto w2 = finding(Severity::kWarning, "w2");
  const auto w3 = finding(Severity::kWarning, "w3");
  // w2 stays ahead of w1 as given, so the sort must be stable and must not fall back on the
  // message text.
  EXPECT_EQ(merge_diag_findings({w2, info_a, w1}, std::vector<Finding>{w3}),
            (std::vector<Finding>{w2, w1, w3, info_a}));

  // A failed sample adds nothing.
  EXPECT_EQ(merge_diag_findings({info_a, warn_b}, std::nullopt),
            (std::vector<Finding>{warn_b, info_a}));
}

TEST(DiagMerge, HealthyWithOnlyInfoFindingsOrNone) {
  EXPECT_TRUE(diag_healthy({}));
  const std::vector<Finding> infos{finding(Severity::kInfo, "x"), finding(Severity::kInfo, "y")};
  EXPECT_TRUE(diag_healthy(infos));
  const std::vector<Finding> warned{finding(Severity::kInfo, "x"),
                                    finding(Severity::kWarning, "y")};
  EXPECT_FALSE(diag_healthy(warned));
}

TEST(DiagMerge, RecentErrorsScriptIsTheFixedText) {
  EXPECT_EQ(kRecentErrorsScript.size(), 236u);
  // The doubled backslash searches for a backslash followed by n: the script has to leave that
  // escape to the shell's printf.
  EXPECT_NE(kRecentErrorsScript.find("printf '%s\\n' \"$J\""), std::string_view::npos);
}

TEST(DedupeLogLines, FoldsLinesThatDifferOnlyInDigitsOrHost) {
  using Lines = std::vector<std::string>;
  struct Case {
    const char* what;
    std::string text;
    Lines want;
  };
  // With three or more fields, split at single spaces, the first is the time, the second the host
  // and the rest the key, in which digits do not count. Shorter lines are their own key and carry
  // no time. A group keeps its first line and adds its size and the time of its last member: link
  // down 12 and 57 become the line with 12, a count of 2 and 10:04:09.
  const Case cases[] = {
      {"empty", "", {}},
      {"only blanks", " \n\t\r\n\u3000\n", {}},
      {"journal lines",
       "2025-03-01T10:00:01+0000 web1 kernel: eth0: link down 12\n"
       "2025-03-01T10:04:09+0000 web1 kernel: eth0: link down 57\n"
       "2025-03-01T10:09:30+0000 web1 sshd[812]: error: maximum authentication attempts exceeded\n",
       {"2025-03-01T10:00:01+0000 web1 kernel: eth0: link down 12  [\u00d72, last "
        "2025-03-01T10:04:09+0000]",
        "2025-03-01T10:09:30+0000 web1 sshd[812]: error: maximum authentication attempts "
        "exceeded"}},
      {"identical lines, CR LF ends, blanks around",
       "  t1 h x y\r\n\r\nt1 h x y  ",
       {"t1 h x y  [\u00d72, last t1]"}},
      {"the host field takes no part",
       "t1 web1 oom\nt2 web2 oom\n",
       {"t1 web1 oom  [\u00d72, last t2]"}},
      {"one or two fields: no time",
       "panic\npanic\nkernel 7\nkernel 9\n",
       {"panic  [\u00d72, last ]", "kernel 7  [\u00d72, last ]"}},
      {"a later line without time empties last", "t1 h a b\na b\n", {"t1 h a b  [\u00d72, last ]"}},
      {"two spaces make an empty host field",
       "t1  h msg\nt2 x h msg\n",
       {"t1  h msg  [\u00d72, last t2]"}},
      {"two fields: digits anywhere in the line fold",
       "10:01 x\n10:02 x\n",
       {"10:01 x  [\u00d72, last ]"}},
      {"order of first appearance", "t h b\nt h a\nt h b\n", {"t h b  [\u00d72, last t]", "t h a"}},
  };
  for (const auto& c : cases) EXPECT_EQ(dedupe_log_lines(c.text), c.want) << c.what;
}

}  // namespace
}  // namespace vorn
