// The pure helpers of copy planning: globs, excludes, path pieces, the mode text and
// the tree digest.

#include <unistd.h>

#include <algorithm>
#include <vector>

#include <fmt/format.h>

#include "core/digest.hpp"
#include "core/hex.hpp"
#include "core/utf8.hpp"
#include "engine/copy/transfer.hpp"
#include "engine/files/files.hpp"

namespace vorn {

// Tells whether the whole of `text` matches: "*" and "?" stop at "/", "**" crosses it. There is no
// escape character, and the work grows with pattern length times text length.
bool glob_match(std::string_view pattern, std::string_view text) {
  // match[i][j]: pattern from i matches text from j. Filled from the pattern's end, so
  // that every star looks up answers already known instead of trying again (the plain
  // backtracking form is exponential in the number of stars).
  const std::size_t P = pattern.size();
  const std::size_t T = text.size();
  const std::size_t W = T + 1;
  std::vector<char> match((P + 1) * W, 0);
  auto at = [&](std::size_t i, std::size_t j) -> char& { return match[i * W + j]; };
  // The seed of the table: a used-up pattern matches only used-up text, so the rest of this last
  // row stays 0.
  at(P, T) = 1;
  for (std::size_t ii = P; ii-- > 0;) {
    const char c = pattern[ii];
    if (c == '*' && ii + 1 < P && pattern[ii + 1] == '*') {
      std::size_t rest = ii + 2;
      if (rest < P && pattern[rest] == '/') ++rest;
      char any = 0;  // rest matches from some position at or after j
      for (std::size_t j = W; j-- > 0;) {
        any = static_cast<char>(any | at(rest, j));
        at(ii, j) = any;
      }
    } else if (c == '*') {
      // Must run from the end: each cell reads its right neighbour in the same row, where the star
      // takes one more character.
      for (std::size_t j = W; j-- > 0;) {
        at(ii, j) = static_cast<char>(at(ii + 1, j) || (j < T && text[j] != '/' && at(ii, j + 1)));
      }
    } else {
      // Column T stays 0, since a literal or "?" needs a character to consume.
      for (std::size_t j = 0; j < T; ++j) {
        const bool one = c == '?' ? text[j] != '/' : text[j] == c;
        at(ii, j) = static_cast<char>(one && at(ii + 1, j + 1));
      }
    }
  }
  return at(0, 0) != 0;
}

// One matching pattern is enough, and none can take a match back. `rel` is relative to the copied
// tree, without a leading "/".
bool is_excluded(const std::vector<std::string>& patterns, std::string_view rel, bool is_dir) {
  const auto slash = rel.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? rel : rel.substr(slash + 1);
  for (const auto& raw : patterns) {
    std::string_view p = raw;
    if (p.ends_with('/')) {
      p.remove_suffix(1);
      // "build/" excludes a folder but no file of that name; what is inside goes too because the
      // walk does not enter an excluded folder.
      if (!is_dir) continue;
    }
    bool hit = false;
    // Patterns "" and "/" end up here, which also keeps front() off an empty view.
    if (p.empty()) {
      hit = glob_match("", name);
    } else if (p.front() == '/') {
      // Anchored to the top of the tree: "/a" hits "a", not "x/a".
      hit = glob_match(p.substr(1), rel);
    } else if (p.find('/') == std::string_view::npos) {
      hit = glob_match(p, name);
    } else {
      // A pattern with an inner slash may start at the top or deeper: "a/b" hits "a/b" and
      // "x/a/b".
      hit = glob_match(p, rel) || glob_match(fmt::format("**/{}", p), rel);
    }
    if (hit) return true;
  }
  return false;
}

// "a" gives "." and "/a/" gives "/". The parent of "." is "." again, which is how
// canonical_target's climb comes to an end.
std::string remote_parent_path(std::string_view path) {
  while (path.ends_with('/')) path.remove_suffix(1);
  const auto slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  if (slash == 0) return "/";
  return std::string(path.substr(0, slash));
}

// Unlike the remote form, no parent is "" here, for "a" and for "/" alike; callers have to test
// for it.
std::string local_parent_path(std::string_view path) {
  while (path.size() > 1 && path.ends_with('/')) path.remove_suffix(1);
  const auto slash = path.rfind('/');
  if (slash == std::string_view::npos || path == "/") return "";
  if (slash == 0) return "/";
  return std::string(path.substr(0, slash));
}

// Either slash separates, on both sides. "a/b/" gives "b"; "/" gives "", which entry_name then
// resolves by other means.
std::string base_name(std::string_view path) {
  while (!path.empty() && (path.back() == '/' || path.back() == '\\')) path.remove_suffix(1);
  const auto sep = path.find_last_of("/\\");
  if (sep == std::string_view::npos) return std::string(path);
  return std::string(path.substr(sep + 1));
}

std::string join_local_path(std::string_view folder, std::string_view name) {
  // Adding a "/" to an empty folder would turn a relative name into one under the root.
  if (folder.empty()) return std::string(name);
  if (folder.ends_with('/')) return fmt::format("{}{}", folder, name);
  return fmt::format("{}/{}", folder, name);
}

// The part file sits beside its destination: "/d/a.txt" with tag "0123abcd" gives
// "/d/.a.txt.0123abcd.vorn-part". part_file_target and is_part_name rely on this shape.
std::string part_path(bool remote, std::string_view path, std::string_view tag) {
  constexpr std::string_view kSuffix = ".vorn-part";
  std::string base = base_name(path);
  // The 2 counts the dots before and after the base. The subtraction is unsigned, so the tag must
  // stay short.
  const std::size_t room = kMaxNameBytes - 2 - tag.size() - kSuffix.size();
  if (base.size() > room) {
    std::size_t cut = room;
    while (cut > 0 && !utf8_is_boundary(base, cut)) --cut;
    base.resize(cut);
  }
  const std::string name = fmt::format(".{}.{}{}", base, tag, kSuffix);
  const std::string folder = remote ? remote_parent_path(path) : local_parent_path(path);
  if (folder.empty()) return name;
  return remote ? join_remote_path(folder, name) : join_local_path(folder, name);
}

// The pieces are views into `path` and must not outlive it. "/a//./b/" gives "a" and "b".
std::vector<std::string_view> path_pieces(std::string_view path) {
  std::vector<std::string_view> out;
  std::size_t pos = 0;
  while (pos <= path.size()) {
    std::size_t end = path.find('/', pos);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view piece = path.substr(pos, end - pos);
    pos = end + 1;
    if (!piece.empty() && piece != ".") out.push_back(piece);
  }
  return out;
}

namespace {

// A path with its "." pieces and repeated or trailing "/" left out: one file, however the
// request spelled the folder it is in (SRC and SRC/. give SRC/a and SRC/./a). ".." stays,
// since a link before it changes where it leads.
std::string plain_path(std::string_view path) {
  std::string out = path.starts_with('/') ? "/" : "";
  for (const std::string_view piece : path_pieces(path)) {
    if (!out.empty() && out.back() != '/') out += '/';
    out += piece;
  }
  return out;
}

}  // namespace

// The same request gets the same tag on every run, so a rerun finds its earlier part file. This
// machine's name is hashed in because an empty host means "here" on whichever machine runs the
// copy.
std::string copy_part_tag(std::string_view src_host, std::string_view src_path,
                          std::string_view dst_host, std::string_view dst_path) {
  // Zeroed and filled one byte short, so that a cut-off name still ends in a null.
  char machine[256] = {};
  if (::gethostname(machine, sizeof machine - 1) != 0) machine[0] = '\0';
  const Sha256 d = sha256(fmt::format("{}\n{}\n{}\n{}\n{}", machine, src_host, plain_path(src_path),
                                      dst_host, plain_path(dst_path)));
  // Four bytes make 8 hex digits, the length part_file_target expects as kTag.
  return hex_lower(d.data(), 4);
}

std::string copy_part_path(std::string_view src_host, std::string_view src_path,
                           std::string_view dst_host, std::string_view dst_path) {
  return part_path(!dst_host.empty(), dst_path,
                   copy_part_tag(src_host, src_path, dst_host, dst_path));
}

// Undoes part_path's naming; a base that was shortened there comes back shortened. The tag's
// characters are not checked, so the planner derives the name again and compares.
std::optional<std::string> part_file_target(std::string_view part_name) {
  constexpr std::string_view kSuffix = ".vorn-part";
  constexpr std::size_t kTag = 8;
  if (!part_name.starts_with('.') || !part_name.ends_with(kSuffix)) return std::nullopt;
  // For the bare name ".vorn-part" the length wraps around and substr clamps it to "vorn-part": 9
  // characters, which the next check turns down.
  std::string_view rest = part_name.substr(1, part_name.size() - 1 - kSuffix.size());
  // At least one character of base, a dot and the 8 of the tag.
  if (rest.size() < kTag + 2 || rest[rest.size() - kTag - 1] != '.') return std::nullopt;
  return std::string(rest.substr(0, rest.size() - kTag - 1));
}

bool is_part_name(std::string_view name) {
  constexpr std::string_view kPart = ".vorn-part";
  if (name.size() >= kPart.size() && name.ends_with(kPart)) return true;
  // The root install's work folder: ".vorn-part." and mktemp's 8 characters.
  return name.size() >= kPart.size() + 9 &&
         name.substr(name.size() - kPart.size() - 9, kPart.size() + 1) == ".vorn-part.";
}

std::string working_path(const Endpoint& e) {
  if (!e.host) return e.path;
  // "~/" is the login folder as "~" is: an empty path would name no folder at all.
  // (Returned, not assigned: g++ 12 warns of an overlap in the assignment of ".".)
  if (e.path.empty()) return ".";
  std::string p = sftp_relative_path(e.path);
  if (p.empty()) return ".";
  return p;
}

// No text gives an empty optional, which is a success and not the error.
Result<std::optional<std::uint32_t>> parse_copy_mode(const std::optional<std::string>& text) {
  if (!text) return std::optional<std::uint32_t>{};
  auto bad = [&] {
    return Error(ErrorCode::kUsage, fmt::format("invalid mode '{}' (octal like 644)", *text));
  };
  std::string_view digits = *text;
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty()) return bad();
  std::uint32_t v = 0;
  for (char c : digits) {
    if (c < '0' || c > '7') return bad();
    v = v * 8 + static_cast<std::uint32_t>(c - '0');
    // Checked at every digit, so `v` never exceeds 32767 and cannot overflow. "644" goes 6, 52,
    // 420.
    if (v > 07777) return bad();
  }
  return std::optional<std::uint32_t>(v);
}

// Sorting makes the digest independent of the order the files were hashed in; an empty list gives
// the digest of empty text.
std::string tree_digest(std::vector<std::pair<std::string, std::string>> items) {
  std::sort(items.begin(), items.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string lines;
  for (const auto& [rel, digest] : items) lines += fmt::format("{}  ./{}\n", digest, rel);
  const Sha256 d = sha256(lines);
  return hex_lower(d.data(), d.size());
}

}  // namespace vorn
