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

std::string read_script(std::string_view path, std::uint64_t first, std::uint64_t last) {
  // Every reader takes the file on standard input: a name such as "x=1.txt" is an
  // assignment to awk and "-n5" an option to head and tail.
  std::string s = path_check_script(path);
  s += kHashPreamble;
  s += fmt::format(
      R"SH(s=$(wc -c < "$p" | tr -d ' '); n=$(wc -l < "$p" | tr -d ' '); last=1; if [ "$s" -gt 0 ] && [ "$(tail -c 1 < "$p" | wc -l | tr -d ' ')" = 0 ]; then last=0; fi; a=$(head -c 8192 < "$p" | wc -c | tr -d ' '); b=$(head -c 8192 < "$p" | tr -d '\000' | wc -c | tr -d ' '); bin=0; [ "$a" != "$b" ] && bin=1; sha=; [ "$s" -le {} ] && sha=$(h "$p"); echo "@VORN size=$s nl=$n last=$last bin=$bin sha=${{sha:--}}"; [ $bin = 1 ] && exit 0; LC_ALL=C awk -v s={} -v e={} -v m={} 'NR>=s {{ if (length($0) > m) printf "%s\037%d\n", substr($0, 1, m), length($0); else print }} NR>=e {{ exit }}' < "$p" | head -c {})SH",
      kHashLimit, first, last, kHostLineCap, kOutputCap);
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
  if (out.exit_status != 0u) co_return remote_file_error("read", path, out, sudo.sudo);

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
