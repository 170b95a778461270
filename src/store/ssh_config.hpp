#pragma once
// Reading the user's OpenSSH client configuration: lines and words, Include,
// Host and Match blocks, and the options that apply to one name. Nothing here
// fails: unreadable files are skipped and everything unsupported is handed on
// in ParsedConfig for the host builder to report.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vorn {

/// One meaningful line of a configuration, includes already spliced in.
struct ConfigEntry {
  enum class Kind { kHost, kMatch, kOption, kError };
  Kind kind = Kind::kOption;
  std::string keyword;            // kOption: lower-case keyword; kError: the message
  std::vector<std::string> args;  // words after the keyword, case kept
};

/// What applies to one name.
struct ParsedConfig {
  std::vector<std::string> unsupported;                     // "Match {criterion}" texts
  std::vector<std::string> errors;                          // include loops and the file budget
  std::map<std::string, std::vector<std::string>> options;  // keyword -> values

  std::vector<std::string> values(std::string_view keyword) const;
  std::optional<std::string> first(std::string_view keyword) const;
};

/// Wildcard match: "?" one character, "*" any run; case folded by full
/// Unicode lower-casing when `ignore_case`.
bool glob_match(std::string_view pattern, std::string_view text, bool ignore_case);

/// "~/" or "~\" at the start becomes the home folder; anything else unchanged.
std::string expand_tilde(std::string_view text);

namespace ssh_config {

/// Includes nest at most this deep below the main file.
inline constexpr int kMaxIncludeDepth = 16;
/// Files read through Include in one parse, at most.
inline constexpr int kMaxIncludedFiles = 256;

/// Whether `path` is a regular file (symlinks followed), never a FIFO or a device
/// that could block its reader.
bool is_regular_file(const std::string& path);

/// A configuration file's text: none unless it is a regular file that reads whole
/// and is valid UTF-8.
std::optional<std::string> read_config_text(const std::string& path);

/// $VORN_SSH_CONFIG, else ~/.ssh/config; none without a home folder.
std::optional<std::string> default_path();

/// The words of one configuration line (quotes, escapes, "=" and comments).
std::vector<std::string> split_words(std::string_view line);

/// Appends the entries of `text`, following Include relative to `base`.
void read_entries(std::string_view text, const std::string& base, int depth,
                  std::vector<ConfigEntry>& entries);

/// The files one Include argument names, sorted.
std::vector<std::string> expand_include(std::string_view arg, const std::string& base);

/// The Host pattern-list test (comma lists, "!" negation, case ignored).
bool patterns_match(const std::vector<std::string>& words, std::string_view name);

/// The options that apply to `name` (the host as typed); `user` is the user
/// the caller already knows from the target.
ParsedConfig parse_file(std::string_view text, const std::string& base, std::string_view name,
                        const std::optional<std::string>& user);
/// The same among entries already read (read_entries from depth 0), so that
/// several names are resolved from one reading of the included files.
ParsedConfig options_for(const std::vector<ConfigEntry>& entries, std::string_view name,
                         const std::optional<std::string>& user);

/// The concrete host names declared by Host lines, first appearance first.
std::vector<std::string> concrete_hosts(std::string_view text, const std::string& base);
std::vector<std::string> concrete_hosts(const std::vector<ConfigEntry>& entries);

}  // namespace ssh_config
}  // namespace vorn
