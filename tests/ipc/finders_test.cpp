#include "core/ipc/finders.hpp"

#include <gtest/gtest.h>

namespace vorn {
namespace {

SessionInfo session(std::string id, std::optional<std::string> name) {
  SessionInfo s;
  s.id = std::move(id);
  s.name = std::move(name);
  return s;
}

TEST(Finders, Sessions) {
  const std::vector<SessionInfo> list{session("a1", "build"), session("build", std::nullopt),
                                      session("c3", std::nullopt)};
  EXPECT_TRUE(session_id_present(list, "c3"));
  EXPECT_FALSE(session_id_present(list, "Build"));
  EXPECT_FALSE(session_id_present(std::vector<SessionInfo>{session("x", "y")}, "y"));
  // The earlier session matching by name wins over the later one by id.
  EXPECT_EQ(find_by_id_or_name(list, "build"), &list[0]);
  EXPECT_EQ(find_by_id_or_name(list, "c3"), &list[2]);
  EXPECT_EQ(find_by_id_or_name(list, "nope"), nullptr);
}

TEST(Finders, Words) {
  using Words = std::vector<std::string>;
  EXPECT_FALSE(find_all_word(Words{"codex", "ALL"}));
  EXPECT_TRUE(find_all_word(Words{"codex", "all"}));

  struct Case {
    Words words;
    int hit;  // index of the word found, -1 for none
  };
  const Case cases[] = {
      {{"ls", "-la", "--json"}, 2}, {{"grep", "--timeout=5"}, 1},
      {{"echo", "--Timeout"}, -1},  {{"x", "--encodings", "--timeouts", "-t"}, -1},
      {{"x", "--env=A=1=2"}, 1},    {{"--no-daemon", "--pty"}, 0},
      {{"--env-secret=T=s"}, 0},    {{}, -1},
  };
  for (const Case& c : cases) {
    const std::string* hit = find_exec_option_word(c.words);
    EXPECT_EQ(hit == nullptr ? -1 : static_cast<int>(hit - c.words.data()), c.hit)
        << c.words.size();
  }
}

TEST(Finders, CopyDigests) {
  const PathTable first{{"/r/a", "da"}};
  const PathTable second{{"/r/b", "db"}, {"/r/a", "other"}};
  EXPECT_EQ(lookup_in_two_maps(first, second, "/r/a"), "da");
  EXPECT_EQ(lookup_in_two_maps(first, second, "/r/b"), "db");
  EXPECT_EQ(lookup_in_two_maps(first, second, "/r/A"), std::nullopt);

  std::vector<std::pair<std::string, std::string>> pairs;
  EXPECT_TRUE(collect_entry_digests({}, first, second, pairs));
  EXPECT_TRUE(pairs.empty());
  const std::vector<CopyPlanEntry> entries{{"/r/b", "b"}, {"/r/a", "a"}};
  EXPECT_TRUE(collect_entry_digests(entries, first, second, pairs));
  EXPECT_EQ(pairs, (std::vector<std::pair<std::string, std::string>>{{"b", "db"}, {"a", "da"}}));
  pairs.clear();
  const std::vector<CopyPlanEntry> gap{{"/r/a", "a"}, {"/r/c", "c"}, {"/r/b", "b"}};
  EXPECT_FALSE(collect_entry_digests(gap, first, second, pairs));
  EXPECT_EQ(pairs.size(), 1U);
}

}  // namespace
}  // namespace vorn
