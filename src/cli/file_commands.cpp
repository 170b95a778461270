/*
 * Builds and runs the file and session subcommands. file_request and session_request turn parsed
 * arguments into one Request, reading local input and checking durations and patterns first, so
 * bad input ends the command before anything is sent. The run functions send that request, decode
 * the answer according to the subcommand given, and print it as JSON or text. Session list and log
 * take another path: they ask a daemon that is already running and otherwise fall back to what is
 * saved on disk.
 */
#include "cli/file_commands.hpp"

#include <unistd.h>

#include <array>
#include <cerrno>

#include <fmt/format.h>

#include "cli/console.hpp"
#include "cli/emit.hpp"
#include "cli/engine_commands.hpp"
#include "cli/list_text.hpp"
#include "cli/record_print.hpp"
#include "cli/value_parsers.hpp"
#include "client/client_request.hpp"
#include "core/base64.hpp"
#include "core/duration.hpp"
#include "core/file_text.hpp"
#include "core/ipc/finders.hpp"
#include "core/ipc/record_codec.hpp"
#include "core/json/writer.hpp"
#include "core/regex.hpp"
#include "core/transcript.hpp"
#include "core/utf8.hpp"
#include "engine/files/files.hpp"
#include "engine/session/persist_records.hpp"
#include "os/file.hpp"

namespace vorn {
namespace {

// Every request is named before it is awaited: g++ 12 destroys a temporary that owns
// memory twice when it is created inside a co_await expression.

using Outcome = Result<std::int64_t>;

// An answer that does not decode into the expected record is reported as an internal error, not as
// a mistake of the user.
Error unexpected(const json::Error& e) { return Error::internal("unexpected response: " + e.text()); }

// The whole local file; none when it does not exist.
Result<std::string> read_local(const std::string& path) {
  VORN_ASSIGN(auto bytes, read_input_file_if_exists(path));
  // A missing file becomes an IO error with the system's ENOENT text, so the caller gets either
  // content or an error and needs no third case.
  if (!bytes) return Error::io(os_error_text(ENOENT));
  return std::move(*bytes);
}

// An edit text: the option's value, else the whole local file as UTF-8.
Result<std::string> edit_text(const std::optional<std::string>& value, const std::optional<std::string>& file) {
  // Precondition: `value` or `file` is set, because `file` is dereferenced below without a test.
  // When both are set the value wins and the file is not read.
  if (value) return *value;
  auto bytes = read_local(*file);
  if (!bytes) return Error::io(bytes.error().message);
  // The edit texts go into the request as plain strings, unlike the content of a write, which is
  // base64; file bytes that are not UTF-8 are therefore refused here.
  if (!is_valid_utf8(*bytes)) return Error::io("stream did not contain valid UTF-8");
  return bytes;
}

Result<std::uint64_t> ms(const std::string& text) { return parse_cli_duration(text); }

// The content of `file write --from-file`: a file over the cap is refused by its size
// before a byte is read (it would be read, encoded and sent whole only to be refused by
// the daemon); one that grows while it is read stops at the cap.
Result<std::string> read_write_content(const std::string& path) {
  std::error_code ec;
  os::File file = os::File::open_read(path, ec);
  if (ec) {
    return Error(ErrorCode::kNotFound, fmt::format("{}: {}", path, os_error_text(ec.value())));
  }
  const os::FileInfo info = file.info(ec);
  // A file that is not regular, or whose info call failed, skips this test and is left to the cap
  // in the read loop.
  if (!ec && info.kind == os::FileInfo::Kind::kRegular && info.size > kWriteMaxBytes) {
    return write_too_large(info.size);
  }
  std::string bytes;
  // The reservation is bounded by the cap plus one, so a huge reported size cannot demand a huge
  // buffer up front.
  if (!ec) bytes.reserve(std::min(info.size, kWriteMaxBytes + 1));
  std::vector<char> chunk(1 << 20);
  // Reading goes on until the end or until the total passes the cap, so at most the cap plus one
  // chunk of 1 MiB (1 << 20 bytes) is held. A file of exactly the cap passes: the loop runs once
  // more, reads 0 bytes and breaks.
  while (bytes.size() <= kWriteMaxBytes) {
    const std::size_t n = file.read_at(bytes.size(), chunk.data(), chunk.size(), ec);
    if (ec)
      return Error(ErrorCode::kNotFound, fmt::format("{}: {}", path, os_error_text(ec.value())));
    if (n == 0) break;
    bytes.append(chunk.data(), n);
  }
  // The count here is what was read before stopping, not the full size of the file, unlike the
  // call above that passes info.size.
  if (bytes.size() > kWriteMaxBytes) return write_too_large(bytes.size(), false);
  return bytes;
}

template <class R>
void emit_record(bool json, const R& record, std::string_view text) {
  // The caller has built `text` in both modes by the time it gets here, so the text builders must
  // cope with any record that decodes, also when JSON is printed.
  if (json) {
    std::string out;
    serialize_json(record, out);
    emit_json_text(out);
  } else {
    emit_text(text);
  }
}

// The remarks share one bracketed line after the content, such as "[vorn eol=X no final newline]";
// without remarks that line is left out. The hint has a line of its own.
std::string read_text(const FileContent& c) {
  std::string out = c.content;
  std::vector<std::string> items;
  if (c.eol) items.push_back("eol=" + *c.eol);
  if (c.no_final_newline) items.emplace_back("no final newline");
  if (c.encoding) items.push_back("encoding=" + *c.encoding);
  if (!items.empty()) out += fmt::format("[vorn {}]\n", fmt::join(items, " "));
  if (c.hint) out += fmt::format("[hint] {}\n", *c.hint);
  return out;
}

// Names as text answers show them: a control character never reaches the terminal.
std::string write_text(const WriteResult& w) {
  // The text shows the first 12 characters of the hash; whoever needs the full value has to read
  // the record itself.
  return fmt::format("wrote {} bytes to {} (sha256 {}){}{}\n", w.bytes,
                     escape_name_controls(w.path), w.sha256.substr(0, 12),
                     w.backup ? ", backup: " + escape_name_controls(*w.backup) : "",
                     w.note ? "; " + *w.note : "");
}

std::string edit_result_text(const EditResult& e) {
  std::string out = fmt::format("edited {} ({} replacement{}){}{}\n", escape_name_controls(e.path),
                                e.replacements, e.replacements == 1 ? "" : "s",
                                e.backup ? ", backup: " + escape_name_controls(*e.backup) : "",
                                e.note ? "; " + *e.note : "");
  out += e.snippet + "\n";
  if (e.eol) out += fmt::format("[vorn eol={}]\n", *e.eol);
  return out;
}

}  // namespace

Result<Request> file_request(const cli::FileCommand& cmd) {
  if (auto* r = std::get_if<cli::FileRead>(&cmd)) {
    return Request{req::FileRead{r->host, r->path, r->offset, r->limit, r->sudo, r->encoding}};
  }
  if (auto* w = std::get_if<cli::FileWrite>(&cmd)) {
    std::string bytes;
    // The first source given wins, in the order --from-file, --stdin, --content; having none is a
    // usage error, while empty content from a source is a valid write of 0 bytes.
    if (w->from_file) {
      VORN_ASSIGN(auto got, read_write_content(*w->from_file));
      bytes = std::move(got);
    } else if (w->stdin) {
      VORN_ASSIGN(auto got, read_all_stdin(kWriteMaxBytes));
      // read_all_stdin stops once more than the cap has come, so this size is a lower bound and
      // the rest of the input stays unread.
      if (got.size() > kWriteMaxBytes) return write_too_large(got.size(), false);
      bytes = std::move(got);
    } else if (w->content) {
      bytes = *w->content;
    } else {
      return Error::usage("give the content with --from-file, --stdin or --content");
    }
    // Here the cap is applied to --content, whose full size is known; the other two sources have
    // passed their own test already.
    if (bytes.size() > kWriteMaxBytes) return write_too_large(bytes.size());
    return Request{req::FileWrite{w->host, w->path, base64_encode(bytes), w->mode, !w->no_backup, w->mkdirs,
                                  w->sudo, w->expect_sha256, w->secrets}};
  }
  if (auto* e = std::get_if<cli::FileEdit>(&cmd)) {
    // Both texts are read before the request is built, and a failure on the old text returns
    // before the new one is looked at.
    VORN_ASSIGN(auto old_text, edit_text(e->old, e->old_file));
    VORN_ASSIGN(auto new_text, edit_text(e->new_, e->new_file));
    return Request{req::FileEdit{e->host, e->path, std::move(old_text), std::move(new_text),
                                 e->replace_all, !e->no_backup, e->sudo, e->secrets}};
  }
  if (auto* l = std::get_if<cli::FileLs>(&cmd)) return Request{req::FileLs{l->host, l->path}};
  // The last alternative is fetched without a test, so a new subcommand needs its own branch
  // above; otherwise std::get throws here.
  const auto& s = std::get<cli::FileStat>(cmd);
  return Request{req::FileStat{s.host, s.path}};
}

// The answer carries no tag of its own kind, so the record type to decode is chosen from `cmd`;
// these branches must stay in step with the requests file_request builds. `cmd` is taken by value
// so that it lives in the coroutine frame across the wait for the answer.
asio::awaitable<Result<std::int64_t>> run_file_command(ClientContext& ctx, bool json, cli::FileCommand cmd) {
  VORN_CO_ASSIGN(auto request, file_request(cmd));
  const Request sent = std::move(request);
  VORN_CO_ASSIGN(auto value, co_await client_request(ctx, sent));
  if (std::holds_alternative<cli::FileRead>(cmd)) {
    auto c = from_value<FileContent>(std::move(value));
    if (!c) co_return unexpected(c.error());
    emit_record(json, *c, read_text(*c));
  } else if (std::holds_alternative<cli::FileWrite>(cmd)) {
    auto w = from_value<WriteResult>(std::move(value));
    if (!w) co_return unexpected(w.error());
    emit_record(json, *w, write_text(*w));
  } else if (std::holds_alternative<cli::FileEdit>(cmd)) {
    auto e = from_value<EditResult>(std::move(value));
    if (!e) co_return unexpected(e.error());
    emit_record(json, *e, edit_result_text(*e));
  } else if (std::holds_alternative<cli::FileLs>(cmd)) {
    auto entries = list_from_value<Entry>(std::move(value));
    if (!entries) co_return unexpected(entries.error());
    emit_value_or_text(json, list_to_value<Entry>(*entries), format_ls_entries(*entries));
  } else {
    auto entry = from_value<Entry>(std::move(value));
    if (!entry) co_return unexpected(entry.error());
    // A stat answer is a single entry, shown through the listing formatter as a span of length 1.
    emit_record(json, *entry, format_ls_entries(std::span<const Entry>(&*entry, 1)));
  }
  co_return 0;
}

Result<WaitSpec> wait_spec_from_args(const cli::WaitArgs& a, bool run_end_default) {
  const std::optional<std::string>& checked = a.until ? a.until : a.gone;
  if (checked) {
    // The pattern is compiled only to find mistakes before a request goes out; the compiled form
    // is dropped and the spec carries the text.
    if (auto re = Regex::compile(*checked); !re) return Error::usage("invalid regex: " + re.error().message);
  }
  WaitSpec spec;
  spec.until = a.until;
  spec.gone = a.gone;
  if (a.stable) {
    auto d = parse_duration(*a.stable);
    if (!d) return Error::usage(d.error());
    // The cast drops fractions of a millisecond: 1.9 ms becomes 1.
    spec.stable_ms = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(*d).count());
  }
  // Waiting for the end of a run applies only when the caller allows it and no condition was
  // given. `session wait` passes true; send and read pass false, so for them an empty set of
  // conditions stays empty.
  spec.run_end = run_end_default && !a.until && !a.gone && !a.stable;
  return spec;
}

// `agent` goes into the open, run, send, read, wait and expect requests; screen, resize, close and
// list are sent without it.
Result<Request> session_request(const std::optional<std::string>& agent, const cli::SessionCommand& cmd) {
  if (auto* o = std::get_if<cli::SessionOpen>(&cmd)) {
    VORN_ASSIGN(auto rules, parse_responders(o->respond));
    OpenParams p;
    p.host = o->host;
    p.name = o->name;
    p.cols = o->cols;
    p.rows = o->rows;
    p.responders = std::move(rules);
    p.encoding = o->encoding;
    p.no_autofill = o->no_autofill;
    p.persist = o->persist;
    p.agent = agent;
    return Request{std::move(p)};
  }
  if (auto* r = std::get_if<cli::SessionRun>(&cmd)) {
    // With --no-wait the command is watched for 1000 ms and the --timeout text is not even parsed.
    // run_session_command then turns the time-out code into 0.
    std::uint64_t timeout_ms = 1000;
    if (!r->no_wait) {
      VORN_ASSIGN(auto t, ms(r->timeout));
      timeout_ms = t;
    }
    // The words are joined with single spaces and no quoting is put back: the arguments `echo` and
    // `a b` arrive as `echo a b`, so quotes the remote shell needs must be part of an argument.
    return Request{req::SessionRun{r->id, fmt::format("{}", fmt::join(r->command, " ")), timeout_ms, agent}};
  }
  if (auto* s = std::get_if<cli::SessionSend>(&cmd)) {
    VORN_ASSIGN(auto wait, ms(s->wait));
    VORN_ASSIGN(auto timeout, ms(s->timeout));
    VORN_ASSIGN(auto spec, wait_spec_from_args(s->conditions, false));
    return Request{req::SessionSend{s->id, s->text, s->keys, s->enter, wait, timeout, s->if_prompt,
                                    s->paste, std::move(spec), agent}};
  }
  if (auto* r = std::get_if<cli::SessionRead>(&cmd)) {
    VORN_ASSIGN(auto wait, ms(r->wait));
    VORN_ASSIGN(auto timeout, ms(r->timeout));
    VORN_ASSIGN(auto spec, wait_spec_from_args(r->conditions, false));
    return Request{req::SessionRead{r->id, wait, timeout, std::move(spec), agent}};
  }
  if (auto* w = std::get_if<cli::SessionWait>(&cmd)) {
    VORN_ASSIGN(auto timeout, ms(w->timeout));
    VORN_ASSIGN(auto spec, wait_spec_from_args(w->conditions, true));
    // A wait has no request of its own: it is sent as a read with a fixed 500 in the place of the
    // --wait duration.
    return Request{req::SessionRead{w->id, 500, timeout, std::move(spec), agent}};
  }
  if (auto* e = std::get_if<cli::SessionExpect>(&cmd)) {
    VORN_ASSIGN(auto timeout, ms(e->timeout));
    return Request{req::SessionExpect{
        e->id, e->pattern ? *e->pattern : e->pattern_flag.value_or(""), timeout, agent}};
  }
  if (auto* s = std::get_if<cli::SessionScreen>(&cmd)) return Request{req::SessionScreen{s->id}};
  if (auto* r = std::get_if<cli::SessionResize>(&cmd)) {
    // Columns and rows are chosen separately, so one may come from the positional argument and the
    // other from its flag; a missing one is sent as 0.
    const std::uint16_t cols = r->cols ? *r->cols : r->cols_flag.value_or(0);
    const std::uint16_t rows = r->rows ? *r->rows : r->rows_flag.value_or(0);
    return Request{req::SessionResize{r->id, cols, rows}};
  }
  if (auto* c = std::get_if<cli::SessionClose>(&cmd)) return Request{req::SessionClose{c->id}};
  // Whatever has no branch above ends as a list request. run_session_command answers list and log
  // before it builds a request, so neither arrives here from there.
  return Request{req::SessionList{}};
}

namespace {

// A missing member and one that is not a string both give an empty string, so callers need a
// single test.
std::string member_text(const json::Value& v, std::string_view key) {
  const json::Value* m = v.find(key);
  return m != nullptr && m->is_string() ? m->as_string() : std::string();
}

std::string session_row_text(const SessionInfo& s) {
  // State and prompt are read from the encoded record, so the comparisons below use its words and
  // not the enum values.
  const json::Value v = to_value(s);
  const std::string state = member_text(v, "state");
  const std::string prompt = member_text(v, "prompt");
  std::string label = state;
  // A session waiting at a shell prompt reads "idle"; at another prompt it reads "waiting prompt="
  // with the prompt's name. The test after this one comes later on purpose: a persistent session
  // that is disconnected reads "detached".
  if (state == "waiting_input" && s.prompt) label = prompt == "shell" ? "idle" : "waiting prompt=" + prompt;
  if (s.persistent && state == "disconnected") label = "detached";
  std::string out = s.id;
  if (s.name) out += " name=" + *s.name;
  out += "  host=" + s.host;
  if (!s.owner.empty()) out += "  owner=" + s.owner;
  if (s.persistent) out += "  persistent";
  out += fmt::format("  state={}  idle={}", label, format_duration_short(s.idle_secs));
  if (s.pending_run) out += "  run=unfinished";
  if (!s.cmd.empty()) out += "  cmd: " + s.cmd;
  // The last line is left out when it merely repeats the command.
  if (!s.last.empty() && s.last != s.cmd) out += "  last: " + s.last;
  return out + "\n";
}

// The open sessions from a running daemon; none when no daemon runs.
asio::awaitable<Result<std::optional<std::vector<SessionInfo>>>> daemon_sessions(ClientContext& ctx) {
  const Request request{req::SessionList{}};
  VORN_CO_ASSIGN(auto answer, co_await request_running_daemon(ctx, request));
  // No daemon gives an empty optional, while a daemon without sessions gives an empty list;
  // session_list reads the saved records only in the first case.
  if (!answer) co_return std::optional<std::vector<SessionInfo>>();
  auto rows = list_from_value<SessionInfo>(std::move(*answer));
  if (!rows) co_return unexpected(rows.error());
  co_return std::optional<std::vector<SessionInfo>>(std::move(*rows));
}

asio::awaitable<Outcome> session_list(ClientContext& ctx, bool json, const cli::SessionList& l) {
  VORN_CO_ASSIGN(auto listed, co_await daemon_sessions(ctx));
  std::vector<SessionInfo> rows;
  if (listed) {
    rows = std::move(*listed);
  } else {
    // Without a daemon the persist records on disk stand in for the live list; the host filter
    // below is applied to both sources alike.
    for (const PersistRec& rec : load_persist_recs(ctx.home)) rows.push_back(session_info_from_persist_rec(rec));
  }
  if (l.host) std::erase_if(rows, [&](const SessionInfo& s) { return s.host != *l.host; });
  std::string text;
  for (const SessionInfo& s : rows) text += session_row_text(s);
  emit_value_or_text(json, list_to_value<SessionInfo>(rows), rows.empty() ? "no open sessions\n" : text);
  // Damaged records are reported on stderr and only in text mode, and the exit code stays 0.
  if (!json) {
    if (const std::optional<std::string> damage = persist_recs_damage(ctx.home)) {
      eprint_console("[vorn] " + *damage + "\n");
    }
  }
  co_return 0;
}

// The transcript as far as its file holds it; what the daemon knows it lacks (its file
// refused writes) is said after it, and exits 125 as lost output does.
asio::awaitable<Outcome> session_log(ClientContext& ctx, bool json, const cli::SessionLog& l) {
  std::optional<std::string> path;
  std::optional<std::string> loss;
  // A failed request counts like no daemon here: the error is dropped and the search on disk below
  // takes over. The two values are copied out because `listed` ends with this if.
  if (auto listed = co_await daemon_sessions(ctx); listed && *listed) {
    if (const SessionInfo* s = find_by_id_or_name(**listed, l.id)) {
      path = s->transcript;
      loss = s->transcript_error;
    }
  }
  if (!path) {
    VORN_CO_ASSIGN(path, transcript_find_latest(ctx.home, l.id));
  }
  if (!path) {
    co_return Error(ErrorCode::kNotFound, fmt::format("no transcript for session '{}'", l.id),
                    "`vorn session list` shows open sessions");
  }
  auto read = read_file_if_exists(*path);
  // When the daemon has reported a loss, a read error is held back, so the message below can give
  // that loss as the reason.
  if (!read.ok() && !loss) co_return std::move(read).error();
  std::optional<std::string> raw = read.ok() ? std::move(*read) : std::nullopt;
  if (!raw && loss) {
    co_return Error(ErrorCode::kIo, fmt::format("session '{}' has no transcript: {}", l.id, *loss),
                    "the daemon writes it once the file can be written: give the sessions "
                    "folder back its access or make room on its disk");
  }
  if (!raw) {
    co_return Error(ErrorCode::kNotFound, fmt::format("no transcript for session '{}'", l.id),
                    "`vorn session list` shows open sessions");
  }
  const std::vector<std::string> lines = render_transcript(*raw);
  // `keep` is capped at the number of lines, so the start index cannot wrap below zero: 120 lines
  // with a tail of 50 start at index 70, 30 lines start at 0.
  const std::size_t keep = static_cast<std::size_t>(std::min<std::uint64_t>(l.tail, lines.size()));
  std::string text;
  for (std::size_t i = lines.size() - keep; i < lines.size(); ++i) {
    // The second test matters when the kept part begins with an empty line: the lines "" and "a"
    // must give "\na", though `text` is still empty at the second one.
    if (!text.empty() || i > lines.size() - keep) text += '\n';
    text += lines[i];
  }
  json::Object o;
  o.insert("path", *path);
  o.insert("text", text);
  if (loss) o.insert("transcript_error", *loss);
  emit_value_or_message(json, json::Value(std::move(o)), text);
  if (!loss) co_return 0;
  if (!json) eprint_console("[vorn] " + *loss + "\n");
  co_return 125;
}

}  // namespace

asio::awaitable<Result<std::int64_t>> run_session_command(ClientContext& ctx, bool json,
                                                          std::optional<std::string> agent,
                                                          cli::SessionCommand cmd) {
  // List and log are answered before a request is built, because both have to work when no daemon
  // runs.
  if (auto* l = std::get_if<cli::SessionList>(&cmd)) co_return co_await session_list(ctx, json, *l);
  if (auto* l = std::get_if<cli::SessionLog>(&cmd)) co_return co_await session_log(ctx, json, *l);
  VORN_CO_ASSIGN(auto request, session_request(agent, cmd));
  const Request sent = std::move(request);
  VORN_CO_ASSIGN(auto value, co_await client_request(ctx, sent));
  if (std::holds_alternative<cli::SessionScreen>(cmd) || std::holds_alternative<cli::SessionResize>(cmd)) {
    auto snapshot = from_value<ScreenSnapshot>(std::move(value));
    if (!snapshot) co_return unexpected(snapshot.error());
    emit_value_or_text(json, to_value(*snapshot), format_screen(*snapshot));
    co_return 0;
  }
  if (auto* c = std::get_if<cli::SessionClose>(&cmd)) {
    emit_value_or_text(json, value,
                       fmt::format("session {} closed (transcript: {})\n", c->id,
                                   member_text(value, "transcript")));
    // The printed JSON value holds this member already, so the extra line on stderr is for text
    // mode only.
    if (const std::string loss = member_text(value, "transcript_error"); !loss.empty() && !json) {
      eprint_console("[vorn] " + loss + "\n");
    }
    co_return 0;
  }
  if (auto* r = std::get_if<cli::SessionRun>(&cmd)) {
    if (r->no_wait && value.is_object()) {
      const json::Value* unfinished = value.find("unfinished");
      // With --no-wait a command that is still running is the expected outcome, so the answer's
      // hint is replaced, or added if absent, with the `session wait` call that fetches the rest.
      if (unfinished != nullptr && unfinished->is_bool() && unfinished->as_bool()) {
        const std::string hint = fmt::format(
            "started in the background of session {0}; `session wait {0} --timeout 10m` returns the rest of its "
            "output and its exit code",
            r->id);
        if (json::Value* h = value.find("hint")) {
          *h = json::Value(hint);
        } else {
          value.as_object().insert("hint", hint);
        }
      }
    }
    VORN_CO_ASSIGN(auto code, print_observation_value(json, value, true));
    // Only the time-out code is turned into success; a command that ended within the first second
    // keeps its own code.
    co_return r->no_wait&& code == 124 ? 0 : code;
  }
  VORN_CO_ASSIGN(auto code, print_observation_value(json, value, false));
  if (std::holds_alternative<cli::SessionExpect>(cmd)) {
    const json::Value* matched = value.find("matched");
    // For expect the match alone decides: a missing, false or non-boolean `matched` gives 124
    // whatever `code` holds.
    co_return matched != nullptr && matched->is_bool() && matched->as_bool() ? 0 : 124;
  }
  co_return code;
}

}  // namespace vorn
