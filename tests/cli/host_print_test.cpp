/*
 * Compares the text printed for showing, testing, adding, importing and trusting hosts with exact
 * strings. The formatters get plain values and a fixed instant, so no network or host file is
 * involved.
 */
#include "cli/host_print.hpp"

#include <gtest/gtest.h>

namespace vorn {
namespace {

TEST(HostPrint, ShowLines) {
  Host h;
  h.alias = "web1";
  h.user = "u";
  h.host = "10.0.0.1";
  const Instant now{1'800'000'000, 0};
  // The port was not set, so the default 22 is printed, and unset options give no line.
  EXPECT_EQ(host_show_text(h, {}, now), "web1  u@10.0.0.1:22\nauth: agent/default-keys\n");
  h.compression = false;
  // An expiry equal to now already counts as expired; one hour later it does not.
  h.expires = "2027-01-15T08:00:00Z";  // 1800000000 is 2027-01-15T08:00:00Z
  h.tags = {"a", "b"};
  std::string t = host_show_text(h, {}, now);
  EXPECT_NE(t.find("compression: no\n"), std::string::npos);
  EXPECT_NE(t.find("tags: a, b\nEXPIRED: 2027-01-15T08:00:00Z\n"), std::string::npos) << t;
  h.expires = "2027-01-15T09:00:00Z";
  EXPECT_NE(host_show_text(h, {}, now).find("expires: 2027-01-15T09:00:00Z\n"), std::string::npos);
  // A date that cannot be parsed is shown as written and is not treated as expired.
  h.expires = "soon";
  EXPECT_NE(host_show_text(h, {}, now).find("expires: soon\n"), std::string::npos);
}

TEST(HostPrint, TestAndImport) {
  HostTestResult r;
  r.auth = "publickey";
  r.connect_ms = 12;
  EXPECT_EQ(host_test_text("web1", r), "web1: ok (publickey; connect 12ms) \n");
  r.host_key = "new key recorded";
  EXPECT_EQ(host_added_connected_text("web1", r),
            "added host web1 and connected (publickey; 12ms)\nnew key recorded\n");
  const std::vector<std::string> aliases{"a", "b"};
  const std::vector<std::string> skipped{"c"};
  // The first argument selects the "would add" wording.
  EXPECT_EQ(host_import_text(true, aliases, "/h/.ssh/config", skipped, {}),
            "would add 2 host(s) from /h/.ssh/config: a, b\nskipped: c\n");
  EXPECT_EQ(host_key_presented_text("w", "ssh-ed25519", "SHA256:x", "new"),
            "w presents ssh-ed25519 key SHA256:x (new); NOT trusted.\nhint: after the user verified "
            "it with the server's owner: `vorn host trust w --fingerprint SHA256:x` (the user "
            "confirms in a dialog)\n");
}

}  // namespace
}  // namespace vorn
