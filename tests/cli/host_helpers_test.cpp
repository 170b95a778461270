#include "cli/host_helpers.hpp"

#include <gtest/gtest.h>

#include "engine/hosts/host_inventory.hpp"
#include "store/host_store.hpp"
#include "support/temp_dir.hpp"

namespace vorn {
namespace {

Host host(std::string alias, std::string addr = "10.0.0.1") {
  Host h;
  h.alias = std::move(alias);
  h.host = std::move(addr);
  h.user = "u";
  return h;
}

TEST(HostHelpers, FilterAndRows) {
  std::vector<Host> hosts{host("a"), host("b"), host("c")};
  hosts[0].note = "Web server";
  hosts[1].tags = {"webservers"};
  hosts[2].tags = {"web"};
  auto kept = filter_hosts_by_query(hosts, std::nullopt, std::string("web"));
  EXPECT_EQ(kept.size(), 3u);
  EXPECT_TRUE(filter_hosts_by_query(hosts, std::string("Web"), std::nullopt).empty());
  EXPECT_EQ(filter_hosts_by_query(hosts, std::nullopt, std::string("")).size(), 3u);

  hosts[0].expires = "2000-01-01T00:00:00Z";
  const Instant now{1'800'000'000, 0};
  json::Value row = host_list_json_row(hosts[0], {}, hosts, now);
  EXPECT_EQ(*row.find("auth"), json::Value("agent/default-keys"));
  EXPECT_EQ(*row.find("expired"), json::Value(true));
  ASSERT_NE(row.find("same_as"), nullptr);
  EXPECT_EQ(row.find("same_as")->as_array().size(), 2u);
  Host lone = host("d", "10.9.9.9");
  row = host_list_json_row(lone, {}, hosts, now);
  EXPECT_EQ(row.find("same_as"), nullptr);
  EXPECT_EQ(row.find("expired"), nullptr);
  auto notes = host_status_notes(hosts, std::nullopt, now);
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(notes[0].first, "a");
  hosts[1].unsaved = true;
  EXPECT_EQ(collect_retained_hosts(hosts).size(), 2u);
  EXPECT_EQ(collect_host_aliases(hosts), (std::vector<std::string>{"a", "b", "c"}));
}

TEST(HostHelpers, JumpChain) {
  test::TempDir dir;
  DataHome home{dir.str()};
  std::vector<Host> hosts{host("a"), host("b")};
  hosts[1].jump = "a";
  test::write_file(dir / "hosts.toml", *HostsFile::to_toml(hosts));
  HostStore store(home);
  EXPECT_EQ(check_jump_chain(store, "a", "a").error().message, "a host cannot jump through itself");
  EXPECT_EQ(check_jump_chain(store, "a", "b,a").error().message, "a host cannot jump through itself");
  EXPECT_EQ(check_jump_chain(store, "a", "b").error().message, "jump host cycle: a -> b -> a");
  EXPECT_TRUE(check_jump_chain(store, "c", " , b").ok());
  auto missing = check_jump_chain(store, "a", "nowhere-xyz");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().hint, "add the jump host first (or use user@host[:port])");
}

}  // namespace
}  // namespace vorn
