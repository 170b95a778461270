// file_read: one script prints a header with facts about the whole file and then only
// the requested lines, long lines cut on the host; here they are decoded and numbered.

#include <limits>

#include <fmt/format.h>

#include "core/clean_decoder.hpp"
#include "core/decimal.hpp"
#include "core/shell_quote.hpp"
#include "core/unicode.hpp"
#include "core/utf8.hpp"
#include "engine/files/file_scripts.hpp"
#include "engine/files/files.hpp"

namespace vorn {
namespace {

constexpr std::uint64_t kDefaultLimit = 2000;
constexpr std::uint64_t kHashLimit = 268435456;
constexpr std::uint64_t kHostLineCap = 8000;
constexpr std::uint64_t kOutputCap = 8388608;
constexpr std::size_t kDisplayLineCap = 2000;

// Cut at or below `limit` bytes, moved back to a UTF-8 character boundary.
std::size_t cut_point(std::string_view text, std::size_t limit) {
  std::size_t cut = std::min(limit, text.size());
  while (cut > 0 && cut < text.size() && !utf8_is_boundary(text, cut)) --cut;
  return cut;
}

bool iequals_utf8_label(std::string_view label) {
  const std::string lower = ascii_lower(label);
  return lower == "utf8" || lower == "utf-8";
}

}  // namespace

namespace {

// Formats a line as the header's readers expect (cut at m bytes, then 0x1F and the
// full length) and prints it within the output cap c, counting in `out`.
constexpr std::string_view kLineFunctions =
    R"AWK(function fmt(t) { return length(t) > m ? substr(t, 1, m) "\037" length(t) : t } function put(t) { t = t "\n"; if (out + length(t) > c) t = substr(t, 1, c - out); printf "%s", t; out += length(t) } )AWK";

// A file of up to 64 KiB costs two programs, awk and the digest. awk prints the size,
// the line count and whether the file ends with a line feed (a line of their own),
// then the lines and a "." (the variable's last line feeds stay), into a variable of
// the shell, which prints the header and them. Two
// readings tell the size: the bytes of the records ended by line feeds and those of
// the records ended by 0x01 come out one apart, and which one is the larger says
// which byte ends the file. A NUL byte anywhere (a shell variable cannot hold one), a
// larger file, or an awk that cuts or splits records at a NUL (busybox, BSD; its
// sprintf("%c", 0) is empty) go on (status 9) to the paths below.
constexpr std::string_view kSmallProgram =
    R"AWK(BEGIN { z = sprintf("%c", 0); if (length(z) != 1) { quit = 1; exit 9 } } { off += length($0) + 1; if (index($0, z) || off > 65537) { quit = 1; exit 9 } } NR >= s && NR <= e { h[++k] = fmt($0) } END { if (quit) exit 9; RS = ""; f = ENVIRON["q"]; while ((getline t < f) > 0) two += length(t) + 1; if (NR == 0) { size = 0; last = 1 } else if (two == off + 1) { size = off; last = 1 } else if (two == off - 1) { size = two; last = 0 } else { size = off - 1; last = 0 } print size, NR - 1 + last, last; for (j = 1; j <= k; j++) print h[j]; printf "." })AWK";

// A file of up to 1 MiB is read in one pass: awk counts what the header needs of it and
// prints the header, then the lines it held. Whether the file ends with a line feed
// follows from the records' bytes against wc's size; a NUL byte in the first 8192 is
// found by index(). An awk that cuts or splits records at a NUL (busybox, BSD) is seen
// by its empty string for sprintf("%c", 0): there, a NUL shows as records and bytes
// that disagree with wc's counts, and the script goes on (status 9) to the path that
// asks tail and od.
constexpr std::string_view kOnePassProgram =
    R"AWK(BEGIN { z = sprintf("%c", 0); if (length(z) != 1) z = "" } z != "" && off < 8192 && !bin { i = index($0, z); if (i && off + i <= 8192) bin = 1 } { off += length($0) + 1 } NR >= s && NR <= e { h[++k] = fmt($0) } END { if (z == "" && (NR - nl != off - size || off < size || off > size + 1)) exit 9; last = off == size ? 1 : 0; printf "@VORN size=%s nl=%s last=%d bin=%d sha=%s\n", size, nl, last, bin, sha; if (bin) exit 0; for (j = 1; j <= k && out < c; j++) put(h[j]) })AWK";

// Larger files: awk prints lines s..e and stops there (or at the cap).
constexpr std::string_view kLinesProgram =
    R"AWK(NR >= s { put(fmt($0)); if (out >= c) exit } NR >= e { exit })AWK";

}  // namespace

std::string read_script(std::string_view path, std::uint64_t first, std::uint64_t last) {
  // Every reader takes the file on standard input, and awk's second reading a name that
  // starts with a "/" or "./": a name such as "x=1.txt" is an assignment to awk, "-"
  // its standard input, and "-n5" an option to head and tail. Each step that a
  // missing program would leave empty fails the script, with the shell's word for it
  // on standard error.
  std::string s = path_check_script(path);
  s += fmt::format(
      R"SH(hc=; if command -v sha256sum >/dev/null 2>&1; then hc=sha256sum; elif command -v shasum >/dev/null 2>&1; then hc='shasum -a 256'; elif command -v sha256 >/dev/null 2>&1; then hc='sha256 -q'; elif command -v openssl >/dev/null 2>&1; then hc='openssl dgst -sha256'; fi; hd() {{ sha=; [ -n "$hc" ] && sha=$($hc < "$p"); case $sha in *=*) sha=${{sha##* }};; *) sha=${{sha%% *}};; esac; sha=${{sha:--}}; }}; case $p in /*) q=$p;; *) q=./$p;; esac; a="-v s={1} -v e={2} -v m={3} -v c={4}"; x=$(LC_ALL=C q=$q awk $a '{5}{6}' < "$p"); r=$?; if [ $r = 0 ]; then set -- ${{x%%
*}}; hd; printf '@VORN size=%s nl=%s last=%s bin=0 sha=%s\n' "$1" "$2" "$3" "$sha"; x=${{x#*
}}; printf %s "${{x%.}}"; exit 0; fi; [ $r = 9 ] || exit $r; c=$(wc -lc < "$p") || exit 1; set -- $c; n=$1; s=$2; sha=-; [ "$s" -le {0} ] && hd; if [ "$s" -le 1048576 ]; then LC_ALL=C awk $a -v size="$s" -v nl="$n" -v sha="$sha" '{5}{7}' < "$p"; r=$?; [ $r = 9 ] || exit $r; fi; last=1; if [ "$s" -gt 0 ]; then t=$(tail -c 1 < "$p" && echo .) || exit 1; [ "$t" = '
.' ] || last=0; fi; x=$(od -An -v -tx1 -N 8192 < "$p") || exit 1; bin=0; case " $x " in *[[:space:]]00[[:space:]]*) bin=1;; esac; echo "@VORN size=$s nl=$n last=$last bin=$bin sha=$sha"; [ $bin = 1 ] && exit 0; LC_ALL=C awk $a '{5}{8}' < "$p")SH",
      kHashLimit, first, last, kHostLineCap, kOutputCap, kLineFunctions, kSmallProgram,
      kOnePassProgram, kLinesProgram);
  return s;
}

std::optional<ReadHeader> parse_read_header(std::string_view line) {
  if (!line.starts_with("@VORN ")) return std::nullopt;
  std::string_view rest = line.substr(6);
  ReadHeader h;
  std::size_t pos = 0;
  while (pos < rest.size()) {
    // Tokens are separated by runs of (Unicode) white space.
    std::size_t start = pos;
    while (start < rest.size()) {
      std::size_t p = start;
      const char32_t c = utf8_next(rest, p);
      if (!is_unicode_white_space(c)) break;
      start = p;
    }
    if (start >= rest.size()) break;
    std::size_t end = start;
    while (end < rest.size()) {
      std::size_t p = end;
      const char32_t c = utf8_next(rest, p);
      if (is_unicode_white_space(c)) break;
      end = p;
    }
    const std::string_view token = rest.substr(start, end - start);
    pos = end;
    const std::size_t eq = token.find('=');
    if (eq == std::string_view::npos) return std::nullopt;
    const std::string_view key = token.substr(0, eq);
    const std::string_view value = token.substr(eq + 1);
    if (key == "size" || key == "nl") {
      auto v = read_decimal_with_sign<std::uint64_t>(value);
      if (!v) return std::nullopt;
      (key == "size" ? h.size : h.nl) = *v;
    } else if (key == "last") {
      h.last = value == "1";
    } else if (key == "bin") {
      h.bin = value == "1";
    } else if (key == "sha") {
      h.sha256 = value.size() == 64 ? std::optional<std::string>(value) : std::nullopt;
    }
  }
  return h;
}

NumberedLines number_lines(std::string_view text, std::uint64_t first, bool capped,
                           std::optional<std::uint64_t> unterminated) {
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  for (;;) {
    const std::size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) {
      pieces.push_back(text.substr(start));
      break;
    }
    pieces.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  if (pieces.back().empty()) {
    pieces.pop_back();
  } else if (capped && pieces.size() > 1) {
    pieces.pop_back();
  }
  NumberedLines out;
  bool crlf = false, lf = false;
  std::uint64_t number = first;
  for (std::string_view piece : pieces) {
    std::string_view body = piece;
    std::optional<std::uint64_t> full;
    const std::size_t us = piece.find('\x1f');
    if (us != std::string_view::npos) {
      if (auto n = read_decimal<std::uint64_t>(piece.substr(us + 1))) {
        full = n;
        body = piece.substr(0, us);
      }
    }
    if (!full && number != unterminated && body.ends_with('\r')) {
      body.remove_suffix(1);
      crlf = true;
    } else {
      lf = true;
    }
    std::string line;
    std::uint64_t length = body.size();
    bool cut = false;
    if (full) {
      length = *full;
      body = body.substr(0, cut_point(body, std::min<std::uint64_t>(*full, kDisplayLineCap)));
      cut = true;
    } else if (body.size() > kDisplayLineCap) {
      body = body.substr(0, cut_point(body, kDisplayLineCap));
      cut = true;
    }
    for (char c : body) {
      if (c == '\r') {
        line += "\\r";
      } else {
        line += c;
      }
    }
    if (cut) line += fmt::format("… [line truncated, {} bytes]", length);
    out.content += fmt::format("{:>6}\t{}\n", number, line);
    ++number;
    ++out.count;
  }
  if (crlf) out.eol = lf ? "mixed" : "crlf";
  return out;
}

asio::awaitable<Result<FileContent>> read_remote_file(PooledConn conn, std::string path,
                                                      std::optional<std::uint64_t> offset,
                                                      std::optional<std::uint64_t> limit,
                                                      std::optional<std::string> encoding,
                                                      SudoContext sudo) {
  const std::uint64_t first = std::max<std::uint64_t>(offset.value_or(1), 1);
  const std::uint64_t count = limit ? std::max<std::uint64_t>(*limit, 1) : kDefaultLimit;
  const std::uint64_t last = count - 1 > std::numeric_limits<std::uint64_t>::max() - first
                                 ? std::numeric_limits<std::uint64_t>::max()
                                 : first + count - 1;
  VORN_CO_ASSIGN(auto target, co_await path_for_sudo(conn, path, sudo.sudo));
  VORN_CO_ASSIGN(const RunOutcome out,
                 co_await run_file_script(conn, fmt::format("read {}", path),
                                          read_script(target, first, last), "", sudo));
  if (out.exit_status != 0u) co_return remote_file_error("read", path, out, sudo.sudo, conn->alias);

  const std::size_t nl = out.stdout.find('\n');
  const std::string header_line =
      utf8_lossy(std::string_view(out.stdout).substr(0, nl == std::string::npos ? nl : nl));
  auto header = parse_read_header(header_line);
  if (!header) {
    co_return make_error(ErrorCode::kRemote,
                         "read {}: unexpected output from the remote read script", path);
  }
  if (header->bin) {
    co_return Error(ErrorCode::kUsage,
                    fmt::format("{} looks like a binary file ({} bytes)", path, header->size),
                    "copy it with `vorn cp HOST:PATH ./local` and inspect it locally");
  }
  const std::string_view body =
      nl == std::string::npos ? std::string_view() : std::string_view(out.stdout).substr(nl + 1);
  DecodedText decoded = decode_with_encoding(
      encoding ? std::optional<std::string_view>(*encoding) : std::nullopt, body);

  FileContent fc;
  fc.path = path;
  fc.bytes = header->size;
  fc.no_final_newline = header->size > 0 && !header->last;
  fc.total_lines = header->nl + (fc.no_final_newline ? 1 : 0);
  NumberedLines lines = number_lines(
      decoded.text, first, body.size() >= kOutputCap,
      fc.no_final_newline ? std::optional<std::uint64_t>(header->nl + 1) : std::nullopt);
  fc.start_line = first;
  fc.end_line = first + lines.count - 1;
  fc.content = std::move(lines.content);
  fc.eol = std::move(lines.eol);
  fc.sha256 = header->sha256;

  std::optional<std::string> range_hint;
  if (first > std::max<std::uint64_t>(fc.total_lines, 1)) {
    range_hint =
        fmt::format("--offset {} is past the end: the file has {} lines", first, fc.total_lines);
  } else if (fc.end_line < fc.total_lines) {
    range_hint = fmt::format("showing lines {}-{} of {}; continue with --offset {}", first,
                             fc.end_line, fc.total_lines, fc.end_line + 1);
  }
  if (decoded.detected) {
    fc.hint = fmt::format(
        "file is not UTF-8; decoded as {0} (`vorn host edit HOST --encoding {0}` makes this "
        "permanent){1}",
        *decoded.detected, range_hint ? "; " + *range_hint : std::string());
    fc.encoding = decoded.detected;
  } else {
    fc.hint = std::move(range_hint);
    if (encoding && !iequals_utf8_label(*encoding)) fc.encoding = encoding;
  }
  co_return fc;
}

}  // namespace vorn
