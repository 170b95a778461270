/*
 * Runs apply_host_edit against a real hosts.toml in a temporary directory and checks the result
 * twice: on the Host it returns and on the list HostStore reads back from disk. The first test
 * goes through one DataHome in sequence, so later edits start from what earlier ones saved. The
 * second test needs no files and checks the labels and algorithm errors worked out from rows and
 * hosts in memory.
 */
#include "engine/hosts/host_inventory.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "cli/host_helpers.hpp"
#include "core/json/parse.hpp"
#include "store/host_store.hpp"
#include "support/temp_dir.hpp"

namespace vorn {
namespace {

Host host(std::string alias) {
  Host h;
  h.alias = std::move(alias);
  h.host = "127.0.0.1";
  h.user = "u";
  return h;
}

TEST(HostEdit, FieldsAndOrder) {
  test::TempDir dir;
  DataHome home{dir.str()};
  std::vector<Host> hosts{host("zz"), host("a")};
  hosts[1].tags = {"a"};
  hosts[1].note = "old";
  hosts[1].key_name = "k1";
  hosts[1].host_key_policy = "strict";
  hosts[1].compression = true;
  // Written out of order on purpose: the edit sorts.
  test::write_file(dir / "hosts.toml", *HostsFile::to_toml(hosts));

  HostEditArgs args;
  args.alias = "a";
  // Additions are applied before removals, and a tag already present is not doubled: {a} plus {a,
  // b} gives {a, b}, and taking b away leaves {a}.
  args.add_tag = {"a", "b"};
  args.rm_tag = {"b"};
  // A note of blanks alone clears the old one, while the later edit shows that a note with text
  // keeps its outer spaces.
  args.note = "   ";
  args.encoding = "";
  // A relative key path is stored absolute, based on the current directory, and setting it drops
  // key_name.
  args.key = "k.pem";
  args.host_key_policy = "";
  args.compression = "default";
  // With both flags given, the negative one wins.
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
  // The lock file must be gone after a successful edit and after a refused one.
  EXPECT_FALSE(std::filesystem::exists(dir / "hosts.lock"));

  args = HostEditArgs{};
  args.alias = "a";
  args.note = "  kept  ";
  args.key_name = "k2";
  EXPECT_EQ(apply_host_edit(home, args)->note, "  kept  ");

  args.alias = "nope";
  auto missing = apply_host_edit(home, args);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().code, ErrorCode::kNotFound);
  EXPECT_EQ(missing.error().message, "unknown host alias 'nope'");
  EXPECT_FALSE(missing.error().hint);
  EXPECT_FALSE(std::filesystem::exists(dir / "hosts.lock"));
}

TEST(HostEdit, PruneLabelsAndAlgorithms) {
  auto rows = json::parse_value(R"([{"alias":"a","reason":"expired x"},{"alias":"b"}])");
  ASSERT_TRUE(rows.ok());
  EXPECT_EQ(prune_labels(rows->as_array()), (std::vector<std::string>{"a (expired x)", "b ()"}));
  std::vector<Host> hosts{host("a"), host("b"), host("c")};
  // An unknown algorithm name adds one error, while the host that already has an error keeps just
  // that one.
  hosts[1].algorithms["kex"] = "no-such-kex";
  hosts[2].config_errors = {"already"};
  check_host_algorithms(hosts);
  EXPECT_TRUE(hosts[0].config_errors.empty());
  EXPECT_EQ(hosts[1].config_errors.size(), 1u);
  EXPECT_EQ(hosts[2].config_errors, std::vector<std::string>{"already"});
}

}  // namespace
}  // namespace vorn
