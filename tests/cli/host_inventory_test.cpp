/*
 * Drives HostInventory through adding and removing hosts, secrets and managed keys, and checks how
 * they depend on each other. Each test opens an inventory over its own temporary data home, with
 * the secret backend set to files beforehand. The secret names listed after each step show what a
 * removal took and what it left.
 */
#include "engine/hosts/host_inventory.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

#include "support/temp_dir.hpp"

namespace vorn {
namespace {

using Names = std::vector<std::string>;

Host host(std::string alias) {
  Host h;
  h.alias = std::move(alias);
  h.host = "127.0.0.1";
  h.user = "u";
  return h;
}

// The constructor sets the variable before a test body can call open(), so the inventory finds the
// file backend chosen. The directory is a member and therefore outlives the inventories opened in
// the body.
class HostInventoryTest : public ::testing::Test {
 protected:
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
  // A password given to add is stored as the secret host/web/password, as the list below shows.
  ASSERT_TRUE(inv.add(host("web"), "pw").ok());
  ASSERT_TRUE(inv.add(host("db"), std::nullopt).ok());
  ASSERT_TRUE(inv.set_host_secret("web", HostSecretKind::kSudo, "s").ok());
  ASSERT_TRUE(inv.set_host_secret("db", HostSecretKind::kPassphrase, "p").ok());
  ASSERT_TRUE(inv.set_user_secret("token", "t").ok());
  EXPECT_EQ(inv.secret_names(),
            (Names{"host/db/passphrase", "host/web/password", "host/web/sudo", "user/token"}));

  // With false the host's secrets are removed too, and the empty result means none were left over.
  auto left = inv.remove("web", false);
  ASSERT_TRUE(left.ok()) << left.error().message;
  EXPECT_TRUE(left->empty());
  EXPECT_EQ(inv.secret_names(), (Names{"host/db/passphrase", "user/token"}));

  // With true the passphrase stays in the store even though its host is gone.
  ASSERT_TRUE(inv.remove("db", true).ok());
  EXPECT_EQ(inv.secret_names(), (Names{"host/db/passphrase", "user/token"}));
  EXPECT_TRUE(inv.hosts().list()->empty());
  EXPECT_EQ(inv.remove("db", false).error().code, ErrorCode::kNotFound);
}

TEST_F(HostInventoryTest, UserSecretsAreListedWithoutOthers) {
  const HostInventory inv = open();
  ASSERT_TRUE(inv.add(host("web"), "pw").ok());
  // Stored as b then a, but listed sorted, without the user/ prefix and without the host's
  // password.
  for (const char* name : {"b", "a"}) ASSERT_TRUE(inv.set_user_secret(name, "x").ok());
  EXPECT_EQ(*inv.user_secret_names(), (Names{"a", "b"}));
  EXPECT_FALSE(inv.set_user_secret("no/slash", "x").ok());
  // Each fallback is the opposite of the expected value, so an error fails the check too. Removing
  // an absent secret succeeds with false.
  EXPECT_EQ(inv.remove_user_secret("a").value_or(false), true);
  EXPECT_EQ(inv.remove_user_secret("a").value_or(true), false);
  EXPECT_EQ(*inv.user_secret_names(), Names{"b"});
  EXPECT_EQ(inv.clear_host_secret("web", HostSecretKind::kPassword).value_or(false), true);
}

// A managed key stays while a saved host names it: the store is not asked to delete it.
TEST_F(HostInventoryTest, AKeyInUseStays) {
  const HostInventory inv = open();
  Host h = host("web");
  // No key named k1 is ever stored here, and add accepts the name all the same.
  h.key_name = "k1";
  ASSERT_TRUE(inv.add(h, std::nullopt).ok());
  auto refused = inv.remove_key("k1");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().code, ErrorCode::kUsage);
  EXPECT_EQ(refused.error().message, "key 'k1' is used by: web");
  ASSERT_TRUE(inv.remove("web", false).ok());
  // Once no host names the key, the request gets past the usage check and ends in not found.
  EXPECT_EQ(inv.remove_key("k1").error().message, "key 'k1' not found");
}

}  // namespace
}  // namespace vorn
