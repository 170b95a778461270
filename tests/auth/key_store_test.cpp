#include "engine/keys/key_store.hpp"

#include <gtest/gtest.h>

#include "auth/print_error.hpp"
#include "auth/tool.hpp"
#include "support/temp_dir.hpp"

namespace vorn {
namespace {

const std::string kKeyNameRule =
    "': use letters, digits, '-', '_', '.' (max 64 chars), not '.' or '..'";

class KeyStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directory(dir_ / "keys");
    home_.root = dir_.str();
  }
  std::filesystem::path keys() const { return dir_ / "keys"; }
  // A key pair made by ssh-keygen under `name` in the keys folder.
  std::string keygen(const std::string& name, const std::string& type = "ed25519") {
    auto r =
        test::run_in(keys(), "ssh-keygen -q -t " + type + " -N '' -C c -f " + test::sh_quote(name));
    EXPECT_EQ(r.exit_code, 0) << r.err;
    return test::read_file(keys() / (name + ".pub"));
  }
  test::TempDir dir_;
  DataHome home_;
};

TEST_F(KeyStoreTest, DescribesAKeyLikeSshKeygen) {
  struct Case {
    std::string type;
    std::string algorithm;
  } cases[] = {{"ed25519", "ssh-ed25519"}, {"ecdsa", "ecdsa-sha2-nistp256"}, {"rsa", "ssh-rsa"}};
  for (const auto& c : cases) {
    const std::string line = keygen("k-" + c.type, c.type);
    auto info = KeyStore::load(home_, "k-" + c.type);
    ASSERT_TRUE(info.ok()) << info.error().message;
    EXPECT_EQ(info->name, "k-" + c.type);
    EXPECT_EQ(info->algorithm, c.algorithm);
    EXPECT_EQ(info->public_key + "\n", line);
    EXPECT_EQ(info->path, (keys() / ("k-" + c.type)).string());
    auto fp = test::run_program(
        {"ssh-keygen", "-l", "-E", "sha256", "-f", (keys() / ("k-" + c.type + ".pub")).string()});
    EXPECT_NE(fp.out.find(" " + info->fingerprint + " "), std::string::npos) << fp.out;
    EXPECT_EQ(info->fingerprint.size(), 7u + 43u);
  }
}

TEST_F(KeyStoreTest, ListsByNameFromThePublicKeyFiles) {
  EXPECT_EQ(KeyStore::list(home_)->size(), 0u);
  const std::string line = keygen("a");
  for (const std::string n : {"Key2", "key1", "a-b", "a.b"})
    test::write_file(keys() / (n + ".pub"), line);
  test::write_file(keys() / "X.PUB", line);
  test::write_file(keys() / ".pub", line);
  test::write_file(keys() / "broken.pub", "ssh-ed25519 not-base64!\n");
  test::write_file(keys() / "onlyprivate", "-----BEGIN OPENSSH PRIVATE KEY-----\n");
  std::filesystem::create_directory(keys() / "folder.pub");

  auto all = KeyStore::list(home_);
  ASSERT_TRUE(all.ok()) << all.error().message;
  std::vector<std::string> names;
  for (const auto& k : *all) names.push_back(k.name);
  EXPECT_EQ(names, (std::vector<std::string>{"Key2", "a", "a-b", "a.b", "key1"}));
  // A public key without its private key file still names the private path.
  EXPECT_EQ((*all)[0].path, (keys() / "Key2").string());

  std::filesystem::remove_all(keys());
  auto missing = KeyStore::list(home_);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().code, ErrorCode::kIo);
}

TEST_F(KeyStoreTest, LoadErrors) {
  test::write_file(keys() / "broken.pub", "ssh-ed25519 not-base64!\n");
  test::write_file(keys() / "onlyprivate", "x");
  std::filesystem::create_directory(keys() / "dir.pub");
  struct Case {
    std::string name;
    Error error;
  } cases[] = {
      {"onlyprivate",
       Error(ErrorCode::kNotFound, "key 'onlyprivate' not found", "run `vorn key list`")},
      {"dir", Error(ErrorCode::kNotFound, "key 'dir' not found", "run `vorn key list`")},
      {"broken", Error(ErrorCode::kIo,
                       (keys() / "broken.pub").string() + ": invalid Base64 in public key line")},
      // Names that are not plain file names never reach the disk.
      {"..", Error::usage("invalid key name '.." + kKeyNameRule)},
      {".", Error::usage("invalid key name '." + kKeyNameRule)},
      {"../x", Error::usage("invalid key name '../x" + kKeyNameRule)},
      {"", Error::usage("invalid key name '" + kKeyNameRule)},
      {"a b", Error::usage("invalid key name 'a b" + kKeyNameRule)},
  };
  for (const auto& c : cases) {
    auto r = KeyStore::load(home_, c.name);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error(), c.error) << c.name;
  }
}

}  // namespace
}  // namespace vorn
