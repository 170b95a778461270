// Output capture on real files in a temporary data home.

#include "engine/exec/capture.hpp"

#include <sys/resource.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <random>

#include "core/home.hpp"
#include "support/temp_dir.hpp"

namespace vorn {
namespace {

using test::read_file;
using test::TempDir;

// Gives each test its own data home with an existing outputs folder, which the captures write
// into. The default file limit of 1 GiB is far above what these tests push, so the quota matters
// only where a test passes a smaller one.
class CaptureTest : public ::testing::Test {
 protected:
  CaptureTest() {
    home_.root = dir_.str();
    std::filesystem::create_directory(home_.outputs_dir());
  }

  OutputCapture open(std::uint64_t limit = 16000, std::uint64_t file_limit = 1 << 30,
                     std::vector<std::string> secrets = {},
                     std::optional<std::string> encoding = std::nullopt) {
    return OutputCapture::open_file(home_, "web1-stdout", encoding, secrets, limit, file_limit);
  }

  TempDir dir_;
  DataHome home_;
};

// The preview of a long stream: head, marker, tail.
struct Preview {
  std::string head, marker, tail;
};
// Cuts a preview at its marker line. The newlines on both sides belong to the marker and end up in
// no part: "] ..." is 5 characters, so the marker ends at close + 5 and the tail starts at close +
// 6. Text without a marker gives three empty parts.
Preview split_preview(const std::string& text) {
  const std::size_t open = text.find("\n... [vorn: ");
  const std::size_t close = text.find("] ...\n", open);
  if (open == std::string::npos || close == std::string::npos) return {};
  return {text.substr(0, open), text.substr(open + 1, close + 5 - open - 1),
          text.substr(close + 6)};
}

TEST_F(CaptureTest, NothingPrintedGivesAnEmptyCompleteFile) {
  OutputCapture c = open();
  const std::string path = c.path_text();
  EXPECT_TRUE(path.starts_with(home_.outputs_dir() + "/web1-stdout-")) << path;
  // After the label come 16 characters and a 4-character ending; only their number is checked.
  EXPECT_EQ(path.size(), (home_.outputs_dir() + "/web1-stdout-").size() + 16 + 4);
  EXPECT_TRUE(capture_file_in_use(path));
  Truncated t = c.finish();
  EXPECT_EQ(t, (Truncated{"", false, 0, path, 0, 0, std::nullopt, std::nullopt}));
  EXPECT_FALSE(capture_file_in_use(path));
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// The rows pin how the limit becomes a preview size. A limit of 10 acts as 64, and one of 5000000
// acts as 1048576, while 0 turns the limit off. Two fifths, rounded down, go to the head and the
// rest to the tail: 64 gives 25 and 39, and 1048576 gives 419430 and 629146. Each truncated row is
// one byte over its effective limit, so its marker reports 1 byte omitted.
TEST_F(CaptureTest, PreviewWithinAndBeyondTheMemoryLimit) {
  struct Case {
    std::uint64_t limit;
    std::size_t bytes;
    bool truncated;
    std::size_t head, tail;  // preview parts when truncated
  } cases[] = {
      {16000, 16000, false, 0, 0},
      {16000, 16001, true, 6400, 9600},
      {10, 64, false, 0, 0},
      {10, 65, true, 25, 39},
      {5000000, 1048577, true, 419430, 629146},
      // 0 keeps the whole output ("0 = unlimited"), far past 1 MiB.
      {0, 6900000, false, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.limit) + "/" + std::to_string(c.bytes));
    std::string text;
    for (std::size_t i = 0; i < c.bytes; ++i) text.push_back(static_cast<char>('a' + i % 26));
    OutputCapture cap = open(c.limit);
    const std::string path = cap.path_text();
    for (std::size_t at = 0; at < text.size(); at += 4000) cap.push(text.substr(at, 4000));
    Truncated t = cap.finish();
    EXPECT_EQ(t.truncated, c.truncated);
    EXPECT_EQ(t.total_bytes, c.bytes);
    EXPECT_EQ(t.saved_bytes, c.bytes);
    EXPECT_EQ(t.full_output_path, path);
    EXPECT_EQ(read_file(path), text);
    if (!c.truncated) {
      EXPECT_EQ(t.text, text);
      continue;
    }
    Preview p = split_preview(t.text);
    EXPECT_EQ(p.head, text.substr(0, c.head));
    EXPECT_EQ(p.tail, text.substr(text.size() - c.tail));
    EXPECT_EQ(p.marker, "... [vorn: " + std::to_string(c.bytes - c.head - c.tail) +
                            " bytes omitted; full output: " + path + "] ...");
  }
}

// Whatever the chunking, the file holds the masked whole text and the preview's parts
// are its true beginning and end, never split inside a character.
TEST_F(CaptureTest, AnyChunkingGivesTheSameFileAndAnHonestPreview) {
  std::string text;
  for (int i = 0; i < 400; ++i) text += "línea " + std::to_string(i) + " 密码 token=s3cr3tv4lue\n";
  const std::string secret = "s3cr3tv4lue";
  std::string masked = text;
  // The stars take exactly as many bytes as the secret, so offsets and the total size stay the
  // same. Searching again from `p` still moves forward because the stars cannot match.
  for (std::size_t p = masked.find(secret); p != std::string::npos; p = masked.find(secret, p)) {
    masked.replace(p, secret.size(), std::string(secret.size(), '*'));
  }
  // The fixed seed makes a failing round repeat with the same chunk sizes under the same standard
  // library.
  std::mt19937 rng(7);
  for (int round = 0; round < 20; ++round) {
    // The limits run from 200 to 903 bytes, far below the 14290 bytes of text, so every round has
    // to produce a marker.
    const std::uint64_t limit = 200 + round * 37;
    // Odd rounds push chunks larger than the whole preview, even ones small pieces.
    const std::size_t most = round % 2 == 1 ? 5000 : 97;
    OutputCapture cap = open(limit, 1 << 30, {secret});
    for (std::size_t at = 0; at < text.size();) {
      const std::size_t n = std::uniform_int_distribution<std::size_t>(1, most)(rng);
      cap.push(text.substr(at, n));
      at += n;
    }
    const std::string path = cap.path_text();
    Truncated t = cap.finish();
    ASSERT_EQ(read_file(path), masked) << round;
    // A second capture gets the same text one byte at a time, which splits every multi-byte
    // character and every secret. Its preview is the reference for the random chunks.
    OutputCapture bytewise = open(limit, 1 << 30, {secret});
    for (char c : text) bytewise.push(std::string_view(&c, 1));
    const std::string bytewise_path = bytewise.path_text();
    const std::string preview_of_bytes = bytewise.finish().text;
    // The marker names the capture's own file, so the path is cut out of both previews before they
    // are compared.
    auto without_path = [](std::string text, const std::string& path) {
      const std::size_t at = text.find(path);
      if (at != std::string::npos) text.erase(at, path.size());
      return text;
    };
    EXPECT_EQ(without_path(t.text, path), without_path(preview_of_bytes, bytewise_path)) << round;
    Preview p = split_preview(t.text);
    EXPECT_TRUE(masked.starts_with(p.head)) << round;
    EXPECT_TRUE(masked.ends_with(p.tail)) << round;
    // An empty part would pass both checks above, and a preview without a marker splits into empty
    // parts.
    EXPECT_FALSE(p.head.empty() || p.tail.empty()) << round;
    EXPECT_EQ(t.text.find(secret), std::string::npos);
  }
}

// A secret is replaced by as many stars as it has bytes, even when it arrives in two pushes. Of
// overlapping secrets the longer one must win: masking "abc" first would leave "***defgh" of
// "abcdefgh" readable. The last two rows place the lower bound: "abc" is masked, but "pw" is not.
TEST_F(CaptureTest, SecretsAreStarredByteForByte) {
  struct Case {
    const char* what;
    std::vector<std::string> secrets;
    std::vector<std::string> chunks;
    std::string want;
  } cases[] = {
      {"own line", {"hunter22"}, {"pw:\nhunter22\nend\n"}, "pw:\n********\nend\n"},
      {"split over two pushes", {"hunter22"}, {"x hun", "ter22 y"}, "x ******** y"},
      {"longer one first", {"abc", "abcdefgh"}, {"[abcdefgh] abc"}, "[********] ***"},
      {"empty and short values are not masked", {"", "a", "pw"}, {"a pw b"}, "a pw b"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    OutputCapture cap = open(16000, 1 << 30, c.secrets);
    const std::string path = cap.path_text();
    for (const std::string& chunk : c.chunks) cap.push(chunk);
    Truncated t = cap.finish();
    EXPECT_EQ(t.text, c.want);
    EXPECT_EQ(read_file(path), c.want);
  }
}

// In the second row é takes bytes 9 and 10, so a quota of 9 leaves 8 bytes in the file and drops
// 3. The z after it is dropped as well, although one byte would still fit: the file has to remain
// an unbroken beginning of the output.
TEST_F(CaptureTest, FileQuotaKeepsWhatFitsToACharacter) {
  struct Case {
    std::string output;
    std::uint64_t file_limit;
    std::string file;
  } cases[] = {
      {std::string(25, 'x'), 10, std::string(10, 'x')},
      {"abcdefgh\xC3\xA9z", 9, "abcdefgh"},  // é would be cut in two
  };
  for (const Case& c : cases) {
    OutputCapture cap = open(64, c.file_limit);
    const std::string path = cap.path_text();
    cap.push(c.output);
    Truncated t = cap.finish();
    EXPECT_EQ(read_file(path), c.file);
    EXPECT_EQ(t.saved_bytes, c.file.size());
    EXPECT_EQ(t.dropped_bytes, c.output.size() - c.file.size());
    EXPECT_EQ(t.capture_error,
              "output file quota reached (" + std::to_string(c.file_limit) + " bytes)");
    // The path moves from the full to the partial field once anything is missing from the file, so
    // a caller can tell the two apart.
    EXPECT_EQ(t.partial_output_path, path);
    EXPECT_FALSE(t.full_output_path);
  }
  // A preview of an incomplete file says so.
  OutputCapture cap = open(64, 10);
  cap.push(std::string(100, 'y'));
  Truncated t = cap.finish();
  EXPECT_NE(t.text.find("bytes omitted; partial output: "), std::string::npos) << t.text;
}

TEST_F(CaptureTest, UnwritableOutputsFolderStillGivesThePreview) {
  // A plain file in place of the folder makes opening fail with ENOTDIR. Unlike removed write
  // permission, this also stops a test that runs as root.
  std::filesystem::remove(home_.outputs_dir());
  test::write_file(home_.outputs_dir(), "not a folder");
  OutputCapture cap = open();
  const std::string path = cap.path_text();
  cap.push("hello");
  Truncated t = cap.finish();
  EXPECT_EQ(t.text, "hello");
  ASSERT_TRUE(t.capture_error);
  EXPECT_TRUE(t.capture_error->starts_with("Io: write " + home_.outputs_dir() + "/web1-stdout-"))
      << *t.capture_error;
  EXPECT_TRUE(t.capture_error->ends_with(": Not a directory (os error 20)")) << *t.capture_error;
  EXPECT_EQ(t.saved_bytes, 0u);
  EXPECT_EQ(t.dropped_bytes, 5u);
  // The path is reported even though no file could be created there, so a partial path does not
  // prove that a file exists.
  EXPECT_EQ(t.partial_output_path, path);
}

// A full disk or a file size limit lets the first part of a write through before it
// fails: the counts must say what the file holds, and the file ends on a whole character.
TEST_F(CaptureTest, AFailedWriteCountsWhatTheFileTook) {
  // The output is 3000 bytes. The limit lets 1001 of them through, which ends on the first half of
  // an é, so the file must be cut back to 1000 and the other 2000 counted as dropped.
  OutputCapture cap = open(64);
  const std::string path = cap.path_text();
  std::string output;
  for (int i = 0; i < 1500; ++i) output += "\xC3\xA9";  // é, two bytes each
  {
    // Writes past 1001 bytes fail with EFBIG (and no SIGXFSZ while it is ignored).
    struct FileSizeLimit {
      rlimit old{};
      void (*old_handler)(int) = nullptr;
      // The signal is ignored before the limit drops, because the default action of SIGXFSZ ends
      // the process. The hard limit keeps its old value, since a process without privileges could
      // not raise it again.
      FileSizeLimit() {
        ::getrlimit(RLIMIT_FSIZE, &old);
        old_handler = std::signal(SIGXFSZ, SIG_IGN);
        rlimit lim{1001, old.rlim_max};
        ::setrlimit(RLIMIT_FSIZE, &lim);
      }
      // Limit and handler apply to the whole process, so both are put back, in reverse order,
      // before anything else writes a file.
      ~FileSizeLimit() {
        ::setrlimit(RLIMIT_FSIZE, &old);
        std::signal(SIGXFSZ, old_handler);
      }
    } limit;
    cap.push(output);
  }
  Truncated t = cap.finish();
  const std::string file = read_file(path);
  EXPECT_EQ(file.size(), 1000u);
  EXPECT_TRUE(file == output.substr(0, 1000));
  EXPECT_EQ(t.saved_bytes, 1000u);
  EXPECT_EQ(t.dropped_bytes, 2000u);
  ASSERT_TRUE(t.capture_error);
  EXPECT_EQ(*t.capture_error, "output file write failed: File too large (os error 27)");
  EXPECT_EQ(t.partial_output_path, path);
}

// Text and file both hold decoded UTF-8 without the terminal sequences. An encoding is reported as
// detected only when it was worked out from the bytes: the GBK row names none and gets "gbk",
// while the Shift_JIS row names its own and reports nothing.
TEST_F(CaptureTest, DecodingAndTerminalControls) {
  struct Case {
    std::optional<std::string> encoding;
    std::string raw;
    std::string want;
    std::optional<std::string> detected;
  } cases[] = {
      {std::nullopt, "\x1b[1;31mred\x1b[0m plain\n", "red plain\n", std::nullopt},
      {std::nullopt, "\xC4\xE3\xBA\xC3\n", "你好\n", "gbk"},
      {"shift_jis", "\x82\xA0\n", "あ\n", std::nullopt},
      // Erase-in-line (GNU grep's colours end each match with it) leaves no
      // private-use mark in the text or the file.
      {std::nullopt, "a \x1b[01;31m\x1b[Kmatch\x1b[m\x1b[K b\n\x1b[2Kdone\x1b[0K\n",
       "a match b\ndone\n", std::nullopt},
  };
  for (const Case& c : cases) {
    OutputCapture cap = open(16000, 1 << 30, {}, c.encoding);
    const std::string path = cap.path_text();
    for (char byte : c.raw) cap.push(std::string(1, byte));  // characters split everywhere
    EXPECT_EQ(cap.detected_encoding(), c.detected);
    Truncated t = cap.finish();
    EXPECT_EQ(t.text, c.want);
    EXPECT_EQ(read_file(path), c.want);
  }
}

// Binary output is counted in the bytes the command wrote, not in its
// decoded text (U+FFFD for each stray byte), and is known not to be text.
TEST_F(CaptureTest, BinaryOutputCountsTheCommandsOwnBytes) {
  std::string raw;
  // 131 is odd, so every run of 256 bytes holds each byte value once, including zero and many
  // bytes that are invalid in UTF-8.
  for (int i = 0; i < 100000; ++i) raw.push_back(static_cast<char>((i * 131) % 256));
  OutputCapture cap = open(16000);
  for (std::size_t at = 0; at < raw.size(); at += 4096) cap.push(raw.substr(at, 4096));
  EXPECT_TRUE(cap.binary());
  const std::string path = cap.path_text();
  Truncated t = cap.finish();
  EXPECT_TRUE(t.truncated);
  EXPECT_EQ(t.total_bytes, raw.size());
  const std::uint64_t clean = read_file(path).size();
  EXPECT_GT(clean, raw.size());  // each stray byte became three
  EXPECT_EQ(t.saved_bytes, clean);
  EXPECT_EQ(t.dropped_bytes, 0u);
  EXPECT_EQ(t.full_output_path, path);

  OutputCapture text = open();
  text.push("\x1b[1mbold\x1b[0m \xC3\xA9\n");
  EXPECT_FALSE(text.binary());
  // The 16 bytes include both 4-byte escape sequences, although only 8 bytes of text remain once
  // they are removed.
  EXPECT_EQ(text.finish().total_bytes, 16u);
}

TEST_F(CaptureTest, LabelsAndTheInUseSet) {
  // Dots, spaces, underscores, slashes and non-ASCII letters are dropped rather than replaced, and
  // a long label is cut to 50 characters.
  EXPECT_EQ(clean_capture_label("web.example-stdout"), "webexample-stdout");
  EXPECT_EQ(clean_capture_label(std::string(60, 'a')), std::string(50, 'a'));
  EXPECT_EQ(clean_capture_label("a b_c/ü-1"), "abc-1");

  std::string path;
  {
    OutputCapture dropped = open();
    path = dropped.path_text();
    dropped.push("partial");
    EXPECT_TRUE(capture_file_in_use(path));
    // Moving hands over the in-use entry with the capture. Both objects end with the block without
    // a finish, and the path has to be free after that.
    OutputCapture moved = std::move(dropped);
    EXPECT_TRUE(capture_file_in_use(path));
  }
  EXPECT_FALSE(capture_file_in_use(path));
  // What was passed on stays; the held-back rest goes with the dropped capture.
  EXPECT_EQ(read_file(path), "par");
}

}  // namespace
}  // namespace vorn
