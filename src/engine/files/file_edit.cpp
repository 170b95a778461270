// file_edit: read the whole file, replace one exact (or every) occurrence of the old
// text, trying CRLF and LF forms of it, and write it back through the atomic write with
// the digest read as precondition. A file whose bytes would not come back unchanged
// from decoding and encoding is refused rather than rewritten with replacements.

#include <fmt/format.h>

#include "core/clean_decoder.hpp"
#include "core/digest.hpp"
#include "core/encoding.hpp"
#include "core/hex.hpp"
#include "core/utf8.hpp"
#include "engine/files/file_scripts.hpp"
#include "engine/files/files.hpp"

namespace vorn {
namespace {

// Changes part of a remote text file by fetching all of it, editing it in memory and writing it
// back. edit_remote_file reads the bytes with a size-limited script, takes their digest, decodes
// them to UTF-8 and checks that the decoding can be reversed. It then picks the first pair from
// eol_variants whose search text occurs, replaces it, and encodes the result again. The write gets
// the digest of the bytes read, which ties it to the content the edit was based on. eol_style and
// edit_snippet describe the new text for the answer.
std::string replace_all_of(std::string_view text, std::string_view from, std::string_view to) {
  std::string out;
  std::size_t pos = 0;
  for (;;) {
    const std::size_t at = text.find(from, pos);
    if (at == std::string_view::npos) break;
    out.append(text.substr(pos, at - pos));
    out.append(to);
    pos = at + from.size();
  }
  out.append(text.substr(pos));
  return out;
}

// Counts matches from the left without overlap, the same ones replace_all_of replaces, so the
// count can be reported as the number of replacements: "aa" in "aaaa" gives 2, not 3.
std::uint64_t count_of(std::string_view text, std::string_view what) {
  std::uint64_t n = 0;
  for (std::size_t pos = text.find(what); pos != std::string_view::npos;
       pos = text.find(what, pos + what.size())) {
    ++n;
  }
  return n;
}

std::uint64_t count_char(std::string_view text, char c) {
  return static_cast<std::uint64_t>(std::count(text.begin(), text.end(), c));
}

Error not_text_error(std::string_view path) {
  return Error(ErrorCode::kUsage, fmt::format("{} is neither UTF-8 nor GBK text", path),
               "pass --encoding on the host (`vorn host edit HOST --encoding LABEL`) or replace "
               "it with `file write`");
}

}  // namespace

// Lists the pairs to try, in order: the text as given, its CRLF form, its LF form, leaving out a
// form whose search text is listed already. Old text "a\nb" gives two, itself and "a\r\nb"; old
// text without a line break gives one, with the new text untouched. In the converted pairs the
// replacement gets the same line endings as the search text.
std::vector<EditCandidate> eol_variants(std::string_view old_text, std::string_view new_text) {
  std::vector<EditCandidate> out;
  out.push_back({std::string(old_text), std::string(new_text), std::nullopt});
  auto to_lf = [](std::string_view s) { return replace_all_of(s, "\r\n", "\n"); };
  // Going through LF first keeps an existing CRLF from turning into "\r\r\n": "a\r\nb\n" becomes
  // "a\nb\n" and then "a\r\nb\r\n".
  auto to_crlf = [&](std::string_view s) { return replace_all_of(to_lf(s), "\n", "\r\n"); };
  EditCandidate crlf{to_crlf(old_text), to_crlf(new_text),
                     "matched with CRLF line endings (the file uses CRLF)"};
  if (crlf.find != old_text) out.push_back(std::move(crlf));
  EditCandidate lf{to_lf(old_text), to_lf(new_text),
                   "matched with LF line endings (your text had CRLF)"};
  bool seen = false;
  // Old text with plain LF endings is in the list as given. One with mixed endings arrives here
  // with two entries and gets its third.
  for (const auto& c : out) seen = seen || c.find == lf.find;
  if (!seen) out.push_back(std::move(lf));
  return out;
}

std::string edit_snippet(std::string_view new_text, std::uint64_t first_line,
                         std::uint64_t span_lines) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  // A final line feed does not open another, empty line, because the loop ends once `start`
  // reaches the size.
  while (start < new_text.size()) {
    const std::size_t nl = new_text.find('\n', start);
    if (nl == std::string_view::npos) {
      lines.push_back(new_text.substr(start));
      break;
    }
    lines.push_back(new_text.substr(start, nl - start));
    start = nl + 1;
  }
  if (lines.empty()) return "";
  const std::uint64_t from = first_line > 3 ? first_line - 3 : 1;
  const std::uint64_t to = std::min<std::uint64_t>(first_line + span_lines + 2, lines.size());
  std::string out;
  for (std::uint64_t n = from; n <= to; ++n) {
    std::string_view line = lines[n - 1];
    while (line.ends_with('\r')) line.remove_suffix(1);
    if (!out.empty()) out += '\n';
    out += fmt::format("{:>6}\t{}", n, line);
  }
  return out;
}

// Empty when there is no CRLF, so LF text and text without line breaks look alike to the caller.
// Otherwise the CRLF count is held against that of the line feeds, as each CRLF contains one: 3 of
// 3 is "crlf", 3 of 4 is "mixed".
std::optional<std::string> eol_style(std::string_view text) {
  const std::uint64_t crlf = count_of(text, "\r\n");
  if (crlf == 0) return std::nullopt;
  return crlf == count_char(text, '\n') ? "crlf" : "mixed";
}

// The refusals all come before the single write at the end. `text` keeps the old content and
// `new_text` the edited one; the position and number of matches are taken from the former, the
// snippet and line ending style from the latter.
asio::awaitable<Result<EditResult>> edit_remote_file(PooledConn conn, EditRequest request,
                                                     WriteOptions options, SudoContext sudo,
                                                     std::shared_ptr<WriteTrace> trace) {
  const std::string& path = request.path;
  // An empty search text matches at every position, and the loops of count_of and replace_all_of
  // would not move past it.
  if (request.old_text.empty()) co_return Error::usage("--old must not be empty");
  if (request.old_text == request.new_text) co_return Error::usage("--old and --new are identical");

  VORN_CO_ASSIGN(auto target, co_await path_for_sudo(conn, path, sudo.sudo));
  std::string script = path_check_script(target);
  // The size is tested on the host, so a file that is too large is not transferred; status 4
  // stands for that case alone below. The arithmetic on `s` drops the padding some versions of wc
  // put around the number.
  script += fmt::format(
      R"SH(s=$(wc -c < "$p") || exit 1; s=$((s)); if [ "$s" -gt {} ]; then echo "VORN_TOO_BIG $s" >&2; exit 4; fi; cat < "$p")SH",
      kEditMaxBytes);
  VORN_CO_ASSIGN(auto run,
                 co_await run_file_script(conn, fmt::format("read {}", path), script, "", sudo));
  if (run.exit_status == 4u) {
    co_return Error(ErrorCode::kUsage,
                    fmt::format("{} is larger than {} MB", path, kEditMaxBytes / 1048576),
                    "read it in slices with `vorn file read --offset/--limit`, edit it with `vorn "
                    "exec` (sed) or copy it with `vorn cp`");
  }
  if (run.exit_status != 0u) co_return remote_file_error("read", path, run, sudo.sudo, conn->alias);
  const std::string& bytes = run.stdout;
  // Taken over the raw bytes, before any decoding, so that it is comparable with a hash of the
  // file itself.
  const Sha256 digest = sha256(bytes);

  // Decode, and remember how to encode back.
  std::optional<Encoding> enc;
  std::string text;
  std::optional<Encoding> labelled =
      request.encoding ? encoding_for_label(*request.encoding) : std::nullopt;
  // No label, an unknown one and UTF-8 all fall through to the checks on the bytes. An empty `enc`
  // means that the text is the file's bytes, with no conversion in either direction.
  if (labelled && *labelled != Encoding::kUtf8) {
    enc = labelled;
    // If the strict decoding below fails, this text stays, and the comparison after encoding it
    // again decides whether the edit may go on.
    text = decode_whole(*labelled, bytes);
    // decode_whole sniffs a byte-order mark; the edit must not.
    if (auto strict = decode_strict(*labelled, bytes)) text = std::move(*strict);
  } else if (is_valid_utf8(bytes)) {
    text = bytes;
  } else {
    DecodedText d = decode_with_encoding(std::nullopt, bytes);
    if (!d.detected) co_return not_text_error(path);
    enc = Encoding::kGbk;
    text = std::move(d.text);
  }
  // Malformed bytes (now U+FFFD) or characters the encoding cannot write (4-byte
  // GB18030 sequences in a "gbk" file) would change parts of the file nobody edited.
  if (enc && encode_text(*enc, text) != bytes) {
    co_return Error(ErrorCode::kUsage,
                    fmt::format("{} does not read back unchanged as {} (malformed bytes or "
                                "characters {} cannot write); nothing was written",
                                path, encoding_name(*enc), encoding_name(*enc)),
                    "edit it with `vorn exec` (sed) or replace it with `file write`");
  }

  const std::vector<EditCandidate> candidates = eol_variants(request.old_text, request.new_text);
  // Points into `candidates`, which has to outlive it: the replacement and the note are still read
  // through it after the write.
  const EditCandidate* chosen = nullptr;
  // The first form that occurs wins, so the text exactly as given is preferred even where another
  // form occurs too.
  for (const auto& c : candidates) {
    if (text.find(c.find) != std::string::npos) {
      chosen = &c;
      break;
    }
  }
  if (chosen == nullptr) {
    std::string suffix;
    const std::uint64_t crlf = count_of(text, "\r\n");
    if (crlf > 0) {
      // A CRLF counts as a line feed as well, hence the subtraction: 3 CRLF among 5 line feeds are
      // reported as 3 CRLF and 2 LF.
      suffix = fmt::format(" (the file has {} CRLF and {} LF line endings; both forms were tried)",
                           crlf, count_char(text, '\n') - crlf);
    }
    co_return Error(ErrorCode::kNotFound, fmt::format("--old text not found in {}{}", path, suffix),
                    "the match must be exact (including whitespace/indentation); view the file "
                    "with `vorn file read`");
  }
  // Counts the chosen form only. In a file with mixed line endings, matches in another form are
  // neither counted nor replaced.
  const std::uint64_t occurrences = count_of(text, chosen->find);
  if (occurrences >= 2 && !request.replace_all) {
    co_return Error(ErrorCode::kUsage,
                    fmt::format("--old text occurs {} times in {}", occurrences, path),
                    "add surrounding lines to make it unique, or pass --replace-all");
  }
  const std::size_t first = text.find(chosen->find);
  std::string new_text;
  if (request.replace_all) {
    new_text = replace_all_of(text, chosen->find, chosen->replace);
  } else {
    new_text = text.substr(0, first) + chosen->replace + text.substr(first + chosen->find.size());
  }
  std::string out_bytes = new_text;
  if (enc) {
    out_bytes = encode_text(*enc, new_text);
    // The same proof for the new text as for the old: if encoding and strict decoding do not
    // return it unchanged, a character was lost.
    auto back = decode_strict(*enc, out_bytes);
    if (!back || *back != new_text) {
      co_return Error(
          ErrorCode::kUsage,
          fmt::format("the new text has characters that {} cannot hold; nothing was "
                      "written to {}",
                      encoding_name(*enc), path),
          "use only characters of the file's encoding, or replace it with `file write`");
    }
  }

  WriteOptions wo = options;
  // No mode is requested for an edit, and no folders need making for a file that was just read.
  wo.mode.reset();
  wo.expect_sha256 = hex_lower(digest.data(), digest.size());
  wo.mkdirs = false;
  VORN_CO_ASSIGN(WrittenFile done, co_await write_remote_file_as(path, std::move(out_bytes), conn,
                                                                 wo, sudo, std::move(trace)));
  const WriteResult& written = done.result;

  EditResult r;
  r.path = written.path;
  // The count was taken before the replacement, since the new text may itself contain the search
  // text.
  r.replacements = request.replace_all ? occurrences : 1;
  r.backup = written.backup;
  const std::uint64_t m = 1 + count_char(std::string_view(text).substr(0, first), '\n');
  const std::uint64_t k = 1 + count_char(chosen->replace, '\n');
  r.snippet = edit_snippet(new_text, m, k);
  r.sha256 = written.sha256;
  std::vector<std::string> notes;
  if (chosen->note) notes.push_back(*chosen->note);
  if (done.in_place) notes.push_back(in_place_note());
  // Without a hash tool the host could not tell whether the file changed since it was read.
  if (done.unhashed)
    notes.push_back(unhashed_note(conn->alias, "not checked for a change since it was read"));
  if (!notes.empty()) r.note = join_notes(notes);
  r.eol = eol_style(new_text);
  co_return r;
}

}  // namespace vorn
