/*
 * Checks the helpers that filter hosts, build their JSON rows and collect notes, retained hosts
 * and aliases. The first test changes one shared list of three hosts step by step, so its later
 * checks depend on the earlier edits. A fixed instant is passed in as the current time, which
 * keeps the expiry results independent of the clock.
 */
#include "cli/host_helpers.hpp"

#include <gtest/gtest.h>

#include "core/json/parse.hpp"
#include "engine/hosts/host_inventory.hpp"
#include "support/saved_host.hpp"

namespace vorn {
namespace {

using test::saved_host;

TEST(HostHelpers, FilterAndRows) {
  std::vector<Host> hosts{saved_host("a"), saved_host("b"), saved_host("c")};
  // The word stands in a different place for each host: capitalised in a note, inside a longer
  // tag, and as a whole tag. The free-text query finds all three.
  hosts[0].note = "Web server";
  hosts[1].tags = {"webservers"};
  hosts[2].tags = {"web"};
  auto kept = filter_hosts_by_query(hosts, std::nullopt, std::string("web"));
  EXPECT_EQ(kept.size(), 3u);
  // The second argument looks at tags and respects case, so neither the note nor the lowercase
  // tags match.
  EXPECT_TRUE(filter_hosts_by_query(hosts, std::string("Web"), std::nullopt).empty());
  EXPECT_EQ(filter_hosts_by_query(hosts, std::nullopt, std::string("")).size(), 3u);

  hosts[0].expires = "2000-01-01T00:00:00Z";
  const Instant now{1'800'000'000, 0};
  json::Value row = host_list_json_row(hosts[0], {}, hosts, now);
  EXPECT_EQ(*row.find("auth"), json::Value("agent/default-keys"));
  EXPECT_EQ(*row.find("expired"), json::Value(true));
  ASSERT_NE(row.find("same_as"), nullptr);
  // The other two hosts share this host's address; the host itself is not listed.
  EXPECT_EQ(row.find("same_as")->as_array().size(), 2u);
  // With an address of its own and no expiry, the row leaves both members out instead of writing
  // empty or false ones.
  Host lone = saved_host("d", "10.9.9.9");
  row = host_list_json_row(lone, {}, hosts, now);
  EXPECT_EQ(row.find("same_as"), nullptr);
  EXPECT_EQ(row.find("expired"), nullptr);
  auto notes = host_status_notes(hosts, std::nullopt, now);
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(notes[0].first, "a");
  // An unsaved host is not retained, which leaves 3 - 1 = 2, yet its alias is still collected.
  hosts[1].unsaved = true;
  EXPECT_EQ(collect_retained_hosts(hosts).size(), 2u);
  EXPECT_EQ(collect_host_aliases(hosts), (std::vector<std::string>{"a", "b", "c"}));
}

TEST(HostEdit, PruneLabelsAndAlgorithms) {
  auto rows = json::parse_value(R"([{"alias":"a","reason":"expired x"},{"alias":"b"}])");
  ASSERT_TRUE(rows.ok());
  EXPECT_EQ(prune_labels(rows->as_array()), (std::vector<std::string>{"a (expired x)", "b ()"}));
  std::vector<Host> hosts{saved_host("a"), saved_host("b"), saved_host("c")};
  hosts[1].algorithms["kex"] = "no-such-kex";
  hosts[2].config_errors = {"already"};
  check_host_algorithms(hosts);
  EXPECT_TRUE(hosts[0].config_errors.empty());
  EXPECT_EQ(hosts[1].config_errors.size(), 1u);
  EXPECT_EQ(hosts[2].config_errors, std::vector<std::string>{"already"});
}

}  // namespace
}  // namespace vorn
