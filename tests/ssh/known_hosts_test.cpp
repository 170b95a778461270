#include "engine/ssh/known_hosts.hpp"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <sys/stat.h>

#include <cstdlib>
#include <thread>

#include <gtest/gtest.h>

#include "harness/known_hosts_fixture.hpp"
#include "harness/process_run.hpp"
#include "support/fork.hpp"
#include "support/held_lock.hpp"
#include "support/temp_dir.hpp"

namespace vorn::test {
namespace {

// Keys made once per process by ssh-keygen.
struct Keys {
  std::string ed_a = fresh_public_key("ed25519");
  std::string ed_b = fresh_public_key("ed25519");
  std::string rsa = fresh_public_key("rsa");
  std::string ecdsa = fresh_public_key("ecdsa384");
};
const Keys& keys() {
  static Keys k;
  return k;
}

std::string b64(const unsigned char* p, int n) {
  std::string out(4 * ((n + 2) / 3), '\0');
  EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), p, n);
  return out;
}

// "|1|salt|hash" of the name exactly as given (ssh-keygen -H lower-cases first).
std::string hashed_field(const std::string& name) {
  unsigned char salt[20];
  for (int i = 0; i < 20; ++i) salt[i] = static_cast<unsigned char>(i * 7 + 1);
  unsigned char mac[20];
  unsigned len = 0;
  HMAC(EVP_sha1(), salt, 20, reinterpret_cast<const unsigned char*>(name.data()), name.size(), mac,
       &len);
  return "|1|" + b64(salt, 20) + "|" + b64(mac, 20);
}

PublicKey key_of(const std::string& text) {
  auto sp = text.find(' ');
  auto k = parse_public_key(text.substr(0, sp), text.substr(sp + 1));
  EXPECT_TRUE(k.has_value()) << text;
  return k.value_or(PublicKey{});
}

TEST(KnownHosts, EntryNamesAndPatterns) {
  EXPECT_EQ(known_hosts_entry_name("db1", 22), "db1");
  EXPECT_EQ(known_hosts_entry_name("db1", 2222), "[db1]:2222");
  struct Case {
    const char* pattern;
    const char* name;
    bool match;
  } cases[] = {
      {"db1", "db1", true},       {"DB1", "db1", true},     {"db1", "[db1]:2222", false},
      {"web-*", "web-new", true}, {"web-*", "web", false},  {"db?", "db1", true},
      {"db?", "db12", false},     {"*", "anything", true},  {"*.example", "a.b.example", true},
      {"a*b*c", "aXbYc", true},   {"a*b*c", "aXbY", false}, {"[db1]:*", "[db1]:2222", true},
      {"*", "*", true},           {"ÄB", "äb", true},       {"", "", true},
      {"", "x", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(host_pattern_matches(c.pattern, c.name), c.match) << c.pattern << " ~ " << c.name;
  }
}

TEST(KnownHosts, LinesThatApplyWithNegationsHashesAndMarkers) {
  const std::string& k = keys().ed_a;
  std::string hashed = hashed_field("DB1") + " " + k;
  std::string text =
      "# comment\r\n"
      "\r\n"
      "web-*,!web-old " +
      k + "\r\n" +                           // line 3
      "*,!db1 " + k + "\n" +                 // line 4: skips db1
      hashed + "\n" +                        // line 5: hash of "DB1", not "db1"
      "@cert-authority db1 " + k + "\n" +    // line 6
      "db1 " + k + " a comment\n" +          // line 7
      "db1 ssh-ed25519 AAAAnotbase64!!\n" +  // line 8: unreadable key
      "db1\n";                               // line 9: no key
  struct Case {
    const char* name;
    std::vector<std::uint64_t> lines;
  } cases[] = {
      {"web-new", {3, 4}},
      {"web-old", {4}},
      {"db1", {6, 7}},
      {"DB1", {5, 6, 7}},
  };
  for (const auto& c : cases) {
    std::vector<std::uint64_t> got;
    for (const auto& e : parse_host_entries(text, c.name)) got.push_back(e.line);
    EXPECT_EQ(got, c.lines) << c.name;
  }
  auto db1 = parse_host_entries(text, "db1");
  ASSERT_EQ(db1.size(), 2u);
  EXPECT_EQ(db1[0].marker, "@cert-authority");
  EXPECT_FALSE(db1[1].marker.has_value());
}

TEST(KnownHosts, HashedNamesNeedExactBase64) {
  // OpenSSH's own hashing of a lower-case name matches.
  std::string line = hashed_known_hosts_line("db1", keys().ed_a);
  EXPECT_TRUE(known_hosts_hashed_match(line.substr(0, line.find(' ')), "db1"));
  std::string field = hashed_field("db1");
  EXPECT_TRUE(known_hosts_hashed_match(field, "db1"));
  EXPECT_FALSE(known_hosts_hashed_match(field, "DB1"));
  // "|1|" + salt(28 chars) + "|" + hash(28 chars); break the padding of each.
  std::string salt = field.substr(3, field.find('|', 3) - 3);
  std::string hash = field.substr(field.find('|', 3) + 1);
  EXPECT_FALSE(
      known_hosts_hashed_match("|1|" + salt.substr(0, salt.size() - 1) + "|" + hash, "db1"));
  EXPECT_FALSE(
      known_hosts_hashed_match("|1|" + salt + "|" + hash.substr(0, hash.size() - 1), "db1"));
  EXPECT_FALSE(known_hosts_hashed_match("|1|" + salt + "|" + salt, "db1"));
  EXPECT_FALSE(known_hosts_hashed_match("|1|" + salt, "db1"));
}

TEST(KnownHosts, CheckOutcomesAcrossFiles) {
  TempDir dir;
  auto own = dir / "own";
  auto user = dir / "user";
  const Keys& k = keys();
  PublicKey presented = key_of(k.ed_a);
  struct Case {
    const char* what;
    std::string own_text;
    std::string user_text;
    HostKeyCheck::Kind kind;
    std::string path;
    std::uint64_t line;
  } cases[] = {
      {"nothing recorded", "", "", HostKeyCheck::Kind::kUnknown, "", 0},
      {"known in the user file", "", "db1 " + k.ed_a + "\n", HostKeyCheck::Kind::kKnown, "", 0},
      {"own file's old key decides first", "db1 " + k.ed_b + "\n", "db1 " + k.ed_a + "\n",
       HostKeyCheck::Kind::kChanged, own.string(), 1},
      {"own file holds both", "db1 " + k.ed_b + "\ndb1 " + k.ed_a + "\n", "",
       HostKeyCheck::Kind::kKnown, "", 0},
      // A recorded key of another type is a change too: a man in the middle
      // must not get in by offering a type the host was not recorded with.
      {"only another type recorded", "# x\n\ndb1 " + k.rsa + "\n", "", HostKeyCheck::Kind::kChanged,
       own.string(), 3},
      {"revoked anywhere wins", "db1 " + k.ed_a + "\n", "@revoked db1 " + k.ed_a + "\n",
       HostKeyCheck::Kind::kRevoked, user.string(), 1},
      {"revoked other key has no effect", "@revoked db1 " + k.ed_b + "\n", "",
       HostKeyCheck::Kind::kUnknown, "", 0},
      {"a CA line never makes a key known", "@cert-authority db1 " + k.ed_a + "\n", "",
       HostKeyCheck::Kind::kUnknown, "", 0},
      {"another key of the same type", "db1 " + k.ed_b + "\n", "", HostKeyCheck::Kind::kChanged,
       own.string(), 1},
      // A byte that is no UTF-8 spoils its own line, not the keys of the file.
      {"a Latin-1 comment", "# caf\xe9\ndb1 " + k.ed_b + "\n", "", HostKeyCheck::Kind::kChanged,
       own.string(), 2},
      {"a Latin-1 comment in the user file", "", "# caf\xe9\ndb1 " + k.ed_a + "\n",
       HostKeyCheck::Kind::kKnown, "", 0},
  };
  for (const auto& c : cases) {
    write_file(own, c.own_text);
    write_file(user, c.user_text);
    KnownHosts kh(own.string(), {user.string()}, false);
    HostKeyCheck got = kh.check_host_key("db1", 22, presented);
    EXPECT_EQ(got, (HostKeyCheck{c.kind, c.path, c.line})) << c.what;
  }
  write_file(own, "db1 " + k.ed_b + "\n");
  write_file(user, "");
  KnownHosts kh(own.string(), {user.string()}, false);
  EXPECT_EQ(kh.check_host_key("db1", 2222, presented).kind, HostKeyCheck::Kind::kUnknown);
  // An unreadable file is passed over.
  KnownHosts missing((dir / "none").string(), {(dir / "also-none").string()}, false);
  EXPECT_EQ(missing.check_host_key("db1", 22, presented).kind, HostKeyCheck::Kind::kUnknown);
}

TEST(KnownHosts, RecordedTypesInFirstMetOrder) {
  TempDir dir;
  const Keys& k = keys();
  write_file(dir / "own", "db1 " + k.ed_a + "\ndb1 " + k.rsa + "\n@revoked db1 " + k.ecdsa + "\n");
  write_file(dir / "other", "db1 " + k.rsa + "\ndb1 " + k.ecdsa + "\n");
  KnownHosts kh((dir / "own").string(), {(dir / "other").string()}, false);
  EXPECT_EQ(kh.recorded_key_algorithms("db1", 22),
            (std::vector<std::string>{"ssh-ed25519", "ssh-rsa", "ecdsa-sha2-nistp384"}));
}

TEST(KnownHosts, AppendCreatesFoldersAndSeparatesLinesAndOpenSshFindsThem) {
  TempDir dir;
  auto own = dir / "a" / "b" / "known_hosts";
  KnownHosts kh(own.string(), {}, false);
  ASSERT_TRUE(kh.append("db1", 2222, key_of(keys().ed_a)).ok());
  EXPECT_EQ(read_file(own), "[db1]:2222 " + keys().ed_a + "\n");
  write_file(own, "old " + keys().ed_b);  // last line without LF
  ASSERT_TRUE(kh.append("db1", 22, key_of(keys().rsa)).ok());
  EXPECT_EQ(read_file(own), "old " + keys().ed_b + "\ndb1 " + keys().rsa + "\n");
  EXPECT_TRUE(openssh_finds(own, "db1"));
  EXPECT_TRUE(openssh_finds(own, "old"));
  // The same for a last line that is no UTF-8: the new line stands on its own.
  write_file(own, "old " + keys().ed_b + " caf\xe9");
  ASSERT_TRUE(kh.append("db1", 22, key_of(keys().rsa)).ok());
  EXPECT_EQ(read_file(own), "old " + keys().ed_b + " caf\xe9\ndb1 " + keys().rsa + "\n");
  EXPECT_EQ(kh.check_host_key("db1", 22, key_of(keys().rsa)).kind, HostKeyCheck::Kind::kKnown);
}

// Another process that keeps the own file's lock (stopped, stuck) holds no connect up:
// the change is refused after a bounded wait, naming the holder, and goes through once
// the lock is free. Before, the first use of a host waited for as long as it was kept.
TEST(KnownHosts, ALockKeptByAnotherProcessIsWaitedForABoundedTime) {
  TempDir dir;
  const auto own = dir / "known_hosts";
  KnownHosts kh(own.string(), {}, false);
  test::HeldLock held(own.string() + ".lock");
  auto r = kh.append("db1", 22, key_of(keys().rsa));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().code, ErrorCode::kBusy);
  EXPECT_TRUE(r.error().message.starts_with(own.string() + ".lock is held by pid " +
                                            std::to_string(held.pid())))
      << r.error().message;
  EXPECT_TRUE(
      r.error().message.ends_with(" for more than 5s; the known_hosts file was not changed"))
      << r.error().message;
  EXPECT_TRUE(r.error().hint.has_value());
  held.release();
  ASSERT_TRUE(kh.append("db1", 22, key_of(keys().rsa)).ok());
  EXPECT_EQ(read_file(own), "db1 " + keys().rsa + "\n");
}

TEST(KnownHosts, RemoveHostRewritesOnlyTheOwnFile) {
  TempDir dir;
  auto own = dir / "known_hosts";
  const std::string& k = keys().ed_a;
  std::string hashed = hashed_known_hosts_line("db1", k);
  write_file(own, "a,DB1,b " + k + "\r\n" +         // rewritten to "a,b"
                      "db1 " + k + "\n" +           // dropped
                      hashed + "\n" +               // dropped
                      "@revoked db1 " + k + "\n" +  // kept
                      "*,!db1 " + k + "\n" +        // kept: no pattern logic here
                      "# db1\n" +                   // kept
                      "other " + k);                // kept, LF added
  KnownHosts kh(own.string(), {}, false);
  auto removed = kh.remove_host("db1", 22);
  ASSERT_TRUE(removed.ok());
  EXPECT_EQ(*removed, 3u);
  EXPECT_EQ(read_file(own),
            "a,b " + k + "\n@revoked db1 " + k + "\n*,!db1 " + k + "\n# db1\nother " + k + "\n");
  EXPECT_TRUE(openssh_finds(own, "a"));
  // Nothing to remove leaves the file as it is; a missing file stays missing.
  write_file(own, "x " + k + "\r\n");
  auto inode = [&] {
    struct stat st {};
    return ::stat(own.c_str(), &st) == 0 ? st.st_ino : 0;
  };
  const auto inode_before = inode();
  EXPECT_EQ(*kh.remove_host("db1", 22), 0u);
  EXPECT_EQ(read_file(own), "x " + k + "\r\n");
  EXPECT_EQ(inode(), inode_before);
  KnownHosts none((dir / "missing").string(), {}, false);
  EXPECT_EQ(*none.remove_host("db1", 22), 0u);
  EXPECT_FALSE(std::filesystem::exists(dir / "missing"));
}

// The removal acts on the lines the reader (and OpenSSH) takes for entries, and no
// further: a second pass finds nothing, and no line becomes an entry by a rewrite.
TEST(KnownHosts, RemovalTouchesOnlyEntriesAndIsIdempotent) {
  const std::string& k = keys().ed_a;
  struct Case {
    std::string text;
    std::string kept;
    std::uint64_t count;
  };
  const Case cases[] = {
      // The host field ends at the first blank: "db1," with a key type "db1" is no
      // entry; cutting "db1" from it used to leave " db1 ssh-ed25519 ...", one.
      {"db1, db1 " + k + "\n", "db1, db1 " + k + "\n", 0},
      {"db1, " + k + "\n", "", 1},  // empty pieces go with it
      {"db1,,x,db1 " + k + "\n", "x " + k + "\n", 1},
      {"  x,Db1\t" + k + " c\n", "  x\t" + k + " c\n", 1},      // the rest stays as it was
      {"db1 ssh-ed25519 AAAA\n", "db1 ssh-ed25519 AAAA\n", 0},  // a key that does not parse
      {"db1 " + k.substr(0, k.find(' ')) + "\n", "db1 " + k.substr(0, k.find(' ')) + "\n", 0},
      {"db?,!db1,db1 " + k + "\n", "db?,!db1 " + k + "\n", 1},  // patterns stay
  };

  for (const auto& c : cases) {
    std::uint64_t count = 0;
    const std::string kept = known_hosts_without_host(c.text, "db1", &count);
    EXPECT_EQ(kept, c.kept) << c.text;
    EXPECT_EQ(count, c.count) << c.text;
    std::uint64_t again = 0;
    EXPECT_EQ(known_hosts_without_host(kept, "db1", &again), kept) << c.text;
    EXPECT_EQ(again, 0u) << c.text;
    EXPECT_TRUE(parse_host_entries(kept, "db1").size() <= parse_host_entries(c.text, "db1").size());
  }
  // Names are compared as the reader compares them, beyond ASCII too.
  std::uint64_t count = 0;
  EXPECT_EQ(known_hosts_without_host("\xc3\x89t\xc3\xa9 " + k + "\n", "\xc3\xa9t\xc3\xa9", &count),
            "");
  EXPECT_EQ(count, 1u);
}

TEST(KnownHosts, RewritesAndAppendsFromManyThreadsLoseNothing) {
  TempDir dir;
  auto own = dir / "known_hosts";
  KnownHosts kh(own.string(), {}, false);
  PublicKey key = key_of(keys().ed_a);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 25; ++i) {
        ASSERT_TRUE(kh.append("h" + std::to_string(t * 100 + i), 22, key).ok());
        ASSERT_TRUE(kh.remove_host("gone", 22).ok());
      }
    });
  }
  for (auto& th : threads) th.join();
  std::string text = read_file(own);
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 100);
}

// A client beside the daemon is a second process appending and
// rewriting the same own file; nothing either writes may be lost.
TEST(KnownHosts, RewritesAndAppendsFromManyProcessesLoseNothing) {
  TempDir dir;
  auto own = dir / "known_hosts";
  const std::string key_text = keys().ed_a;
  auto results = run_children_together(4, [&](int c) {
    KnownHosts kh(own.string(), {}, false);
    PublicKey key = key_of(key_text);
    for (int i = 0; i < 60; ++i) {
      if (!kh.append("h" + std::to_string(c * 100 + i), 22, key).ok()) return std::string("append");
      if (!kh.remove_host("gone", 22).ok()) return std::string("remove");
    }
    return std::string("ok");
  });
  EXPECT_EQ(results, std::vector<std::string>(4, "ok"));
  std::string text = read_file(own);
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 240);
  // Removals that find something, from several processes, keep the others' lines.
  results = run_children_together(4, [&](int c) {
    KnownHosts kh(own.string(), {}, false);
    for (int i = 0; i < 30; ++i) {
      auto r = kh.remove_host("h" + std::to_string(c * 100 + i), 22);
      if (!r.ok() || *r != 1u) return std::string("remove");
    }
    return std::string("ok");
  });
  EXPECT_EQ(results, std::vector<std::string>(4, "ok"));
  text = read_file(own);
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 120);
}

// Files a host names may be anything: what is not a regular file, or is too
// large, is passed over by lookups (without waiting on it) and refused by writes.
TEST(KnownHosts, OnlyRegularFilesOfBoundedSizeAreRead) {
  TempDir dir;
  auto fifo = dir / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto huge = dir / "huge";
  write_file(huge, "db1 " + keys().ed_a + "\n");
  std::filesystem::resize_file(huge, kMaxKnownHostsFileSize + 1);  // sparse
  auto good = dir / "good";
  write_file(good, "db1 " + keys().ed_a + "\n");
  PublicKey key = key_of(keys().ed_a);
  KnownHosts kh((dir / "own").string(),
                {fifo.string(), "/dev/zero", huge.string(), dir.str(), good.string()}, false);
  EXPECT_EQ(kh.check_host_key("db1", 22, key).kind, HostKeyCheck::Kind::kKnown);
  EXPECT_EQ(kh.recorded_key_algorithms("db1", 22), std::vector<std::string>{"ssh-ed25519"});
  KnownHosts only_bad((dir / "own").string(), {fifo.string(), huge.string()}, false);
  EXPECT_EQ(only_bad.check_host_key("db1", 22, key).kind, HostKeyCheck::Kind::kUnknown);

  KnownHosts fifo_own(fifo.string(), {}, false);
  auto appended = fifo_own.append("db1", 22, key);
  ASSERT_FALSE(appended.ok());
  EXPECT_EQ(appended.error().message, "write " + fifo.string() + ": not a regular file");
  auto removed = fifo_own.remove_host("db1", 22);
  ASSERT_FALSE(removed.ok());
  EXPECT_EQ(removed.error().message,
            fifo.string() + ": not a regular file, not read as a known_hosts file");
  KnownHosts huge_own(huge.string(), {}, false);
  appended = huge_own.append("db1", 22, key);
  ASSERT_FALSE(appended.ok());
  EXPECT_EQ(appended.error().message, "write " + huge.string() + ": larger than 64 MiB");
  removed = huge_own.remove_host("db1", 22);
  ASSERT_FALSE(removed.ok());
  EXPECT_EQ(removed.error().code, ErrorCode::kIo);
  EXPECT_EQ(removed.error().message,
            huge.string() + ": larger than 64 MiB, not read as a known_hosts file");
}

TEST(KnownHosts, FilesListTildeAndUserFile) {
  std::string home = std::getenv("HOME") ? std::getenv("HOME") : "";
  ASSERT_FALSE(home.empty());
  KnownHosts kh("/own", {"~/kh1", "/abs/kh2", home + "/.ssh/known_hosts"}, true);
  EXPECT_EQ(kh.other_files(),
            (std::vector<std::string>{home + "/kh1", "/abs/kh2", home + "/.ssh/known_hosts"}));
  KnownHosts without("/own", {"x"}, false);
  EXPECT_EQ(without.other_files(), std::vector<std::string>{"x"});
}

TEST(KnownHosts, FingerprintsMatchSshKeygen) {
  for (const auto* text : {&keys().ed_a, &keys().rsa, &keys().ecdsa}) {
    TempDir dir;
    write_file(dir / "k.pub", *text + "\n");
    auto r = run_program({"ssh-keygen", "-l", "-E", "sha256", "-f", (dir / "k.pub").string()});
    std::string fp = format_fingerprint(key_of(*text));
    EXPECT_EQ(fp.size(), 7u + 43u);
    EXPECT_NE(r.out.find(" " + fp + " "), std::string::npos) << r.out << " vs " << fp;
  }
}

}  // namespace
}  // namespace vorn::test
