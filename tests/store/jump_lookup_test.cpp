#include "store/jump_lookup.hpp"

#include <gtest/gtest.h>

#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace vorn {
namespace {

Host imported_host(std::string alias) {
  Host h;
  h.alias = std::move(alias);
  h.host = "10.0.0.9";
  return h;
}

// The user's OpenSSH configuration is a file of the test's own: it declares
// "cfgbastion" and nothing else.
class JumpLookup : public ::testing::Test {
 protected:
  void SetUp() override { test::write_file(dir_ / "config", "Host cfgbastion\n  User ops\n"); }

  std::optional<std::string> first(std::string_view jump) {
    return first_unresolvable_jump(jump, saved_, imported_);
  }

  test::TempDir dir_;
  test::ScopedEnv config_{"VORN_SSH_CONFIG", (dir_ / "config").c_str()};
  std::vector<std::string> saved_{"bastion", "db"};
  std::vector<Host> imported_{imported_host("web2"), imported_host("gate")};
};

TEST_F(JumpLookup, AnswersTheFirstEntryThatResolvesNowhere) {
  struct Case {
    std::string_view jump;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"bastion,web2", std::nullopt},         // saved, then a host of this import
      {"  bastion ,, gate  ", std::nullopt},  // blanks and empty entries skipped
      {"", std::nullopt},
      {" , ,", std::nullopt},
      {"cfgbastion", std::nullopt},         // a host of the user's configuration
      {"ops@10.0.0.5:2222", std::nullopt},  // a target needs no block
      {"nowhere", std::string("nowhere")},  // a plain name nobody knows
      {"bastion, nowhere ,gate", std::string("nowhere")},
      {"first-unknown,second-unknown", std::string("first-unknown")},
      {"Bastion", std::string("Bastion")},  // saved aliases match byte for byte
  };
  for (const auto& c : cases) {
    EXPECT_EQ(first(c.jump), c.want) << "jump text: '" << c.jump << "'";
  }
}

TEST_F(JumpLookup, ATargetTheConfigurationRefusesDoesNotResolve) {
  // A user name with a shell metacharacter is refused as a target.
  EXPECT_EQ(first("bastion,a;b@host:22"), std::optional<std::string>("a;b@host:22"));
}

}  // namespace
}  // namespace vorn
