#include "core/truncate_output.hpp"

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/home.hpp"
#include "support/file_mode.hpp"
#include "support/temp_dir.hpp"

namespace vorn {
namespace {

namespace fs = std::filesystem;

const std::vector<std::string> kNoSecrets;

struct HomeFixture {
  test::TempDir dir;
  DataHome home;
  HomeFixture() {
    home.root = dir.str();
    fs::create_directory(home.outputs_dir());
  }
  std::vector<fs::path> spills() const {
    std::vector<fs::path> files;
    for (const auto& e : fs::directory_iterator(home.outputs_dir())) files.push_back(e.path());
    return files;
  }
};

TEST(TruncateOutput, ShortTextIsReturnedWhole) {
  for (std::uint64_t limit : {0u, 5u, 6u}) {
    Truncated t = truncate_output("hello", limit, nullptr, "x", kNoSecrets);
    EXPECT_EQ(t.text, "hello");
    EXPECT_FALSE(t.truncated);
    EXPECT_EQ(t.total_bytes, 5u);
    EXPECT_FALSE(t.full_output_path.has_value());
  }
}

TEST(TruncateOutput, KeepsHeadAndTailAroundTheMarker) {
  struct Case {
    std::string text;
    std::uint64_t limit;
    std::string expected;
  };
  const std::string digits = "0123456789";
  std::string hundred;
  for (int i = 0; i < 10; ++i) hundred += digits;
  const std::vector<Case> cases = {
      {hundred, 10, "0123\n\n... [vorn: 90 bytes omitted] ...\n\n456789"},
      {hundred, 1, "\n\n... [vorn: 99 bytes omitted] ...\n\n9"},
      {hundred, 2, "\n\n... [vorn: 98 bytes omitted] ...\n\n89"},
      // é is 2 bytes: the head (4) would split the second é and moves back to 3.
      {"aé\xC3\xA9" + std::string(20, 'x'), 10,
       "aé\n\n... [vorn: 15 bytes omitted] ...\n\nxxxxxxx"},
      // The tail start (len - limit + head) falls inside 中 and moves forward.
      {std::string(20, 'x') + "中" + "abcde", 10,
       "xxxx\n\n... [vorn: 19 bytes omitted] ...\n\nabcde"},
  };
  for (const Case& c : cases) {
    Truncated t = truncate_output(c.text, c.limit, nullptr, "label", kNoSecrets);
    EXPECT_EQ(t.text, c.expected) << c.limit;
    EXPECT_TRUE(t.truncated);
    EXPECT_EQ(t.total_bytes, c.text.size());
    EXPECT_FALSE(t.full_output_path.has_value());
  }
}

TEST(TruncateOutput, SavesTheWholeTextOwnerOnly) {
  HomeFixture f;
  const std::string text(100, 'z');
  Truncated t = truncate_output(text, 10, &f.home, "std out/x", kNoSecrets);
  ASSERT_TRUE(t.full_output_path.has_value());
  const std::vector<fs::path> files = f.spills();
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0].string(), *t.full_output_path);
  EXPECT_EQ(test::read_file(files[0]), text);
  EXPECT_EQ(test::file_mode(files[0]), 0600u);
  EXPECT_EQ(t.text, "zzzz\n\n... [vorn: 90 bytes omitted; full output saved to " +
                        *t.full_output_path + "] ...\n\nzzzzzz");

  // "%Y%m%d-%H%M%S-std_out_x-XXXX.txt"
  const std::string name = files[0].filename().string();
  ASSERT_EQ(name.size(), 15u + 1 + 9 + 1 + 4 + 4) << name;
  EXPECT_EQ(name[8], '-');
  EXPECT_EQ(name.substr(15, 11), "-std_out_x-");
  EXPECT_EQ(name.substr(name.size() - 4), ".txt");
}

TEST(TruncateOutput, AFailedSaveLeavesOnlyTheCount) {
  test::TempDir dir;
  DataHome home;
  home.root = (dir / "missing").string();  // no outputs folder to write to
  Truncated t = truncate_output(std::string(100, 'z'), 10, &home, "x", kNoSecrets);
  EXPECT_FALSE(t.full_output_path.has_value());
  EXPECT_EQ(t.text, "zzzz\n\n... [vorn: 90 bytes omitted] ...\n\nzzzzzz");
}

TEST(TruncateOutput, SpillFileNames) {
  EXPECT_EQ(spill_file_name("20240501-090307", "std out/x", "ab2c"),
            "20240501-090307-std_out_x-ab2c.txt");
  EXPECT_EQ(spill_file_name("T", std::string(50, 'a'), "id"),
            "T-" + std::string(40, 'a') + "-id.txt");
  EXPECT_EQ(spill_file_name("T", "exec-web1_é中", "id"), "T-exec-web1___-id.txt");  // per character
}

// Secrets are masked before anything is saved or cut: the spill file never holds one
// in clear, and a secret that straddles a cut cannot leave a piece on either side.
TEST(TruncateOutput, MasksBeforeSavingAndCutting) {
  const std::string secret = "hunter2-SECRET-VALUE";
  const std::vector<std::string> secrets = {secret};
  HomeFixture f;

  const std::string across_head = std::string(10, 'x') + secret + std::string(90, 'y');
  Truncated t = truncate_output(across_head, 50, &f.home, "exec", secrets);
  EXPECT_TRUE(t.truncated);
  EXPECT_EQ(t.total_bytes, across_head.size() - secret.size() + 6);
  EXPECT_EQ(t.text.substr(0, 20), std::string(10, 'x') + "******" + "yyyy");
  ASSERT_TRUE(t.full_output_path.has_value());
  const std::string saved = test::read_file(*t.full_output_path);
  EXPECT_EQ(saved, std::string(10, 'x') + "******" + std::string(90, 'y'));

  const std::string across_tail = std::string(95, 'x') + secret + std::string(5, 'y');
  t = truncate_output(across_tail, 50, &f.home, "exec", secrets);
  EXPECT_EQ(t.text.substr(t.text.size() - 30), std::string(19, 'x') + "******" + "yyyyy");

  for (const std::string& text : {t.text, test::read_file(*t.full_output_path)}) {
    for (std::size_t i = 0; i + 4 <= secret.size(); ++i) {
      EXPECT_EQ(text.find(secret.substr(i, 4)), std::string::npos) << text;
    }
  }

  // Masking can bring the text under the limit.
  t = truncate_output("a " + secret, 10, &f.home, "exec", secrets);
  EXPECT_EQ(t.text, "a ******");
  EXPECT_FALSE(t.truncated);
}

}  // namespace
}  // namespace vorn
