// Operation record files: their exact text, reading them back, the id rule, the
// restart rule and the request fingerprint.

#include <gtest/gtest.h>

#include <filesystem>

#include "engine/operations/operation_registry.hpp"
#include "harness/process_run.hpp"
#include "support/file_mode.hpp"
#include "support/small_disk.hpp"
#include "support/temp_dir.hpp"

namespace vorn {
namespace {

using test::read_file;
using test::TempDir;
using test::write_file;

// Checks how operation records live on disk by calling the registry's static functions directly,
// with no registry object, task or io_context. A record is built in memory, persisted under a
// temporary data home, then either compared as raw text or read back through load_record. Reading
// is not passive: a record still in an active state is converted to a final one and the file is
// rewritten, so several tests look at both the returned record and the file. The last test leaves
// the disk out and pins the request fingerprint to the SHA-256 of a fixed JSON text.
class OperationFilesTest : public ::testing::Test {
 protected:
  OperationFilesTest() { home_.root = dir_.str(); }
  // Builds the file name without the id check that record_path makes, so it must be kept in step
  // with the name that persist uses.
  std::string path(const std::string& id) { return home_.operations_dir() + "/" + id + ".json"; }
  TempDir dir_;
  DataHome home_;
};

// A baseline the tests alter. web2 is put in before web1, yet the expected text lists web1 first,
// so hosts are written in alias order. One host has both paths and the other none, which covers
// the null and string forms.
Record running_record() {
  Record r;
  r.id = "op-1";
  r.state = "running";
  r.created_at = "2024-05-01T09:03:07.000000042+00:00";
  r.hosts["web2"] = Progress{"sent", "/o/web2-stdout-1.log", "/o/web2-stderr-1.log"};
  r.hosts["web1"] = Progress{"not_started", std::nullopt, std::nullopt};
  r.fingerprint = std::string(64, 'a');
  return r;
}

TEST_F(OperationFilesTest, TheFileIsOneCompactObject) {
  Record r = running_record();
  ASSERT_TRUE(OperationRegistry::persist(home_, r, true).ok());
  EXPECT_EQ(read_file(path("op-1")),
            R"({"id":"op-1","state":"running","created_at":"2024-05-01T09:03:07.000000042+00:00",)"
            R"("hosts":{"web1":{"state":"not_started","stdout_path":null,"stderr_path":null},)"
            R"("web2":{"state":"sent","stdout_path":"/o/web2-stdout-1.log","stderr_path":)"
            R"("/o/web2-stderr-1.log"}},"result":null,"error":null,"fingerprint":")" +
                std::string(64, 'a') + R"("})");

  // The same id is persisted again, so this also shows that a second write replaces the first.
  // persistence_error now appears between error and fingerprint; in the first text, where it was
  // unset, the key is missing rather than null.
  r.state = "completed";
  ExecResult plain;
  plain.host = "web1";
  // Holds a quote, a backslash, the control byte 0x01 and a newline, each of which JSON must
  // escape. total_bytes stays 0 in the expected text because the writer copies the field and does
  // not count the text.
  plain.stdout.text = "a\"b\\\x01\n";
  plain.duration_ms = 5;
  plain.execution_state = "completed";
  r.result = std::vector<ExecResult>{plain};
  r.error = Error(ErrorCode::kRemote, "m", "h");
  r.persistence_error = "Io: write x: full";
  r.hosts.erase("web2");
  ASSERT_TRUE(OperationRegistry::persist(home_, r, false).ok());
  EXPECT_EQ(
      read_file(path("op-1")),
      R"({"id":"op-1","state":"completed","created_at":"2024-05-01T09:03:07.000000042+00:00",)"
      R"("hosts":{"web1":{"state":"not_started","stdout_path":null,"stderr_path":null}},)"
      R"("result":[{"host":"web1","exit_code":null,"stdout":{"text":"a\"b\\\u0001\n",)"
      R"("truncated":false,"total_bytes":0,"saved_bytes":0,"dropped_bytes":0},"stderr":)"
      R"({"text":"","truncated":false,"total_bytes":0,"saved_bytes":0,"dropped_bytes":0},)"
      R"("duration_ms":5,"timed_out":false,"cancelled":false,"execution_state":"completed"}],)"
      R"("error":{"code":"REMOTE","message":"m","hint":"h"},"persistence_error":"Io: write x: )"
      R"(full","fingerprint":")" +
          std::string(64, 'a') + R"("})");
  EXPECT_EQ(test::file_mode(path("op-1")), 0600u);
}

TEST_F(OperationFilesTest, ReadingBackAndTheRestartRule) {
  Record done = running_record();
  done.id = "done";
  done.state = "completed";
  ASSERT_TRUE(OperationRegistry::persist(home_, done, false).ok());
  const std::string done_text = read_file(path("done"));
  auto read = OperationRegistry::load_record(home_, "done");
  ASSERT_TRUE(read.ok());
  EXPECT_EQ(*read, done);
  // Reading a finished record must leave its file byte for byte as it was.
  EXPECT_EQ(read_file(path("done")), done_text);

  // Left "running" by a daemon that stopped: the command may have run.
  ASSERT_TRUE(OperationRegistry::persist(home_, running_record(), false).ok());
  const Error stopped(ErrorCode::kRemote,
                      "daemon stopped before the final result was recorded; command may have run",
                      "inspect its effects; this operation will never be replayed");
  // The first pass converts the record and rewrites the file; the second reads the converted file.
  // Both must give the same state, error and hosts, so the conversion is stable across reads.
  for (int i = 0; i < 2; ++i) {
    auto r = OperationRegistry::load_record(home_, "op-1");
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->state, "unknown");
    EXPECT_EQ(r->error, stopped);
    EXPECT_EQ(r->hosts, running_record().hosts);
  }
  EXPECT_NE(read_file(path("op-1")).find(R"("state":"unknown")"), std::string::npos);

  // Left "queued": the task never flushed "running", so nothing was sent.
  Record queued = running_record();
  // The copied hosts still say web2 is "sent", but the result is "failed" with "it did not run":
  // the record's own state decides, not the hosts' progress.
  queued.id = "q";
  queued.state = "queued";
  ASSERT_TRUE(OperationRegistry::persist(home_, queued, false).ok());
  auto q = OperationRegistry::load_record(home_, "q");
  ASSERT_TRUE(q.ok());
  EXPECT_EQ(q->state, "failed");
  EXPECT_EQ(q->error, Error(ErrorCode::kInternal,
                            "daemon stopped before the command was sent; it did not run",
                            "start it again under a new operation id"));
}

// On a full disk the old record still reads, converted; the file is rewritten
// by the first read that finds room.
TEST_F(OperationFilesTest, AnOldActiveRecordReadsOnAFullDisk) {
  VORN_SMALL_DISK(disk, 512 * 1024);
  DataHome home;
  home.root = disk->path().string();
  const std::string file = home.operations_dir() + "/op-1.json";
  ASSERT_TRUE(OperationRegistry::persist(home, running_record(), false).ok());
  Record queued = running_record();
  queued.id = "q";
  queued.state = "queued";
  ASSERT_TRUE(OperationRegistry::persist(home, queued, false).ok());
  // Both records must be on disk before this, since a full disk leaves no room to write them.
  disk->fill();
  auto r = OperationRegistry::load_record(home, "op-1");
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_EQ(r->state, "unknown");
  auto q = OperationRegistry::load_record(home, "q");
  ASSERT_TRUE(q.ok()) << q.error().message;
  EXPECT_EQ(q->state, "failed");
  // The caller was told "unknown" while the file still says "running": the failed rewrite did not
  // turn the read into an error.
  EXPECT_NE(read_file(file).find(R"("state":"running")"), std::string::npos);
  disk->free_up();
  EXPECT_EQ(OperationRegistry::load_record(home, "op-1").value_or(Record{}).state, "unknown");
  EXPECT_NE(read_file(file).find(R"("state":"unknown")"), std::string::npos);
}

TEST_F(OperationFilesTest, DamagedFiles) {
  std::filesystem::create_directories(home_.operations_dir());
  Record r = running_record();
  r.state = "completed";
  ASSERT_TRUE(OperationRegistry::persist(home_, r, false).ok());
  const std::string text = read_file(path("op-1"));
  // Each case edits the intact text. Dropping the last character removes the closing brace so that
  // another key can be appended. An unknown key is accepted; an empty file, trailing text, a
  // missing fingerprint and a second "hosts" key are refused.
  struct Case {
    std::string content;
    bool ok;
  } cases[] = {
      {text.substr(0, text.size() - 1) + R"(,"later":{"x":[1]}})", true},
      {"", false},
      {text + " x", false},
      {text.substr(0, text.find(R"(,"fingerprint")")) + "}", false},
      {text.substr(0, text.size() - 1) + R"(,"hosts":{}})", false},
  };
  for (const Case& c : cases) {
    write_file(path("op-1"), c.content);
    auto read = OperationRegistry::load_record(home_, "op-1");
    EXPECT_EQ(read.ok(), c.ok) << c.content;
    if (!read.ok()) {
      // Named, with what to do: it was INTERNAL "json: ..." naming neither.
      EXPECT_EQ(read.error().code, ErrorCode::kIo);
      EXPECT_TRUE(read.error().message.starts_with("the record of operation 'op-1' (" +
                                                   path("op-1") + ") is damaged: "))
          << read.error().message;
      EXPECT_EQ(read.error().hint, "what the operation did is unknown: check its host; remove " +
                                       path("op-1") + " to use the id again");
    }
  }
  // A file that does not exist is reported as not found, apart from the damaged ones.
  EXPECT_EQ(OperationRegistry::load_record(home_, "nope").error(),
            Error(ErrorCode::kNotFound, "operation 'nope' not found"));
}

TEST_F(OperationFilesTest, IdRule) {
  const Error bad = Error::usage("operation id must be 1..80 letters, digits, '-' or '_'");
  // One over the length limit, empty, a dot, a space, a non-ASCII letter and a path that would
  // leave the folder.
  for (const std::string& id :
       {std::string(81, 'a'), std::string(), std::string("a.b"), std::string("a b"),
        std::string("caf\xC3\xA9"), std::string("../x")}) {
    EXPECT_EQ(OperationRegistry::record_path(home_, id).error(), bad) << id;
    EXPECT_EQ(OperationRegistry::load_record(home_, id).error(), bad) << id;
  }
  // Refused ids must not even create the operations folder; the fixture does not make it either.
  EXPECT_FALSE(std::filesystem::exists(home_.operations_dir()));
  EXPECT_EQ(*OperationRegistry::record_path(home_, std::string(80, 'Z')),
            home_.operations_dir() + "/" + std::string(80, 'Z') + ".json");
  EXPECT_TRUE(OperationRegistry::record_path(home_, "A-z_09").ok());
}

TEST(OperationFingerprint, IsTheSha256OfTheParamsText) {
  ExecParams p;
  p.host = "web1";
  p.command = "uptime";
  // Unset fields are spelled out as null and the key order is fixed, so changing either would
  // change the fingerprint of the same request.
  const std::string text =
      R"({"host":"web1","command":"uptime","timeout_ms":null,"sudo":false,"cwd":null,"env":[],)"
      R"("env_secrets":[],"stdin_b64":null,"max_output":null,"pty":false,"encoding":null,)"
      R"("parallel":null})";
  // The text is passed as $0, so the shell does not interpret its quotes, and printf %s adds no
  // newline to the hashed bytes. cut keeps the 64 hex digits and ends the line, hence the "\n"
  // added to the fingerprint below.
  auto ref = test::run_program({"sh", "-c", "printf %s \"$0\" | sha256sum | cut -c1-64", text});
  EXPECT_EQ(OperationRegistry::fingerprint(p) + "\n", ref.out);

  ExecParams reordered = p;
  p.env = {{"A", "1"}, {"B", "2"}};
  reordered.env = {{"B", "2"}, {"A", "1"}};
  // The order of env entries counts: the same two variables swapped make a different request.
  EXPECT_NE(OperationRegistry::fingerprint(p), OperationRegistry::fingerprint(reordered));
  // Both copies carry the same env, so they differ only in timeout_ms: 0 against null.
  ExecParams zero = p, absent = p;
  zero.timeout_ms = 0;
  EXPECT_NE(OperationRegistry::fingerprint(zero), OperationRegistry::fingerprint(absent));
}

}  // namespace
}  // namespace vorn
