#include "engine/ssh/algorithms.hpp"

#include <gtest/gtest.h>

namespace vorn {
namespace {

using Names = std::vector<std::string>;

const Names kMarkers = {"ext-info-c", "ext-info-s", "kex-strict-c-v00@openssh.com",
                        "kex-strict-s-v00@openssh.com"};

Names with_markers(Names v) {
  v.insert(v.end(), kMarkers.begin(), kMarkers.end());
  return v;
}

const Names kStdKex = {"mlkem768x25519-sha256",
                       "curve25519-sha256",
                       "curve25519-sha256@libssh.org",
                       "diffie-hellman-group-exchange-sha256",
                       "diffie-hellman-group18-sha512",
                       "diffie-hellman-group17-sha512",
                       "diffie-hellman-group16-sha512",
                       "diffie-hellman-group15-sha512",
                       "diffie-hellman-group14-sha256",
                       "ecdh-sha2-nistp256",
                       "ecdh-sha2-nistp384",
                       "ecdh-sha2-nistp521"};

TEST(Algorithms, DefaultListsPlainLegacyAndRecordedFirst) {
  auto p = default_algorithm_lists({}, false, false);
  EXPECT_EQ(p.kex_algorithms, with_markers(kStdKex));
  EXPECT_EQ(p.host_key_algorithms,
            (Names{"ssh-ed25519", "ecdsa-sha2-nistp256", "ecdsa-sha2-nistp384",
                   "ecdsa-sha2-nistp521", "rsa-sha2-512", "rsa-sha2-256", "ssh-rsa"}));
  EXPECT_EQ(p.ciphers.size(), 6u);
  EXPECT_EQ(p.macs, (Names{"hmac-sha2-512-etm@openssh.com", "hmac-sha2-256-etm@openssh.com",
                           "hmac-sha2-512", "hmac-sha2-256"}));
  EXPECT_EQ(p.compression, (Names{"none", "zlib@openssh.com", "zlib"}));
  EXPECT_EQ(default_algorithm_lists({}, false, true).compression,
            (Names{"zlib@openssh.com", "zlib", "none"}));

  auto legacy = default_algorithm_lists({}, true, false);
  Names kex = kStdKex;
  kex.insert(kex.end(), {"diffie-hellman-group14-sha1", "diffie-hellman-group-exchange-sha1",
                         "diffie-hellman-group1-sha1"});
  EXPECT_EQ(legacy.kex_algorithms, with_markers(kex));
  EXPECT_EQ(legacy.ciphers.size(), 10u);
  EXPECT_EQ(legacy.ciphers.back(), "3des-cbc");
  EXPECT_EQ(legacy.macs.size(), 6u);
  EXPECT_EQ(legacy.host_key_algorithms, p.host_key_algorithms);

  struct Case {
    Names recorded;
    Names order;
  } cases[] = {
      {{"ecdsa-sha2-nistp384"},
       {"ecdsa-sha2-nistp384", "ssh-ed25519", "ecdsa-sha2-nistp256", "ecdsa-sha2-nistp521",
        "rsa-sha2-512", "rsa-sha2-256", "ssh-rsa"}},
      {{"ssh-rsa"},
       {"rsa-sha2-512", "rsa-sha2-256", "ssh-rsa", "ssh-ed25519", "ecdsa-sha2-nistp256",
        "ecdsa-sha2-nistp384", "ecdsa-sha2-nistp521"}},
      {{"ssh-dss"}, p.host_key_algorithms},
      {{"ssh-rsa", "ssh-ed25519", "ssh-rsa"},
       {"ssh-ed25519", "rsa-sha2-512", "rsa-sha2-256", "ssh-rsa", "ecdsa-sha2-nistp256",
        "ecdsa-sha2-nistp384", "ecdsa-sha2-nistp521"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(default_algorithm_lists(c.recorded, false, false).host_key_algorithms, c.order);
  }
}

TEST(Algorithms, HostExpressionsAndTheirErrors) {
  struct Case {
    std::map<std::string, std::string> algorithms;
    bool legacy;
    std::string error;  // empty: success
  } errors[] = {
      {{{"KexAlgorithms", "+curve25519-sha256"}},
       false,
       "unsupported algorithm option: KexAlgorithms"},
      {{{"pubkeyacceptedalgorithms", "ssh-ed25519"}},
       false,
       "unsupported algorithm option: pubkeyacceptedalgorithms"},
      {{{"kexalgorithms", "-*"}}, false, "algorithm expression leaves no usable algorithms"},
      {{{"hostkeyalgorithms", "+ssh-dss"}}, false, "unsupported algorithm 'ssh-dss'"},
      {{{"macs", "+,x"}, {"ciphers", "a b"}}, false, "invalid algorithm expression 'a b'"},
      {{{"ciphers", "+none"}}, false, "unsupported ciphers: none"},
      // libssh implements neither of these two groups.
      {{{"kexalgorithms", "diffie-hellman-group17-sha512"}},
       false,
       "unsupported kexalgorithms: diffie-hellman-group17-sha512"},
  };
  for (const auto& c : errors) {
    Host h;
    h.algorithms = c.algorithms;
    h.legacy_algos = c.legacy;
    auto r = build_client_config(h, {}, false);
    ASSERT_FALSE(r.ok()) << c.error;
    EXPECT_EQ(r.error(), Error(ErrorCode::kUsage, c.error));
  }

  Host legacy;
  legacy.legacy_algos = true;
  legacy.algorithms = {{"ciphers", "+aes128-cbc"}};
  auto p = build_client_config(legacy, {}, false);
  ASSERT_TRUE(p.ok());
  EXPECT_EQ(p->ciphers, (Names{"chacha20-poly1305@openssh.com", "aes256-gcm@openssh.com",
                               "aes128-gcm@openssh.com", "aes256-ctr", "aes192-ctr", "aes128-ctr",
                               "aes128-cbc"}));
  EXPECT_EQ(p->macs.size(), 6u);  // lists the host did not name keep their legacy additions

  Host first;
  first.algorithms = {{"kexalgorithms", "^curve25519-sha256"}, {"hostkeyalgorithms", "-rsa*"}};
  auto q = build_client_config(first, {}, false);
  ASSERT_TRUE(q.ok());
  Names kex{"curve25519-sha256"};
  for (const auto& n : kStdKex) {
    if (n != "curve25519-sha256") kex.push_back(n);
  }
  EXPECT_EQ(q->kex_algorithms, with_markers(kex));
  EXPECT_EQ(q->host_key_algorithms,
            (Names{"ssh-ed25519", "ecdsa-sha2-nistp256", "ecdsa-sha2-nistp384",
                   "ecdsa-sha2-nistp521", "ssh-rsa"}));

  Host broken;
  broken.alias = "web";
  broken.config_errors = {"a", "b"};
  auto e = build_client_config(broken, {}, false);
  ASSERT_FALSE(e.ok());
  EXPECT_EQ(e.error().message, "host 'web': unsupported SSH configuration: a; b");
}

TEST(Algorithms, BaseConfigTakesKeepaliveFromSettings) {
  Config c;
  auto with = base_client_config(c, default_algorithm_lists({}, false, false));
  EXPECT_EQ(with->keepalive_interval, std::chrono::seconds(30));
  EXPECT_EQ(with->keepalive_max, 3);
  EXPECT_EQ(with->window_size, 2097152u);
  c.keepalive_secs = 0;
  EXPECT_FALSE(base_client_config(c, {})->keepalive_interval.has_value());
  EXPECT_EQ(ssh_identification().rfind("SSH-2.0-libssh_0.12", 0), 0u);
}

}  // namespace
}  // namespace vorn
