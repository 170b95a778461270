/*
 * Tests the inventory of hosts, secrets and keys, the editing of a saved host and the check of
 * jump chains, each on a temporary data home. The fixture's tests go through HostInventory, so
 * that what one call stores is seen by the next. The two plain tests write hosts.toml themselves
 * and call free functions on it, which lets them start from an unsorted file or a chosen jump.
 */
#include "engine/hosts/host_inventory.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "store/host_store.hpp"
#include "support/saved_host.hpp"
#include "support/temp_dir.hpp"

namespace vorn {
namespace {

using Names = std::vector<std::string>;

using test::saved_host;

class HostInventoryTest : public ::testing::Test {
 protected:
  // Runs before each test body, so the file backend is chosen before open() is called.
  HostInventoryTest() { setenv("VORN_SECRET_BACKEND", "file", 1); }
  HostInventory open() const {
    auto inventory = HostInventory::open(DataHome{dir_.str()});
    EXPECT_TRUE(inventory.ok()) << inventory.error().message;
    return std::move(*inventory);
  }
  test::TempDir dir_;
};

// A host's secrets go with it unless kept; other hosts' and the user's stay.
TEST_F(HostInventoryTest, RemovalTakesTheHostsOwnSecrets) {
  const HostInventory inv = open();
  ASSERT_TRUE(inv.add(saved_host("web"), "pw").ok());
  ASSERT_TRUE(inv.add(saved_host("db"), std::nullopt).ok());
  ASSERT_TRUE(inv.set_host_secret("web", HostSecretKind::kSudo, "s").ok());
  ASSERT_TRUE(inv.set_host_secret("db", HostSecretKind::kPassphrase, "p").ok());
  ASSERT_TRUE(inv.set_user_secret("token", "t").ok());
  // Names come back sorted, not in the order stored. The "pw" given to add() is listed as
  // host/web/password.
  EXPECT_EQ(inv.secret_names(),
            (Names{"host/db/passphrase", "host/web/password", "host/web/sudo", "user/token"}));

  // With false the host's secrets are dropped: both host/web names go in one call.
  auto left = inv.remove("web", false);
  ASSERT_TRUE(left.ok()) << left.error().message;
  EXPECT_TRUE(left->empty());
  EXPECT_EQ(inv.secret_names(), (Names{"host/db/passphrase", "user/token"}));

  // With true they are kept, so the pass phrase's name outlives the host it belonged to.
  ASSERT_TRUE(inv.remove("db", true).ok());
  EXPECT_EQ(inv.secret_names(), (Names{"host/db/passphrase", "user/token"}));
  EXPECT_TRUE(inv.hosts().list()->empty());
  EXPECT_EQ(inv.remove("db", false).error().code, ErrorCode::kNotFound);
}

TEST_F(HostInventoryTest, UserSecretsAreListedWithoutOthers) {
  const HostInventory inv = open();
  ASSERT_TRUE(inv.add(saved_host("web"), "pw").ok());
  for (const char* name : {"b", "a"}) ASSERT_TRUE(inv.set_user_secret(name, "x").ok());
  EXPECT_EQ(*inv.user_secret_names(), (Names{"a", "b"}));
  // The slash separates the parts of a stored name, as in host/web/password, so a user secret's
  // own name may not contain one.
  EXPECT_FALSE(inv.set_user_secret("no/slash", "x").ok());
  // Each fallback is the opposite of the expected value, so an error fails the check instead of
  // passing for an answer.
  EXPECT_EQ(inv.remove_user_secret("a").value_or(false), true);
  EXPECT_EQ(inv.remove_user_secret("a").value_or(true), false);
  EXPECT_EQ(*inv.user_secret_names(), Names{"b"});
  EXPECT_EQ(inv.clear_host_secret("web", HostSecretKind::kPassword).value_or(false), true);
}

// A managed key stays while a saved host names it: the store is not asked to delete it.
TEST_F(HostInventoryTest, AKeyInUseStays) {
  const HostInventory inv = open();
  Host h = saved_host("web");
  h.key_name = "k1";
  ASSERT_TRUE(inv.add(h, std::nullopt).ok());
  auto refused = inv.remove_key("k1");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().code, ErrorCode::kUsage);
  EXPECT_EQ(refused.error().message, "key 'k1' is used by: web");
  ASSERT_TRUE(inv.remove("web", false).ok());
  // No key k1 was ever made. While web names it the use check answers first; with web gone the
  // same call gets as far as the lookup. The change of message shows which of the two stopped it.
  EXPECT_EQ(inv.remove_key("k1").error().message, "key 'k1' not found");
}

TEST(HostEdit, FieldsAndOrder) {
  test::TempDir dir;
  DataHome home{dir.str()};
  std::vector<Host> hosts{saved_host("zz"), saved_host("a")};
  hosts[1].tags = {"a"};
  hosts[1].note = "old";
  hosts[1].key_name = "k1";
  hosts[1].host_key_policy = "strict";
  hosts[1].compression = true;
  // Written out of order on purpose: the edit sorts.
  test::write_file(dir / "hosts.toml", *HostsFile::to_toml(hosts));

  HostEditArgs args;
  args.alias = "a";
  // The host already has tag "a". Adding "a" and "b" and removing "b" must end as just "a": no tag
  // is doubled, and removal wins over an addition in the same edit.
  args.add_tag = {"a", "b"};
  args.rm_tag = {"b"};
  // A note of blanks, an empty host key policy and "default" compression each unset their field,
  // while an empty encoding is stored as an empty string.
  args.note = "   ";
  args.encoding = "";
  // A relative path is made absolute from the current directory. Setting a key file also clears
  // key_name, here "k1".
  args.key = "k.pem";
  args.host_key_policy = "";
  args.compression = "default";
  args.no_legacy_algos = true;
  args.legacy_algos = true;
  args.port = 2222;
  auto edited = apply_host_edit(home, args);
  ASSERT_TRUE(edited.ok()) << edited.error().message;
  EXPECT_EQ(edited->tags, std::vector<std::string>{"a"});
  EXPECT_FALSE(edited->note);
  EXPECT_EQ(edited->encoding, "");
  EXPECT_EQ(edited->key, (std::filesystem::current_path() / "k.pem").string());
  EXPECT_FALSE(edited->key_name);
  EXPECT_FALSE(edited->host_key_policy);
  EXPECT_FALSE(edited->compression);
  EXPECT_FALSE(edited->legacy_algos);
  EXPECT_EQ(edited->port, 2222);
  auto saved = HostStore(home).list();
  ASSERT_TRUE(saved.ok());
  ASSERT_EQ(saved->size(), 2u);
  EXPECT_EQ((*saved)[0].alias, "a");
  EXPECT_EQ((*saved)[0], *edited);
  EXPECT_FALSE(std::filesystem::exists(dir / "hosts.lock"));

  args = HostEditArgs{};
  args.alias = "a";
  args.note = "  kept  ";
  args.key_name = "k2";
  // Blanks around real text are kept as given; only a note with nothing but blanks is cleared.
  EXPECT_EQ(apply_host_edit(home, args)->note, "  kept  ");

  args.alias = "nope";
  auto missing = apply_host_edit(home, args);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().code, ErrorCode::kNotFound);
  EXPECT_EQ(missing.error().message, "unknown host alias 'nope'");
  EXPECT_FALSE(missing.error().hint);
  EXPECT_FALSE(std::filesystem::exists(dir / "hosts.lock"));
}

TEST(HostHelpers, JumpChain) {
  test::TempDir dir;
  DataHome home{dir.str()};
  std::vector<Host> hosts{saved_host("a"), saved_host("b")};
  hosts[1].jump = "a";
  test::write_file(dir / "hosts.toml", *HostsFile::to_toml(hosts));
  HostStore store(home);
  EXPECT_EQ(check_jump_chain(store, "a", "a").error().message, "a host cannot jump through itself");
  EXPECT_EQ(check_jump_chain(store, "a", "b,a").error().message,
            "a host cannot jump through itself");
  // b is saved with jump a, so reaching a through b leads back to a.
  EXPECT_EQ(check_jump_chain(store, "a", "b").error().message, "jump host cycle: a -> b -> a");
  // The blank item before the comma is skipped. c need not be saved, and the chain from b ends at
  // a.
  EXPECT_TRUE(check_jump_chain(store, "c", " , b").ok());
  auto missing = check_jump_chain(store, "a", "nowhere-xyz");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().hint, "add the jump host first (or use user@host[:port])");
}

}  // namespace
}  // namespace vorn
