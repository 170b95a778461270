#include "engine/ssh/diagnosis.hpp"

#include <gtest/gtest.h>

#include "engine/ssh/connect.hpp"
#include "engine/ssh/connect_event.hpp"
#include "env/ssh_env.hpp"
#include "harness/fake_peer.hpp"
#include "harness/net_util.hpp"
#include "harness/relay.hpp"
#include "support/eventually.hpp"

namespace vorn::test {
namespace {

constexpr const char* kCheckHost =
    "check host/port with `vorn host show <alias>`; the host may be down or unreachable";
constexpr const char* kLocalProxy =
    "a local proxy/VPN (TUN) intercepts TCP on this machine: even 192.0.2.1 (a never-routed test "
    "address) accepts connections, so the proxy accepted this one and could not reach the "
    "target. Check the proxy's rule/outbound for this address and port (its connection log), or "
    "exclude the address from the TUN; not a server or credential problem";

Host host_at(const std::string& address, std::uint16_t port) {
  Host h;
  h.alias = "web";
  h.host = address;
  h.port = port;
  h.user = "deploy";
  return h;
}

Error connect_error(SshEnv& env, const Host& host) {
  auto r = env.run(connect_host(env.context(), host, nullptr));
  EXPECT_FALSE(r.ok());
  return r.ok() ? Error() : r.error();
}

// `message` with each "{P}" replaced by the port.
std::string with_port(std::string message, std::uint16_t port) {
  for (auto pos = message.find("{P}"); pos != std::string::npos; pos = message.find("{P}")) {
    message.replace(pos, 3, std::to_string(port));
  }
  return message;
}

TEST(Diagnosis, EveryFakePeerGetsItsWording) {
  using K = FakePeer::Kind;
  std::string hundred(100, 'x');
  hundred[0] = '<';
  struct Case {
    K kind;
    std::string payload;
    std::uint64_t timeout_secs;
    ErrorCode code;
    std::string message;  // "{P}" stands for the port
    std::string hint;
  } cases[] = {
      {K::kRefused, "", 5, ErrorCode::kConnect,
       "connect to deploy@127.0.0.2:{P}: tcp connect to 127.0.0.2:{P}: Connection refused (os "
       "error 111)",
       "nothing listens on that port: check the port and that sshd is running"},
      {K::kCloseAtOnce, "", 5, ErrorCode::kConnect,
       "connect to deploy@127.0.0.2:{P}: TCP accepted, then closed/reset before any SSH banner "
       "(Socket error: disconnected)",
       "nothing SSH answered: a firewall/IP block on the server side (security group, "
       "hosts.deny, fail2ban) or sshd MaxStartups exhausted. Not a credential problem; ask the "
       "user to check the firewall"},
      {K::kHttpReply, "", 5, ErrorCode::kConnect,
       R"(connect to deploy@127.0.0.2:{P}: not an SSH server; it sent "HTTP/1.1 400 Bad Request\r\nServer: fake\r\nContent-Length: 0\r\nConne")",
       "fix the port: `vorn host edit <alias> --port N`"},
      {K::kSshOnly, "", 5, ErrorCode::kConnect,
       R"(connect to deploy@127.0.0.2:{P}: not an SSH server; it sent "SSH")",
       "fix the port: `vorn host edit <alias> --port N`"},
      {K::kSendThenClose, hundred, 5, ErrorCode::kConnect,
       "connect to deploy@127.0.0.2:{P}: not an SSH server; it sent \"<" + std::string(63, 'x') +
           "\"",
       "fix the port: `vorn host edit <alias> --port N`"},
      {K::kSendThenClose, "SSH-", 5, ErrorCode::kConnect,
       "connect to deploy@127.0.0.2:{P}: ssh: the server closed the connection during the SSH "
       "handshake",
       "usually no common kex/cipher/host-key algorithm, or an IDS cutting the session; compare "
       "with `ssh -v`"},
      {K::kSendThenClose, "\x01\x02\xff\x1b", 5, ErrorCode::kConnect,
       R"(connect to deploy@127.0.0.2:{P}: not an SSH server; it sent "\u{1}\u{2}�\u{1b}")",
       "fix the port: `vorn host edit <alias> --port N`"},
      {K::kBannerThenStall, "", 0, ErrorCode::kTimeout,
       "SSH handshake with deploy@127.0.0.2:{P} timed out after 1s",
       "slow or lossy network path; retry, or raise connect_timeout_secs in config.toml"},
      {K::kSilent, "", 1, ErrorCode::kTimeout,
       "connected to deploy@127.0.0.2:{P} but no SSH banner within 1s",
       "port is probably not SSH (e.g. HTTP) or sshd is stalled"},
  };
  for (const auto& c : cases) {
    FakePeer peer(c.kind, c.payload, "127.0.0.2");
    SshEnv env;
    env.context().config.connect_timeout_secs = c.timeout_secs;
    Error e = connect_error(env, host_at("127.0.0.2", peer.port()));
    const std::string message = with_port(c.message, peer.port());
    EXPECT_EQ(e.code, c.code) << message;
    EXPECT_EQ(e.message, message);
    EXPECT_EQ(e.hint, c.hint) << message;
  }
}

// The server's answer arrives after the connection took in what had come and
// before libssh's next call reads: held so by the step hook, which lets the peer
// answer and waits until the answer (and a close that follows it) has reached this
// side. The first call sends the client's banner, a later one reads. The wording
// is still the one for what the server sent, and a banner that comes so is read:
// the client's key exchange follows it, on which that peer closes.
TEST(Diagnosis, BytesThatComeJustBeforeTheLibraryReadsAreQuoted) {
  using K = FakePeer::Kind;
  struct Case {
    K kind;
    std::string answer;
    std::string message;  // "{P}" stands for the port
  } cases[] = {
      {K::kAnswerOnRelease, FakePeer::kHttpResponse,
       R"(connect to deploy@127.0.0.2:{P}: not an SSH server; it sent "HTTP/1.1 400 Bad Request\r\nServer: fake\r\nContent-Length: 0\r\nConne")"},
      {K::kAnswerOnRelease, "SSH",
       R"(connect to deploy@127.0.0.2:{P}: not an SSH server; it sent "SSH")"},
      {K::kAnswerOnRelease, "SSH-",
       "connect to deploy@127.0.0.2:{P}: ssh: the server closed the connection during the "
       "SSH handshake"},
      {K::kBannerOnRelease, FakePeer::kBanner,
       "connect to deploy@127.0.0.2:{P}: ssh: the server closed the connection during the "
       "SSH handshake"},
  };
  for (const auto& c : cases) {
    FakePeer peer(c.kind, c.answer, "127.0.0.2");
    SshEnv env;
    // The hold, not the connect limit, decides how long the answer takes.
    env.context().config.connect_timeout_secs = 300;
    int steps = 0;
    env.context().before_handshake_step = [&] {
      if (++steps != 2) return;
      peer.release();
      ASSERT_TRUE(eventually([&] {
        auto s = arrived_from(peer.port());
        return s && s->unread >= c.answer.size() &&
               (s->peer_closed || c.kind != K::kAnswerOnRelease);
      }));
    };
    Error e = connect_error(env, host_at("127.0.0.2", peer.port()));
    EXPECT_GE(steps, 2);
    EXPECT_EQ(e.code, ErrorCode::kConnect);
    EXPECT_EQ(e.message, with_port(c.message, peer.port()));
  }
}

TEST(Diagnosis, AnInterceptingProxyIsNamedWhenTheProbeIsAccepted) {
  // The probe goes to the probe address on the host's port: a listener there
  // plays the local proxy that accepts everything.
  FakePeer closing(FakePeer::Kind::kCloseAtOnce, "", "127.0.0.2");
  FakePeer proxy(FakePeer::Kind::kSilent, "", SshEnv::kProbeAddress, closing.port());
  SshEnv env;
  Error e = connect_error(env, host_at("127.0.0.2", closing.port()));
  EXPECT_EQ(e.message,
            "TCP accepted, then closed/reset before any SSH banner (Socket error: "
            "disconnected)");
  EXPECT_EQ(e.hint, kLocalProxy);

  FakePeer silent(FakePeer::Kind::kSilent, "", "127.0.0.2");
  FakePeer proxy2(FakePeer::Kind::kSilent, "", SshEnv::kProbeAddress, silent.port());
  env.context().config.connect_timeout_secs = 1;
  e = connect_error(env, host_at("127.0.0.2", silent.port()));
  EXPECT_EQ(e.code, ErrorCode::kTimeout);
  EXPECT_EQ(e.hint, kLocalProxy);
}

// Also behind a notice: a server may send lines of text before its version
// line, and one that pushes the version line past the recorded first bytes (61 bytes
// with CR LF, then the "SSH" of the version line make the 64) is still an SSH server's,
// whose failed key exchange is what the answer names. The relay writes the notice
// before it passes on anything of the server's.
TEST(Diagnosis, NoCommonAlgorithmGetsTheLegacyHint) {
  VORN_START_SSHD(sshd, SshdOptions{});
  Relay relay(sshd->address(), sshd->port());
  relay.greet_with("This system is for authorised use only; activity is logged.\r\n");
  SshEnv env;
  for (const bool noticed : {false, true}) {
    SCOPED_TRACE(noticed ? "behind a notice" : "direct");
    Host h = SshEnv::host_for(*sshd, "old-router");
    if (noticed) {
      h.host = relay.address();
      h.port = relay.port();
    }
    h.legacy_algos = true;
    h.algorithms = {{"kexalgorithms", "diffie-hellman-group1-sha1"}};
    Error e = connect_error(env, h);
    EXPECT_EQ(e.code, ErrorCode::kConnect);
    EXPECT_NE(e.message.find("no common algorithm"), std::string::npos) << e.message;
    EXPECT_EQ(e.hint,
              "the server offers only algorithms that are off by default (old device?); allow "
              "them with `vorn host edit old-router --legacy-algos`");
  }
  EXPECT_EQ(relay.connections(), 1);
}

// Which first bytes make an SSH server: a line that begins with "SSH-", or a full
// record that ends in the start of one; "SSH-" inside a line does not.
TEST(Diagnosis, AVersionLineIsFoundAtTheStartOfAnyLine) {
  const std::string notice = "This system is for authorised use only; activity is logged.\r\n";
  const std::string sixty_four(64, 'x');
  struct Case {
    std::string bytes;
    bool ssh;
  } cases[] = {
      {"SSH-2.0-OpenSSH_9.2\r\n", true},
      {notice + "SSH", true},  // 64 bytes, cut inside the version line
      {std::string(60, '=') + "\r\nSS", true},
      {"Welcome\nSSH-2.0-x\r\n", true},
      {"a\r\nb\r\nSSH-2.0-x", true},
      {"SSH", false},  // all the server sent
      {"Welcome\r\nSSH", false},
      {"HTTP/1.1 400 Bad Request\r\nServer: SSH-2.0-lookalike\r\n", false},
      {sixty_four, false},
      {std::string(60, '=') + "\r\nab", false},
  };
  const SshLibraryError lib{SshLibraryError::Kind::kOther, "kex error"};
  Host h = host_at("db1", 2222);
  for (const auto& c : cases) {
    const Error e = handshake_diagnosis(lib, c.bytes);
    EXPECT_EQ(e.message == "ssh: kex error", c.ssh) << c.bytes << ": " << e.message;
    ConnectFacts f;
    f.host = &h;
    f.first_bytes = c.bytes;
    EXPECT_EQ(timeout_diagnosis(f).message.starts_with("SSH handshake with"), c.ssh) << c.bytes;
  }
}

// A peer that accepts and then resets gets one diagnosis whatever wins the
// race, its reset or the client's reading of its connect (which once answered "tcp
// connect to ...: Connection reset by peer" in about one try in ten). Each order is
// held: the peer resets when released, from the hook before the connect's outcome is
// read or from the one before the handshake's first step, and the hook returns once
// the reset has reached this side (the connection is gone from the TCP table).
TEST(Diagnosis, APeerThatAcceptsAndResetsGetsOneWordingInEitherOrder) {
  for (const bool before_outcome : {true, false}) {
    SCOPED_TRACE(before_outcome ? "reset before the connect's outcome" : "reset after it");
    FakePeer peer(FakePeer::Kind::kResetOnRelease, "", "127.0.0.2");
    SshEnv env;
    env.context().config.connect_timeout_secs = 300;  // the holds decide
    bool released = false;
    auto reset_now = [&] {
      if (released) return;
      released = true;
      ASSERT_TRUE(eventually([&] { return arrived_from(peer.port()).has_value(); }));
      peer.release();
      ASSERT_TRUE(eventually([&] { return !arrived_from(peer.port()).has_value(); }));
    };
    (before_outcome ? env.context().before_connect_check : env.context().before_handshake_step) =
        reset_now;
    Error e = connect_error(env, host_at("127.0.0.2", peer.port()));
    EXPECT_TRUE(released);
    EXPECT_EQ(e.code, ErrorCode::kConnect);
    EXPECT_EQ(e.message, with_port("connect to deploy@127.0.0.2:{P}: TCP accepted, then "
                                   "closed/reset before any SSH banner (Socket error: "
                                   "disconnected)",
                                   peer.port()));
    EXPECT_EQ(e.hint,
              "nothing SSH answered: a firewall/IP block on the server side (security group, "
              "hosts.deny, fail2ban) or sshd MaxStartups exhausted. Not a credential problem; "
              "ask the user to check the firewall");
  }
}

TEST(Diagnosis, PureWordingRules) {
  using namespace std::string_literals;
  EXPECT_EQ(quote_bytes("a\"b\\c\t\r\n\0z\x7f\xe2\x80\x8b\xc3\xa9"s),
            R"("a\"b\\c\t\r\n\0z\u{7f}\u{200b}é")");

  Host h = host_at("db1", 2222);
  h.alias = "db";
  std::string trust =
      "never bypass; ask the user to verify the presented fingerprint with the server's owner, "
      "then `vorn host trust db --fingerprint FP` (the user confirms in a dialog)";
  Error lib(ErrorCode::kConnect, "ssh: kex failed", "old hint");
  struct Case {
    std::optional<HostKeyOutcome> outcome;
    Error in;
    Error out;
  } cases[] = {
      {HostKeyOutcome{HostKeyOutcome::Kind::kChanged, "SHA256:x", false, "/h/known_hosts", 7}, lib,
       Error(ErrorCode::kHostKeyMismatch,
             "HOST KEY CHANGED for db1:2222 \u2014 presented key SHA256:x does not match "
             "/h/known_hosts:7. This may indicate a man-in-the-middle attack or a reinstalled "
             "server.",
             trust)},
      {HostKeyOutcome{HostKeyOutcome::Kind::kUnknownStrict, "SHA256:x", false, "", 0}, lib,
       Error(ErrorCode::kHostKeyMismatch,
             "unknown host key SHA256:x for db1:2222 (host_key_policy=strict)", trust)},
      {HostKeyOutcome{HostKeyOutcome::Kind::kRevoked, "SHA256:x", false, "/r", 2}, lib,
       Error(ErrorCode::kHostKeyMismatch, "host key SHA256:x of db1:2222 is REVOKED (/r:2)",
             "the key was explicitly revoked; do not connect, tell the user")},
      {HostKeyOutcome{HostKeyOutcome::Kind::kNewKey, "SHA256:x", true, "", 0},
       Error(ErrorCode::kTimeout, "ssh: late"),
       Error(ErrorCode::kTimeout, "connect to deploy@db1:2222: ssh: late", kCheckHost)},
      {std::nullopt, lib,
       Error(ErrorCode::kConnect, "connect to deploy@db1:2222: ssh: kex failed", "old hint")},
      {std::nullopt, Error(ErrorCode::kConnect, "kex: No Common algorithm", "old hint"),
       Error(ErrorCode::kConnect, "connect to deploy@db1:2222: kex: No Common algorithm",
             "the server offers only algorithms that are off by default (old device?); allow "
             "them with `vorn host edit db --legacy-algos`")},
  };
  for (const auto& c : cases) EXPECT_EQ(connect_error_with_hint(c.in, h, c.outcome), c.out);

  using K = SshLibraryError::Kind;
  EXPECT_EQ(ssh_error_to_error({K::kTimeout, "Timeout x"}),
            Error(ErrorCode::kTimeout, "ssh: Timeout x"));
  EXPECT_EQ(ssh_error_to_error({K::kOther, "boom"}), Error(ErrorCode::kConnect, "ssh: boom"));

  h.proxy_command = "nc %h %p";
  EXPECT_EQ(proxy_handshake_error({K::kOther, "boom"}, h, false, "").hint,
            "check the ProxyCommand `nc %h %p`");
  EXPECT_EQ(proxy_handshake_error({K::kOther, "boom"}, h, false, "no route").hint,
            "check the ProxyCommand `nc %h %p`; it printed: no route");
  EXPECT_FALSE(proxy_handshake_error({K::kOther, "boom"}, h, true, "x").hint.has_value());

  ConnectFacts f;
  f.host = &h;
  f.limit_secs = 3;
  EXPECT_EQ(timeout_diagnosis(f),
            Error(ErrorCode::kTimeout,
                  "no SSH handshake through the ProxyCommand to deploy@db1:2222 within 3s",
                  "check the ProxyCommand; it printed: "));
  f.jump_given = true;
  EXPECT_EQ(timeout_diagnosis(f).message, "SSH handshake with deploy@db1:2222 timed out after 3s");
  h.proxy_command.reset();
  f.jump_given = false;
  EXPECT_EQ(timeout_diagnosis(f),
            Error(ErrorCode::kTimeout, "tcp connect to deploy@db1:2222 timed out after 3s",
                  "host unreachable: wrong address/port, firewall, or needs a jump host (`vorn "
                  "host edit <alias> --jump J`)"));
  f.first_bytes = "HTTP";
  EXPECT_EQ(timeout_diagnosis(f).message, "deploy@db1:2222 is not an SSH server; it sent \"HTTP\"");
}

TEST(ConnectEvent, LastSuccessNoteAndShortTimestamps) {
  EXPECT_EQ(short_timestamp("2025-03-04T05:06:07Z"), "2025-03-04 05:06");
  EXPECT_EQ(short_timestamp("2025-03-04"), "2025-03-04");
  EXPECT_EQ(short_timestamp("TTTTTTTTTTTTTTTT"), "                ");
  Instant now = parse_rfc3339("2026-01-01T00:00:00Z")->instant;
  auto facts = [](const char* addr) {
    Facts f;
    f.last_ok = "2025-03-04T05:06:07+00:00";
    f.last_addr = addr;
    return f;
  };
  Host h;
  h.alias = "web";
  h.host = "10.0.0.5";
  h.port = 22;
  Error e(ErrorCode::kConnect, "m", "first");
  struct Case {
    std::optional<Facts> facts;
    std::optional<std::string> expires;
    std::string hint;
  } cases[] = {
      {std::nullopt, std::nullopt, "first; no successful connection recorded: check address/port"},
      {facts("10.0.0.5:22"), std::nullopt,
       "first; last ok 2025-03-04 05:06 at this address: server down, address changed (cloud IP, "
       "released machine) or firewall changed; ask the user for the current address, then `vorn "
       "host edit web --host NEW`"},
      {facts("10.0.0.9:22"), std::nullopt,
       "first; last ok 2025-03-04 05:06 at 10.0.0.9:22 (address since changed: verify it)"},
      {std::nullopt, "2025-12-31T00:00:00Z",
       "first; host expired 2025-12-31 00:00 (probably released; `vorn host rm web`); no "
       "successful connection recorded: check address/port"},
      {std::nullopt, "2026-12-31T00:00:00Z",
       "first; no successful connection recorded: check address/port"},
      {std::nullopt, "not a date", "first; no successful connection recorded: check address/port"},
  };
  for (const auto& c : cases) {
    h.facts = c.facts;
    h.expires = c.expires;
    EXPECT_EQ(add_last_success_note(e, h, now).hint, c.hint);
  }
  h.facts.reset();
  h.expires.reset();
  EXPECT_EQ(add_last_success_note(Error(ErrorCode::kConnect, "m"), h, now).hint,
            "no successful connection recorded: check address/port");
  // Unchanged: other codes, unsaved hosts, the local-proxy diagnosis.
  EXPECT_EQ(add_last_success_note(Error(ErrorCode::kAuth, "m", "x"), h, now).hint, "x");
  EXPECT_EQ(add_last_success_note(Error(ErrorCode::kConnect, "m", kLocalProxy), h, now).hint,
            kLocalProxy);
  h.unsaved = true;
  EXPECT_EQ(add_last_success_note(e, h, now).hint, "first");
}

}  // namespace
}  // namespace vorn::test
