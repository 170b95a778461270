#pragma once
// Capture of one output stream of one remote command: decoded to clean UTF-8 (host
// encoding, terminal controls stripped, secret values starred byte for byte), a
// bounded preview kept in memory, and the whole clean text written, within a quota,
// to a file in the home's `outputs` folder. A file problem never fails the command:
// it ends up in the stream's `capture_error`.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/ipc/exec_records.hpp"

namespace vorn {

struct DataHome;

/// Bytes of clean text a capture keeps in memory at least and at most.
inline constexpr std::uint64_t kMinCaptureMemory = 64;
inline constexpr std::uint64_t kMaxCaptureMemory = 1048576;
/// What a capture asked for the whole output (limit 0) keeps in memory: 32 MiB, so
/// that the answer with both streams, escaped in JSON, stays well within one IPC
/// message (256 MiB). Beyond it the output is cut as under any limit.
inline constexpr std::uint64_t kWholeCaptureMemory = 33554432;

class OutputCapture {
 public:
  /// Creates "<cleaned label>-<16 hex digits>.log" in the home's `outputs` folder
  /// (owner-only, registered as in use) and prepares the decoder for `encoding`
  /// (none: UTF-8 with the GBK fallback). `limit` is brought into 64..1 MiB; 0 keeps
  /// the whole output, up to kWholeCaptureMemory. Never fails: a file that cannot be
  /// made is reported in `capture_error`. The record's `total_bytes` counts the bytes
  /// the command wrote; `saved_bytes` and `dropped_bytes` count clean text.
  static OutputCapture open_file(const DataHome& home, std::string_view label,
                                 const std::optional<std::string>& encoding,
                                 std::span<const std::string> secrets, std::uint64_t limit,
                                 std::uint64_t file_limit);

  OutputCapture(OutputCapture&&) noexcept;
  OutputCapture& operator=(OutputCapture&&) noexcept;
  OutputCapture(const OutputCapture&) = delete;
  OutputCapture& operator=(const OutputCapture&) = delete;
  /// Releases the file from the registry and closes it; what was written stays.
  ~OutputCapture();

  /// Decodes a chunk of raw output and passes on what is due, holding back enough
  /// that a secret split over two chunks is still masked whole.
  void push(std::string_view chunk);
  /// Passes pending text on: all of it when `final`, else all but the hold-back.
  void flush(bool final);
  /// Final decode and flush; the stream's record. The capture is spent.
  Truncated finish();

  /// The capture file's path as text (the form Progress and Truncated carry).
  const std::string& path_text() const;
  /// A NUL byte came: the output is no text, and what is shown is not its bytes.
  bool binary() const;
  /// "gbk" once the decoder fell back to GBK for unlabelled output.
  std::optional<std::string> detected_encoding() const;

 private:
  struct State;
  explicit OutputCapture(std::unique_ptr<State> s);
  std::unique_ptr<State> s_;
};

/// Whether a capture is writing the file at `path` now (the outputs sweep skips it).
bool capture_file_in_use(const std::string& path);

/// The label as it appears in capture file names: only "-", ASCII digits and letters,
/// at most 50 of them.
std::string clean_capture_label(std::string_view label);

/// Whether `name` is one a capture file gets: a clean label, "-", 16 lower-case hex
/// digits and ".log".
bool is_capture_file_name(std::string_view name);

}  // namespace vorn
