/*
 * Checks the list of persistent sessions kept in sessions/persistent.json under the data home,
 * from parsing and writing its text to changing it on disk. Changes load the list, alter it and
 * write it back, so the tests cover what goes wrong in between: a damaged file, a full disk and
 * several writers at once. A removal that cannot be written stays pending and hides the record
 * from reads until a later write lands or the daemon stops. The last test checks the JSON form of
 * an Observation.
 */
#include "engine/session/persist_records.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "core/ipc/record_codec.hpp"
#include "core/json/writer.hpp"
#include "core/record_loss.hpp"
#include "support/small_disk.hpp"
#include "support/temp_dir.hpp"

namespace vorn {
namespace {

using test::read_file;
using test::TempDir;

// The parameters are moved from first, so the later lines must read r.name and r.id, not the
// arguments. The tmux name uses the session name if there is one and the id otherwise.
PersistRec rec(std::string id, std::optional<std::string> name, std::string host) {
  PersistRec r;
  r.id = std::move(id);
  r.name = std::move(name);
  r.host = std::move(host);
  r.tmux = "vorn-" + (r.name ? *r.name : r.id);
  r.owner = "agent";
  r.created_at = "2026-01-02T03:04:05.000+01:00";
  r.transcript = "/h/sessions/" + r.id + ".log";
  r.cols = 120;
  r.rows = 40;
  return r;
}

// Creates the parent directory first, because a test may write the file before any upsert has made
// it. The temporary stream closes at the end of the statement, so the text is on file when the
// next read comes.
void write(const std::filesystem::path& p, std::string_view text) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

constexpr std::string_view kFull =
    R"({"id":"s1","name":"b","host":"h","tmux":"vorn-b","owner":"o","created_at":"t","transcript":"p","cols":80,"rows":24,"encoding":"gbk","no_autofill":true})";
// Leaves out name, owner, encoding and no_autofill, the keys a record may lack.
constexpr std::string_view kMinimal =
    R"({"id":"s1","host":"h","tmux":"vorn-s1","created_at":"t","transcript":"p","cols":80,"rows":24})";

TEST(PersistRecs, Reader) {
  struct Case {
    std::string text;
    std::optional<std::size_t> count;  // none: rejected
  };
  const std::string min(kMinimal);
  // A single bad record rejects the whole list. An unknown key is accepted, but a repeated key is
  // not, even with the same value, and owner may be missing but not null. A record may also be a
  // plain array of 9 to 11 values, with encoding and no_autofill as the optional last two, so 8
  // and 12 values fail.
  const std::vector<Case> cases = {
      {"[]", 0},
      {" \t\r\n[]\n", 0},
      {"", {}},
      {"{}", {}},
      {"[] x", {}},
      {"[1]", {}},
      {"[null]", {}},
      {"[" + std::string(kFull) + "," + min + "]", 2},
      {R"([{"id":"s1","host":"h","tmux":"vorn-s1","created_at":"t","transcript":"p","cols":80,"rows":24,"extra":{"a":[1,2]}}])",
       1},
      {R"([{"id":"s1","host":"h","tmux":"vorn-s1","tmux":"vorn-s1","created_at":"t","transcript":"p","cols":80,"rows":24}])",
       {}},
      {R"([{"id":"s1","host":"h","tmux":"vorn-s1","created_at":"t","transcript":"p","rows":24}])",
       {}},
      {"[" + min +
           R"(,{"id":"s2","host":"h","tmux":"vorn-s2","created_at":"t","transcript":"p","rows":24}])",
       {}},
      {R"([{"id":"s1","host":"h","tmux":"vorn-s1","created_at":"t","transcript":"p","cols":70000,"rows":24}])",
       {}},
      {R"([{"id":"s1","host":"h","tmux":"vorn-s1","created_at":"t","transcript":"p","cols":-1,"rows":24}])",
       {}},
      {R"([{"id":"s1","host":"h","tmux":"vorn-s1","created_at":"t","transcript":"p","cols":80.5,"rows":24}])",
       {}},
      {R"([{"id":"s1","host":"h","tmux":"vorn-s1","created_at":"t","transcript":"p","cols":"80","rows":24}])",
       {}},
      {R"([{"id":"s1","host":"h","tmux":"vorn-s1","owner":null,"created_at":"t","transcript":"p","cols":8,"rows":2}])",
       {}},
      {R"([["s1",null,"h","vorn-s1","o","t","p",80,24]])", 1},
      {R"([["s1","n","h","vorn-s1","o","t","p",80,24,null]])", 1},
      {R"([["s1","n","h","vorn-s1","o","t","p",80,24,"utf-8",false]])", 1},
      {R"([["s1",null,"h","vorn-s1","o","t","p",80]])", {}},
      {R"([["s1",null,"h","vorn-s1","o","t","p",80,24,null,false,1]])", {}},
  };
  for (const Case& c : cases) {
    auto got = parse_persist_recs(c.text);
    // No count means the text must be refused, which differs from a count of 0, a valid empty
    // list.
    if (!c.count) {
      EXPECT_FALSE(got.ok()) << c.text;
      continue;
    }
    ASSERT_TRUE(got.ok()) << c.text << ": " << got.error().message;
    EXPECT_EQ(got->size(), *c.count) << c.text;
  }
  auto minimal = parse_persist_recs("[" + min + "]");
  ASSERT_TRUE(minimal.ok());
  const PersistRec& m = minimal->front();
  // A missing owner becomes an empty string, while a missing name or encoding stays unset, so the
  // two kinds of absence are told apart.
  EXPECT_EQ(m.owner, "");
  EXPECT_FALSE(m.name.has_value());
  EXPECT_FALSE(m.encoding.has_value());
  EXPECT_FALSE(m.no_autofill);
}

// A stored size of 0 would put the reattached screen's cursor on row -1, and the tmux
// name goes unquoted into remote scripts.
TEST(PersistRecs, SizeClampedAndForeignTmuxNamesLeftOut) {
  // Sizes are pulled into 20 to 1000 columns and 5 to 500 rows, so 5000 by 900 becomes 1000 by
  // 500. A foreign tmux name drops its record without failing the parse. One row needs the longer
  // raw-string delimiter because its text contains a closing parenthesis followed by a quote.
  const struct {
    const char* cols_rows_tmux;
    std::optional<std::pair<int, int>> size;
  } cases[] = {
      {R"("cols":0,"rows":0,"tmux":"vorn-a")", std::pair{20, 5}},
      {R"("cols":5000,"rows":900,"tmux":"vorn-a")", std::pair{1000, 500}},
      {R"("cols":80,"rows":24,"tmux":"vorn-a_b-C9")", std::pair{80, 24}},
      {R"("cols":80,"rows":24,"tmux":"vorn-a; rm -rf ~")", std::nullopt},
      {R"~("cols":80,"rows":24,"tmux":"$(reboot)")~", std::nullopt},
      {R"("cols":80,"rows":24,"tmux":"vorn-")", std::nullopt},
  };
  for (const auto& c : cases) {
    const std::string text =
        std::string(R"([{"id":"s1","host":"h","created_at":"t","transcript":"p",)") +
        c.cols_rows_tmux + "}]";
    auto got = parse_persist_recs(text);
    ASSERT_TRUE(got.ok()) << text;
    if (!c.size) {
      EXPECT_TRUE(got->empty()) << text;
      continue;
    }
    ASSERT_EQ(got->size(), 1u);
    EXPECT_EQ(got->front().cols, c.size->first);
    EXPECT_EQ(got->front().rows, c.size->second);
  }
}

TEST(PersistRecs, WriterLayoutRoundTrips) {
  // An empty list is written without any line breaks, unlike the indented layout of a filled one.
  EXPECT_EQ(persist_recs_text({}), "[]");
  PersistRec a = rec("s1", std::nullopt, "h");
  PersistRec b = rec("s2", "build", "h");
  b.encoding = "gbk";
  b.no_autofill = true;
  const std::vector<PersistRec> list = {a, b};
  const std::string text = persist_recs_text(list);
  EXPECT_EQ(text.substr(0, 32), "[\n  {\n    \"id\": \"s1\",\n    \"name\"");
  // Unset fields are written as null and a false flag is written out too, so a record on file
  // shows every one of these keys even when it has no value.
  EXPECT_NE(text.find("    \"name\": null,\n"), std::string::npos);
  EXPECT_NE(text.find("    \"encoding\": null,\n"), std::string::npos);
  EXPECT_NE(text.find("    \"no_autofill\": false\n  },\n  {\n"), std::string::npos);
  // The text ends at the bracket, with no line feed after it.
  EXPECT_EQ(text.substr(text.size() - 6), "\n  }\n]");
  auto back = parse_persist_recs(text);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, list);
}

TEST(PersistRecs, FileOperations) {
  TempDir dir;
  const DataHome home{dir.str()};
  const auto file = dir / "sessions" / "persistent.json";
  // A file that does not exist reads as an empty list, and removing from it succeeds without
  // creating it.
  EXPECT_TRUE(load_persist_recs(home).empty());
  EXPECT_FALSE(find_persist_rec(home, "s1").has_value());
  ASSERT_TRUE(remove_persist_rec(home, "s1").ok());
  EXPECT_FALSE(std::filesystem::exists(file));

  ASSERT_TRUE(upsert_persist_rec(home, rec("s1", "build", "h1")).ok());
  ASSERT_TRUE(upsert_persist_rec(home, rec("s2", "build", "h2")).ok());
  ASSERT_TRUE(upsert_persist_rec(home, rec("s3", std::nullopt, "h1")).ok());
  // Same name on the same host replaces, whatever the id; another host's stays.
  ASSERT_TRUE(upsert_persist_rec(home, rec("s4", "build", "h1")).ok());
  auto ids = [&] {
    std::vector<std::string> out;
    for (const auto& r : load_persist_recs(home)) out.push_back(r.id);
    return out;
  };
  // The replaced record leaves its place and the new one goes to the end: s4 takes over "build" on
  // h1 from s1, while s2 keeps the same name on h2.
  EXPECT_EQ(ids(), (std::vector<std::string>{"s2", "s3", "s4"}));
  // An unnamed record replaces only its own id.
  ASSERT_TRUE(upsert_persist_rec(home, rec("s3", std::nullopt, "h9")).ok());
  // s3 has changed host, yet it is replaced by id and moves behind s4.
  EXPECT_EQ(ids(), (std::vector<std::string>{"s2", "s4", "s3"}));
  // The file must be readable and writable by its owner and nobody else.
  EXPECT_EQ(std::filesystem::status(file).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

  // A key that is one record's name and another's id: the first in the file wins.
  ASSERT_TRUE(upsert_persist_rec(home, rec("build", std::nullopt, "h3")).ok());
  // Both s2 and s4 are named "build" and the newest record has it as its id; s2 comes first in the
  // file.
  EXPECT_EQ(find_persist_rec(home, "build")->id, "s2");

  // Removing an unknown id must not rewrite the file; an unchanged modification time shows that.
  const auto before = std::filesystem::last_write_time(file);
  ASSERT_TRUE(remove_persist_rec(home, "nope").ok());
  EXPECT_EQ(std::filesystem::last_write_time(file), before);
  for (const char* id : {"s2", "s4", "s3", "build"}) ASSERT_TRUE(remove_persist_rec(home, id).ok());
  // Removing the last record leaves an empty list in place rather than deleting the file.
  EXPECT_EQ(read_file(file), "[]");
}

// A damaged file (a write cut short) keeps the sessions it names before the damage:
// they are listed and reattachable, and the next change keeps the file itself as
// persistent.json.bad. It used to be overwritten by the next upsert, every record in it
// lost; then it read as no sessions at all until that upsert.
TEST(PersistRecs, DamagedFileKeepsWhatReadsAndIsKeptBeforeANewOne) {
  TempDir dir;
  const DataHome home{dir.str()};
  const auto file = dir / "sessions" / "persistent.json";
  const auto bad = dir / "sessions" / "persistent.json.bad";
  // One whole record followed by a second that stops in the middle of its id.
  const std::string damaged = "[" + std::string(kMinimal) + ",{\"id\":";
  auto ids = [&] {
    std::vector<std::string> out;
    for (const auto& r : load_persist_recs(home)) out.push_back(r.id);
    return out;
  };
  // None of these holds a readable record before the damage; in the last one the id is a number.
  for (const char* text : {"", "{", "[", "x", "[{\"id\":1}]"}) {
    write(file, text);
    EXPECT_TRUE(load_persist_recs(home).empty()) << text;
  }
  write(file, damaged);
  EXPECT_EQ(ids(), std::vector<std::string>{"s1"});
  const auto found = find_persist_rec(home, "s1");
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->tmux, "vorn-s1");
  // What it lost is said, with the way back that ends nothing, also among the home's
  // unwritten records (the daemon's log and status).
  const std::string way_back =
      "their shells run on in tmux on their hosts, and `vorn session open HOST --persist --name "
      "NAME` takes one back by its name";
  // Counts exact matches among the current losses, so a notice that was added twice or never
  // withdrawn shows up as a wrong number.
  auto said = [](const std::string& text) {
    const auto all = record_losses();
    return std::count(all.begin(), all.end(), text);
  };
  // Asking for the damage also registers it as a record loss, which is why the same text is then
  // found there once.
  std::optional<std::string> damage = persist_recs_damage(home);
  ASSERT_TRUE(damage);
  EXPECT_TRUE(damage->starts_with(file.string() + " is damaged (json: ")) << *damage;
  EXPECT_TRUE(damage->ends_with(
      "): the persistent sessions it names after its first 1 are lost "
      "to vorn; " +
      way_back + "; the damaged file is kept as " + file.string() + ".bad at the next change"))
      << *damage;
  EXPECT_EQ(said(*damage), 1);
  // A removal that finds nothing is not a change, so the damaged file stays where it is, byte for
  // byte.
  ASSERT_TRUE(remove_persist_rec(home, "nope").ok());
  EXPECT_EQ(read_file(file), damaged);
  ASSERT_TRUE(upsert_persist_rec(home, rec("s9", std::nullopt, "h")).ok());
  // The first real change puts the damaged bytes aside before the new list is written, and the
  // record that could still be read, s1, is carried over into it.
  EXPECT_EQ(read_file(bad), damaged);
  EXPECT_EQ(ids(), (std::vector<std::string>{"s1", "s9"}));
  // The main file is sound again, so the notice now speaks of the copy kept aside and remains for
  // as long as that copy exists.
  damage = persist_recs_damage(home);
  EXPECT_EQ(damage, bad.string() +
                        " is a damaged list of persistent sessions kept aside: those "
                        "named only there are lost to vorn; " +
                        way_back + "; remove it once they are taken back or ended");
  EXPECT_EQ(said(*damage), 1);

  std::filesystem::remove(bad);
  // This call has to come before the count below: it finds no damage any more and withdraws the
  // earlier notice, whose text is still held in damage.
  EXPECT_EQ(persist_recs_damage(home), std::nullopt);
  EXPECT_EQ(said(*damage), 0);
  write(file, damaged);
  // A removal that does find its record counts as a change as well, so it too keeps the damaged
  // file first and then writes what is left, here nothing.
  ASSERT_TRUE(remove_persist_rec(home, "s1").ok());
  EXPECT_EQ(read_file(bad), damaged);
  EXPECT_EQ(read_file(file), "[]");
  std::filesystem::remove(bad);
}

// A removal the file refuses (a full disk) still holds: the record is left out of every
// read, said among the home's unwritten records, and made by the next write that lands;
// at a stop it is given up and said. Before, the file kept naming a session that had
// ended, and a later daemon listed it as detached.
TEST(PersistRecs, ARemovalTheFileRefusesHoldsUntilItLands) {
  VORN_SMALL_DISK(disk, 256 * 1024);
  const DataHome home{disk->path().string()};
  const std::string file = home.sessions_dir() + "/persistent.json";
  std::vector<std::string> told;
  on_record_loss([&](const std::string& text) { told.push_back(text); });
  // The callback refers to told, so it must be taken off before told is destroyed. Being declared
  // later, this object is destroyed first, also when an ASSERT leaves the test early.
  struct Unhook {
    ~Unhook() { on_record_loss({}); }
  } unhook;
  for (const char* id : {"s1", "s2", "s3"})
    ASSERT_TRUE(upsert_persist_rec(home, rec(id, std::nullopt, "h")).ok());
  auto ids = [&] {
    std::vector<std::string> out;
    for (const auto& r : load_persist_recs(home)) out.push_back(r.id);
    return out;
  };
  // From here on writes to this disk fail, while the three records written before can still be
  // read.
  disk->fill();
  Result<void> removed = remove_persist_rec(home, "s1");
  ASSERT_FALSE(removed.ok());
  EXPECT_EQ(removed.error().code, ErrorCode::kIo);
  // The caller gets an error, yet the reads already leave s1 out, although the file still names
  // it.
  EXPECT_EQ(ids(), (std::vector<std::string>{"s2", "s3"}));
  EXPECT_FALSE(find_persist_rec(home, "s1"));
  ASSERT_EQ(told.size(), 1u);
  EXPECT_TRUE(told[0].starts_with("the record of ended session s1 could not be removed from " +
                                  file + " (write "))
      << told[0];
  EXPECT_TRUE(told[0].ends_with("); the daemon removes it once the file can be written"));
  // The return value is the number of changes still waiting: 1 while the disk is full, 0 once
  // there is room and the removal has been written.
  EXPECT_EQ(write_pending_persist_changes(home), 1u);
  disk->free_up();
  EXPECT_EQ(write_pending_persist_changes(home), 0u);
  EXPECT_EQ(read_file(file).find("\"s1\""), std::string::npos);
  // The failed retry said nothing new; the second notice comes when the removal lands.
  ASSERT_EQ(told.size(), 2u);
  EXPECT_EQ(told[1], "the record of ended session s1 is removed from " + file);

  disk->fill();
  EXPECT_FALSE(remove_persist_rec(home, "s2").ok());
  // The true marks a stop: the pending removal is given up, so 0 is returned although nothing was
  // written.
  EXPECT_EQ(write_pending_persist_changes(home, true), 0u);
  EXPECT_EQ(told.back(), "the record of ended session s2 was not removed from " + file +
                             " before the daemon stopped: a later daemon lists it; `vorn "
                             "session close s2` removes it");
  // With the removal given up, s2 is no longer hidden and the reads show what the file holds
  // again.
  EXPECT_EQ(ids(), (std::vector<std::string>{"s2", "s3"}));
  disk->free_up();
}

// Concurrent upserts each used to write the list they had loaded, losing the other's.
TEST(PersistRecs, ConcurrentUpsertsKeepEveryRecord) {
  TempDir dir;
  const DataHome home{dir.str()};
  constexpr int kThreads = 8;
  constexpr int kEach = 10;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop goes on changing it while the thread runs.
    threads.emplace_back([&home, t] {
      for (int i = 0; i < kEach; ++i) {
        // The ids cannot collide, since i stays below 100: thread 3 writes s300 to s309. The
        // records have no name, so none replaces another and all 80 must be there at the end.
        EXPECT_TRUE(
            upsert_persist_rec(home, rec("s" + std::to_string(t * 100 + i), std::nullopt, "h"))
                .ok());
      }
    });
  }
  // The threads must be finished before the list is counted, and they use home and the directory
  // by reference.
  for (auto& th : threads) th.join();
  EXPECT_EQ(load_persist_recs(home).size(), static_cast<std::size_t>(kThreads * kEach));
}

TEST(ObservationValue, KeysInOrderAndOmitted) {
  Observation o;
  o.session = "web";
  o.state_basis = "output_activity";
  // Empty output and current_line and a false completion_verified are still written, while the
  // prompt, exit code, hint and other unset fields are left out altogether.
  EXPECT_EQ(json::to_compact(to_value(o)),
            R"({"session":"web","output":"","state":"running","state_basis":"output_activity",)"
            R"("completion_verified":false,"current_line":""})");
  o.state = SessionState::kWaitingInput;
  o.state_basis = "exit_status_or_shell_marker";
  o.completion_verified = true;
  o.prompt = PromptKind::kShell;
  o.current_line = "$";
  // An exit code of -1 is a real value and must be written, not treated as missing.
  o.exit_code = -1;
  o.completed = true;
  o.hint = "next";
  EXPECT_EQ(
      json::to_compact(to_value(o)),
      R"({"session":"web","output":"","state":"waiting_input","state_basis":"exit_status_or_shell_marker",)"
      R"("completion_verified":true,"prompt":"shell","current_line":"$","exit_code":-1,"completed":true,)"
      R"("hint":"next"})");
  o.events = {"e1"};
  // Sets the remaining flags, so a key that is written but not read back, or the reverse, breaks
  // the comparison below.
  o.alt_screen = o.screen_unchanged = o.busy = o.timed_out = o.unfinished = true;
  o.screen = "s";
  o.truncated_output_path = "/p";
  auto back = from_value<Observation>(to_value(o));
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, o);
}

}  // namespace
}  // namespace vorn
