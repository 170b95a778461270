#pragma once
// The results of the remote file methods.

#include <cstdint>
#include <optional>
#include <string>

namespace vorn {

/// Result of file_read.
struct FileContent {
  std::string path{};
  std::uint64_t total_lines = 0;
  std::uint64_t start_line = 0;
  std::uint64_t end_line = 0;
  std::uint64_t bytes = 0;
  std::string content{};
  std::optional<std::string> sha256{};
  std::optional<std::string> eol{};
  bool no_final_newline = false;
  std::optional<std::string> encoding{};
  std::optional<std::string> hint{};

  bool operator==(const FileContent&) const = default;
};

/// Result of file_write.
struct WriteResult {
  std::string path{};
  std::uint64_t bytes = 0;
  std::string sha256{};
  std::optional<std::string> backup{};
  std::optional<std::string> note{};  // how it was written, when not as asked (in place)

  bool operator==(const WriteResult&) const = default;
};

/// Result of file_edit. An empty `sha256` means no digest.
struct EditResult {
  std::string path{};
  std::uint64_t replacements = 0;
  std::optional<std::string> backup{};
  std::string snippet{};
  std::string sha256{};
  std::optional<std::string> note{};
  std::optional<std::string> eol{};

  bool operator==(const EditResult&) const = default;
};

/// One directory entry (file_ls, file_stat).
struct Entry {
  std::string name{};
  std::string type{};
  std::uint64_t size = 0;
  std::string mode{};
  std::optional<std::string> mtime{};
  std::optional<std::string> owner{};

  bool operator==(const Entry&) const = default;
};

}  // namespace vorn
