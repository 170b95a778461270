#include <sys/stat.h>

#include <thread>

#include <gtest/gtest.h>

#include "auth/print_error.hpp"
#include "auth/tool.hpp"
#include "engine/keys/key_store.hpp"
#include "engine/keys/openssh_key_file.hpp"
#include "store/secret_store.hpp"
#include "support/temp_dir.hpp"

namespace vorn {
namespace {

const std::string kKeyNameRule =
    "': use letters, digits, '-', '_', '.' (max 64 chars), not '.' or '..'";

class KeyGeneration : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directory(dir_ / "keys");
    home_.root = dir_.str();
    auto s = SecretStore::open(home_, std::string("file"), MasterPassphrase{});
    ASSERT_TRUE(s.ok()) << s.error().message;
    secrets_.emplace(std::move(*s));
  }
  std::filesystem::path keys() const { return dir_ / "keys"; }
  std::string passphrase(const std::string& name) {
    auto p = secrets_->get("key/" + name + "/passphrase");
    EXPECT_TRUE(p.ok());
    return p.ok() ? p->value_or("") : "";
  }
  std::vector<std::string> key_files() const {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(keys())) {
      names.push_back(e.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
  }
  test::TempDir dir_;
  DataHome home_;
  std::optional<SecretStore> secrets_;
};

TEST_F(KeyGeneration, MakesTheThreePartsOfAKey) {
  std::set<std::string> passphrases;
  for (const std::string type : {"ed25519", "ecdsa", "rsa"}) {
    const std::string name = "deploy-" + type;
    auto info = KeyStore::generate(home_, *secrets_, name, type);
    ASSERT_TRUE(info.ok()) << info.error().message;
    EXPECT_EQ(*info, *KeyStore::load(home_, name));

    const std::string pass = passphrase(name);
    passphrases.insert(pass);
    EXPECT_EQ(pass.size(), 40u);
    EXPECT_EQ(pass.find_first_not_of("ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz23456789"),
              std::string::npos)
        << pass;

    // The public key file: one line, three fields, the comment naming the key.
    const std::string pub = test::read_file(keys() / (name + ".pub"));
    EXPECT_EQ(pub, info->public_key + "\n");
    EXPECT_EQ(std::count(pub.begin(), pub.end(), ' '), 2);
    EXPECT_EQ(pub.substr(pub.rfind(' ') + 1), "vorn-" + name + "\n");

    // The private key file: owner-only, opened by ssh-keygen with the stored
    // passphrase, the comment inside.
    struct stat st;
    ASSERT_EQ(::stat((keys() / name).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    auto header = read_openssh_key_header(test::read_file(keys() / name));
    ASSERT_TRUE(header.has_value());
    EXPECT_EQ(header->cipher, "aes256-ctr");
    EXPECT_EQ(header->kdf_rounds, 16u);
    auto derived =
        test::run_program({"ssh-keygen", "-y", "-P", pass, "-f", (keys() / name).string()});
    EXPECT_EQ(derived.out, pub) << derived.err;

    auto key = KeyStore::load_private(home_, *secrets_, name);
    ASSERT_TRUE(key.ok()) << key.error().message;
    EXPECT_EQ(key->type_name(), info->algorithm);
  }
  EXPECT_EQ(passphrases.size(), 3u);
}

TEST_F(KeyGeneration, Refusals) {
  test::write_file(keys() / "taken", "x");
  struct Case {
    std::string name;
    std::string type;
    Error error;
  } cases[] = {
      {"", "ed25519", Error::usage("invalid key name '" + kKeyNameRule)},
      {std::string(65, 'k'), "ed25519",
       Error::usage("invalid key name '" + std::string(65, 'k') + kKeyNameRule)},
      {"-k", "ed25519", Error::usage("invalid key name '-k" + kKeyNameRule)},
      {"a b", "ed25519", Error::usage("invalid key name 'a b" + kKeyNameRule)},
      {"a/b", "ed25519", Error::usage("invalid key name 'a/b" + kKeyNameRule)},
      {"clé", "ed25519", Error::usage("invalid key name 'clé" + kKeyNameRule)},
      {".", "ed25519", Error::usage("invalid key name '." + kKeyNameRule)},
      {"..", "ed25519", Error::usage("invalid key name '.." + kKeyNameRule)},
      {"taken", "dsa", Error(ErrorCode::kAlreadyExists, "key 'taken' already exists")},
      {"new", "ED25519", Error::usage("unsupported key type 'ED25519' (ed25519|rsa|ecdsa)")},
      {"new", "", Error::usage("unsupported key type '' (ed25519|rsa|ecdsa)")},
  };
  for (const auto& c : cases) {
    auto r = KeyStore::generate(home_, *secrets_, c.name, c.type);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error(), c.error) << c.name;
  }
  EXPECT_EQ(key_files(), std::vector<std::string>{"taken"});
  EXPECT_TRUE(KeyStore::generate(home_, *secrets_, std::string(64, 'k'), "ed25519").ok());
  EXPECT_TRUE(KeyStore::generate(home_, *secrets_, "ends-", "ed25519").ok());
}

TEST_F(KeyGeneration, NamesWithDots) {
  test::write_file(keys() / "team.web.pub", "stray\n");  // replaced, does not block
  ASSERT_TRUE(KeyStore::generate(home_, *secrets_, "team.web", "ed25519").ok());
  ASSERT_TRUE(KeyStore::generate(home_, *secrets_, "x.pub", "ed25519").ok());
  EXPECT_EQ(key_files(),
            (std::vector<std::string>{"team.web", "team.web.pub", "x.pub", "x.pub.pub"}));
  EXPECT_EQ(test::read_file(keys() / "x.pub").rfind("-----BEGIN OPENSSH PRIVATE KEY-----", 0), 0u);
  EXPECT_TRUE(KeyStore::load_private(home_, *secrets_, "x.pub").ok());
}

TEST_F(KeyGeneration, SecretStoreRefusalLeavesTheFolderUnchanged) {
  std::filesystem::create_directory(dir_ / "secrets.enc");  // the file backend cannot write
  auto r = KeyStore::generate(home_, *secrets_, "k", "ed25519");
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(key_files().empty());
}

// Two generations of one name at once. Only one may win,
// and the passphrase stored must open the private key file in place.
TEST_F(KeyGeneration, ConcurrentGenerationsOfOneName) {
  for (int round = 0; round < 8; ++round) {
    const std::string name = "race" + std::to_string(round);
    std::optional<Result<KeyInfo>> a, b;
    std::thread ta([&] { a.emplace(KeyStore::generate(home_, *secrets_, name, "ed25519")); });
    std::thread tb([&] { b.emplace(KeyStore::generate(home_, *secrets_, name, "ed25519")); });
    ta.join();
    tb.join();
    const int won = (a->ok() ? 1 : 0) + (b->ok() ? 1 : 0);
    EXPECT_EQ(won, 1) << round;
    const auto& lost = a->ok() ? *b : *a;
    if (!lost.ok()) {
      EXPECT_EQ(lost.error().code, ErrorCode::kAlreadyExists);
    }
    EXPECT_TRUE(KeyStore::load_private(home_, *secrets_, name).ok()) << round;
  }
}

TEST_F(KeyGeneration, LoadPrivateAndRemove) {
  ASSERT_TRUE(KeyStore::generate(home_, *secrets_, "k", "ed25519").ok());
  ASSERT_TRUE(KeyStore::generate(home_, *secrets_, "gone", "ed25519").ok());
  ASSERT_TRUE(secrets_->remove("key/gone/passphrase").ok());
  auto no_pass = KeyStore::load_private(home_, *secrets_, "gone");
  ASSERT_FALSE(no_pass.ok());
  EXPECT_EQ(
      no_pass.error(),
      Error(ErrorCode::kAuth, "load key 'gone': the key is encrypted and no passphrase was given"));
  auto missing = KeyStore::load_private(home_, *secrets_, "nokey");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(),
            Error(ErrorCode::kAuth, "load key 'nokey': No such file or directory (os error 2)"));

  // Removal: the key whose secret is gone, a whole key, a public-only key,
  // a private-only key.
  EXPECT_TRUE(KeyStore::remove(home_, *secrets_, "gone").ok());
  EXPECT_TRUE(KeyStore::remove(home_, *secrets_, "k").ok());
  EXPECT_EQ(passphrase("k"), "");
  test::write_file(keys() / "pubonly.pub", "x\n");
  test::write_file(keys() / "privonly", "x\n");
  ASSERT_TRUE(secrets_->set("key/privonly/passphrase", "p").ok());
  EXPECT_EQ(KeyStore::remove(home_, *secrets_, "pubonly").error(),
            Error(ErrorCode::kNotFound, "key 'pubonly' not found"));
  EXPECT_TRUE(KeyStore::remove(home_, *secrets_, "privonly").ok());
  EXPECT_EQ(passphrase("privonly"), "");
  EXPECT_EQ(key_files(), std::vector<std::string>{"pubonly.pub"});

  // ".." would name the data home itself.
  EXPECT_EQ(KeyStore::remove(home_, *secrets_, "..").error().code, ErrorCode::kUsage);
  EXPECT_EQ(KeyStore::remove(home_, *secrets_, "../keys").error().code, ErrorCode::kUsage);
  EXPECT_TRUE(std::filesystem::exists(keys()));
}

}  // namespace
}  // namespace vorn
