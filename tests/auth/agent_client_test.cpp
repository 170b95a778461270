/*
 * Checks the agent client at two levels. The `AgentClient` tests talk to live agents over sockets,
 * covering listing, signing, the choice between two agents and waiting for a busy one. The
 * `AgentProtocol` tests pass byte strings straight to the parsers, including truncated ones.
 * Expected key blobs are read from the .pub files that ssh-keygen wrote, so they do not depend on
 * the agent's answers.
 */
#include "engine/auth/agent_client.hpp"

#include <atomic>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "auth/test_agent.hpp"
#include "auth/tool.hpp"
#include "engine/keys/ssh_key.hpp"
#include "engine/keys/ssh_wire.hpp"
#include "support/temp_dir.hpp"

namespace vorn {
namespace {

// A line that does not parse records a failure and yields an empty string, so the caller goes on
// to its own comparison instead of reading a missing value.
std::string blob_of_pub(const std::filesystem::path& pub) {
  auto line = parse_public_key_line(test::read_file(pub));
  EXPECT_TRUE(line.ok());
  return line.ok() ? line->blob : std::string();
}

// The name serves as both file name and key comment, which is why the listing test can expect the
// comment "first". It goes into the shell command unquoted, so keep it to plain characters.
void make_key(const std::filesystem::path& dir, const std::string& name, const std::string& type) {
  auto out = test::run_in(dir, "ssh-keygen -q -t " + type + " -N '' -C " + name + " -f " + name);
  ASSERT_EQ(out.exit_code, 0) << out.err;
}

TEST(AgentClient, ListsIdentitiesInTheAgentsOrder) {
  test::TempDir dir;
  test::TestAgent agent(dir.path());
  make_key(dir.path(), "first", "ed25519");
  make_key(dir.path(), "second", "ecdsa");
  ASSERT_TRUE(agent.add(dir / "first"));
  ASSERT_TRUE(agent.add(dir / "second"));

  auto conn = AgentConnection::open_socket(agent.socket());
  ASSERT_TRUE(conn.ok()) << conn.error().message;
  auto ids = conn->list_identities();
  ASSERT_TRUE(ids.ok()) << ids.error().message;
  ASSERT_EQ(ids->size(), 2u);
  EXPECT_EQ((*ids)[0].blob, blob_of_pub(dir / "first.pub"));
  EXPECT_EQ((*ids)[0].comment, "first");
  EXPECT_EQ((*ids)[1].blob, blob_of_pub(dir / "second.pub"));

  // A sign request for a held key is answered with a signature.
  auto sig = conn->request(agent_sign_request((*ids)[0].blob, "data", 0));
  ASSERT_TRUE(sig.ok());
  // The first byte of an answer is its message type. Checking it is necessary because an agent's
  // refusal is also a successful request, only with a failure message inside. The cast avoids a
  // negative value where char is signed.
  EXPECT_EQ(static_cast<std::uint8_t>((*sig)[0]), agent_msg::kSignResponse);
}

// The OpenSSH agent is used whenever it can be reached, even empty; only an
// agent that cannot be reached falls back to the second socket.
TEST(AgentClient, ChoiceOfAgent) {
  test::TempDir dir;
  // This agent stays empty while the other gets one key, so the number of identities tells which
  // one answered: 0 for this one, 1 for the fallback.
  test::TestAgent openssh(dir.path(), "openssh.sock");
  test::TestAgent pageant(dir.path(), "pageant.sock");
  make_key(dir.path(), "k", "ed25519");
  ASSERT_TRUE(pageant.add(dir / "k"));
  test::ScopedEnv second(kPageantSocketEnv, pageant.socket().c_str());

  struct Case {
    std::string name;
    const char* auth_sock;
    std::size_t identities;  // 0: the empty OpenSSH agent answered
  } cases[] = {
      {"reachable empty agent", openssh.socket().c_str(), 0},
      {"unset", nullptr, 1},
      {"empty", "", 1},
      {"missing socket", "/nonexistent/agent.sock", 1},
      {"not a socket", "/etc/hostname", 1},
  };
  for (const auto& c : cases) {
    // Lives for one round of the loop, so each case starts from its own value of the variable.
    test::ScopedEnv env("SSH_AUTH_SOCK", c.auth_sock);
    AgentConnection conn = open_agent();
    auto ids = conn.list_identities();
    ASSERT_TRUE(ids.ok()) << c.name << ": " << ids.error().message;
    EXPECT_EQ(ids->size(), c.identities) << c.name;
  }

  // Neither agent: opening succeeds, the first request fails.
  test::ScopedEnv no_openssh("SSH_AUTH_SOCK", nullptr);
  // Nests inside `second`, which is still in scope, and replaces its live socket with a path where
  // nothing was created.
  test::ScopedEnv no_pageant(kPageantSocketEnv, (dir / "none.sock").c_str());
  AgentConnection conn = open_agent();
  EXPECT_FALSE(conn.list_identities().ok());
}

// A socket whose backlog is full answers "try again": the open waits and
// retries instead of falling back to the second agent.
TEST(AgentClient, BusySocketIsRetried) {
  test::TempDir dir;
  test::BusySocket busy((dir / "busy.sock").string());
  std::atomic<bool> stop{false};
  // Runs on its own thread because the open blocks while the backlog is full. The future is
  // declared after `busy` and `stop`, so its destructor, which waits for the thread, runs before
  // they go away.
  auto opening = std::async(std::launch::async,
                            [&] { return AgentConnection::open_socket(busy.path(), &stop); });
  // A timeout here means the open is still waiting: it has neither failed nor succeeded after 200
  // ms.
  EXPECT_EQ(opening.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
  busy.make_room();
  Result<AgentConnection> opened = opening.get();
  EXPECT_TRUE(opened.ok()) << opened.error().message;
}

TEST(AgentProtocol, IdentitiesAnswer) {
  const std::vector<AgentIdentity> ids = {{"blob-one", "c1"}, {"blob-two", ""}};
  auto parsed = parse_identities_answer(identities_answer(ids));
  ASSERT_TRUE(parsed.has_value());
  ASSERT_EQ(parsed->size(), 2u);
  EXPECT_EQ((*parsed)[1].blob, "blob-two");

  const std::string full = identities_answer(ids);
  // The last field is the empty comment of the second identity, which is just a four-byte length
  // of zero. Dropping one byte leaves three of those four, so the parser must notice a cut inside
  // a length.
  EXPECT_FALSE(parse_identities_answer(full.substr(0, full.size() - 1)).has_value());
  EXPECT_FALSE(parse_identities_answer(agent_failure()).has_value());
  // A count the data cannot hold is refused without trusting it.
  EXPECT_FALSE(parse_identities_answer(WireWriter().u8(12).u32(0xffffffff).take()).has_value());
}

TEST(AgentProtocol, CertifiedKeyBlob) {
  test::TempDir dir;
  for (const std::string type : {"ed25519", "ecdsa", "rsa"}) {
    // Old files are removed first since the names repeat for each type and ssh-keygen asks before
    // it overwrites a key.
    auto out = test::run_in(dir.path(),
                            "rm -f ca* k*; ssh-keygen -q -t ed25519 -N '' -f ca"
                            " && ssh-keygen -q -t " +
                                type +
                                " -N '' -f k"
                                " && ssh-keygen -q -s ca -I id k.pub");
    ASSERT_EQ(out.exit_code, 0) << out.err;
    const std::string cert = blob_of_pub(dir / "k-cert.pub");
    const std::string plain = blob_of_pub(dir / "k.pub");
    EXPECT_EQ(certified_key_blob(cert), plain) << type;
    // A blob that is already a plain key comes back unchanged, so callers need not tell the two
    // kinds apart.
    EXPECT_EQ(certified_key_blob(plain), plain) << type;
    // Sixty bytes end inside the nonce that follows the type name. For ed25519 the name takes 4 +
    // 32 = 36 bytes, so the key fields are never reached.
    EXPECT_FALSE(certified_key_blob(cert.substr(0, 60)).has_value()) << type;
  }
}

}  // namespace
}  // namespace vorn
