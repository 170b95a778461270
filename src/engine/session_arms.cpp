// The session arms of the dispatcher, the engine's session lookup with the reattachment
// of persistent sessions, and the housekeeping pass over sessions.

#include <chrono>

#include <fmt/format.h>

#include "core/async/blocking_impl.hpp"
#include "core/ipc/record_codec.hpp"
#include "core/patterns.hpp"
#include "core/secure_memory.hpp"
#include "core/text_helpers.hpp"
#include "core/utf8.hpp"
#include "engine/dispatch_arms.hpp"
#include "engine/engine.hpp"
#include "engine/files/files.hpp"
#include "engine/hosts/host_test.hpp"
#include "engine/remote/engine_secrets.hpp"
#include "engine/session/markers.hpp"
#include "engine/session/persist_records.hpp"
#include "engine/session/session_open.hpp"
#include "engine/session/session_side.hpp"
#include "engine/session/session_table.hpp"
#include "engine/session/shell_session.hpp"
#include "engine/session/terminal_keys.hpp"
#include "engine/session/tmux_texts.hpp"
#include "engine/ssh/local_context.hpp"
#include "engine/ssh/pool.hpp"
#include "store/host_store.hpp"

namespace vorn {
namespace {

using Ms = std::chrono::milliseconds;

std::string agent_name(const std::optional<std::string>& agent) {
  return agent && !agent->empty() ? *agent : std::string("default");
}

json::Value observation_value(const Observation& o) { return to_value(o); }

// The locale a host whose login character map is not UTF-8 should switch to.
std::optional<std::string> utf8_locale_switch(const Host& host) {
  if (host.encoding || !host.facts || !host.facts->charmap || !host.facts->utf8_locale) {
    return std::nullopt;
  }
  std::string cm = *host.facts->charmap;
  for (char& c : cm) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  if (cm == "UTF-8" || cm == "UTF8") return std::nullopt;
  return *host.facts->utf8_locale;
}

// Only the login shell's error lines of the first read stay; the banner is counted.
void tidy_first_read(Observation& o) {
  // These are views into o.output, which is why the errors gather in a string of their own and
  // replace the output only at the end.
  const std::vector<std::string_view> lines = split_lines(o.output);
  std::string errors;
  std::size_t n_errors = 0;
  for (std::string_view line : lines) {
    if (!error_output_regex().is_match(line)) continue;
    errors.append(line);
    errors += '\n';
    ++n_errors;
  }
  if (n_errors > 0) {
    o.events.emplace_back(
        "the login shell printed the errors above while starting (e.g. ~/.bashrc / ~/.profile)");
  }
  // Of 40 lines with 2 errors 38 count as hidden; a single hidden line goes without an event.
  const std::size_t hidden = lines.size() - n_errors;
  if (hidden >= 2) {
    o.events.push_back(
        fmt::format("login banner hidden ({} lines; `session log` shows it)", hidden));
  }
  o.output = std::move(errors);
}

// A login shell that ended as it started (an `exit` in ~/.profile): its last words (a
// banner may come before them), and where such an exit lives.
Error shell_ended_at_open(std::string_view host, const Observation& o) {
  std::vector<std::string_view> lines;
  for (std::string_view line : split_lines(o.output)) {
    const std::string_view w = trim_unicode_whitespace(line).value_or(std::string_view());
    if (!w.empty()) lines.push_back(w);
  }
  constexpr std::size_t kLastLines = 3;
  // Five lines a to e give "... c d e": the dots mark what was left out, and their own space is
  // why no second one is added.
  std::string said = lines.size() > kLastLines ? "... " : "";
  for (std::size_t i = lines.size() > kLastLines ? lines.size() - kLastLines : 0; i < lines.size();
       ++i) {
    if (!said.empty() && !said.ends_with(' ')) said += ' ';
    said += std::string(lines[i].substr(0, 200));
  }
  const std::string status =
      o.exit_code ? fmt::format("exit {}", *o.exit_code) : std::string("no exit status");
  return Error(
      ErrorCode::kRemote,
      said.empty()
          ? fmt::format("the login shell on {} ended as the session opened, without a word ({})",
                        host, status)
          : fmt::format("the login shell on {} ended as the session opened ({}); its last words: "
                        "\"{}\"",
                        host, status, said),
      shell_ended_at_open_hint(host));
}

// Brings a detached persistent session back under its old identity: connects, probes its tmux
// session, spawns a new ShellSession on the probe's channel and puts it in the table in place of
// the gone one. The caller holds the reattach lock throughout. The record and the values are taken
// by value because the coroutine uses them across its awaits.
asio::awaitable<Result<std::shared_ptr<ShellSession>>> reattach(Engine& engine, PersistRec rec,
                                                                std::vector<std::string> withheld) {
  // Wiped should the reattach fail before the new session takes them over.
  struct Wipe {
    // Refers to the parameter, not a copy: once the values are moved into the setup, nothing is
    // left here to wipe.
    std::vector<std::string>& values;
    ~Wipe() {
      for (std::string& v : values) secure_wipe(v);
    }
  } wipe{withheld};
  LocalContext& ctx = *engine.ctx();
  auto connecting = co_await connect_host(ctx, *engine.pool(), rec.host);
  if (!connecting.ok()) {
    // Its host removed from the saved hosts: the shell runs on in tmux there, and the
    // answer says how to come back to it.
    if (connecting.error().code == ErrorCode::kNotFound && host_was_removed(ctx.home, rec.host)) {
      co_return host_removed_error(
          SessionIdentity{.id = rec.id, .name = rec.name, .host = rec.host, .tmux = rec.tmux});
    }
    co_return std::move(connecting).error();
  }
  auto connected = std::move(connecting).value();
  OpenParams params;
  params.host = rec.host;
  params.no_autofill = rec.no_autofill;
  auto fill = co_await session_sudo_autofill(*engine.ctx(), connected.host, params);
  if (!fill.ok()) co_return std::move(fill).error();
  auto probe = co_await probe_tmux_session(connected.conn, rec);
  if (!probe.ok()) {
    // Only NOT_FOUND drops the record. After any other failure, such as a lost connection, it
    // stays, so a later command can try again.
    if (probe.error().code == ErrorCode::kNotFound) (void)remove_persist_rec(ctx.home, rec.id);
    co_return std::move(probe).error();
  }
  SessionSetup setup;
  // Id, owner, creation time and transcript come from the record, so the session goes on as the
  // same one; the output limit and busy patterns follow the present config.
  setup.identity = SessionIdentity{.id = rec.id,
                                   .name = rec.name,
                                   .host = rec.host,
                                   .created_at = rec.created_at,
                                   .owner = rec.owner,
                                   .transcript_path = rec.transcript,
                                   .tmux = rec.tmux,
                                   .home = ctx.home,
                                   .output_limit = ctx.config.max_output_bytes};
  setup.encoding = rec.encoding;
  setup.busy_patterns = ctx.config.busy_patterns;
  setup.cols = rec.cols;
  setup.rows = rec.rows;
  setup.no_autofill = rec.no_autofill;
  setup.initial_output = std::move(probe->initial_output);
  setup.at_shell = probe->at_shell;
  setup.history = std::move(probe->history);
  setup.withheld = std::move(withheld);
  const std::string tmux = rec.tmux;
  setup.persist = std::move(rec);
  VORN_CO_ASSIGN(auto session, co_await ShellSession::spawn(
                                   std::move(setup), std::move(fill->responders),
                                   std::move(fill->secrets), std::move(fill->sudo_password),
                                   std::move(probe->conn), std::move(probe->channel)));
  {
    auto guard = session->lock();
    transcript_note(session->core(), "reattached");
    session->core().events.push_back(fmt::format(
        "reattached to persistent session (tmux {}): the shell kept running while detached; the "
        "screen shows its current state",
        tmux));
  }
  engine.sessions().insert_replacing(session);
  co_return std::move(session);
}

// A session no record names may be one that a damaged list of persistent sessions lost:
// its NOT_FOUND then says how to take it back, never to open it anew or end it.
Error with_lost_records_hint(Error e, const DataHome& home, const std::string& key) {
  if (e.code != ErrorCode::kNotFound) return e;
  if (!persist_recs_damage(home)) return e;
  // The key is read as the session's name, from which the tmux name follows; the earlier hint is
  // kept as the last part.
  e.hint = fmt::format(
      "{}/persistent.json, the list of persistent sessions, is damaged: if '{}' was one it "
      "lost, its shell runs on in tmux session {} on its host, and `vorn session open HOST "
      "--persist --name {}` takes it back; else {}",
      home.sessions_dir(), key, tmux_session_name(key), key, e.hint.value_or(""));
  return e;
}

// The found session is the answer unless it is a gone persistent one.
bool needs_reattach(const ShellSession& s) { return s.is_gone() && s.persist_rec().has_value(); }

// Ends a session through its record alone, without reattaching. The kill comes first: if it fails,
// the record stays and the close can be repeated. `rec` is a reference, so the caller must keep it
// alive until this has finished.
asio::awaitable<Result<json::Value>> close_by_record(Engine& engine, const PersistRec& rec) {
  VORN_CO_ASSIGN(auto conn, co_await engine.pool()->get(rec.host));
  // The kill text is POSIX shell, while the host's login shell may be something else, hence the sh
  // -c.
  const std::string kill = sh_c_command(tmux_kill_session_command(rec.tmux));
  VORN_CO_TRY(co_await run_side_command(conn, kill, std::chrono::seconds(10)));
  engine.sessions().forget_withheld(rec.id);
  VORN_CO_TRY(remove_persist_rec(engine.ctx()->home, rec.id));
  json::Object o;
  o.insert("session", rec.id);
  o.insert("closed", true);
  o.insert("transcript", rec.transcript);
  co_return json::Value(std::move(o));
}

}  // namespace

// Finds a session by key and reattaches it if need be. It looks twice: first without the lock, so
// that live sessions cost no wait and unknown keys fail at once, then again under it, since
// another command may have reattached or closed the session meanwhile.
asio::awaitable<Result<std::shared_ptr<ShellSession>>> Engine::session_for(std::string key) {
  auto found = sessions_->get(key);
  if (found.ok() && !needs_reattach(**found)) co_return std::move(*found);
  if (!found.ok() && !find_persist_rec(ctx_->home, key)) {
    co_return with_lost_records_hint(std::move(found).error(), ctx_->home, key);
  }
  // One lock for the whole engine: two commands on the same detached session would otherwise each
  // attach to its tmux session. It is held until reattach has finished.
  VORN_CO_ASSIGN(auto guard, co_await reattach_lock_.lock());
  std::optional<PersistRec> rec;
  std::vector<std::string> withheld;
  found = sessions_->get(key);
  if (found.ok()) {
    if (!needs_reattach(**found)) co_return std::move(*found);
    rec = (*found)->persist_rec();
    // What the shell was given as a secret stays masked: its pane still shows it.
    auto guard = (*found)->lock();
    withheld = (*found)->core().withheld;
  } else {
    rec = find_persist_rec(ctx_->home, key);
    if (!rec) co_return with_lost_records_hint(std::move(found).error(), ctx_->home, key);
    // With no session object left to ask, the table supplies the values it kept under the record's
    // id.
    withheld = sessions_->withheld_of(rec->id);
  }
  co_return co_await reattach(*this, std::move(*rec), std::move(withheld));
}

// Drops sessions nobody uses. Records are not touched here, so a persistent session swept from the
// table is still found by session_for, which reattaches it.
asio::awaitable<void> Engine::sweep_sessions(std::chrono::seconds idle) {
  for (const std::shared_ptr<ShellSession>& s : sessions_->all()) {
    const bool ended = s->is_closed() || s->is_gone();
    if (ended) {
      // An ended session stays ten minutes after its last use, whatever `idle` is, so its end can
      // still be read.
      if (s->idle_for() > std::chrono::seconds(600)) (void)sessions_->remove(s->id(), s.get());
      continue;
    }
    // A run in flight keeps its session however long nobody has asked for it.
    if (s->idle_for() > idle && !s->run_in_flight()) {
      co_await s->detach();
      (void)sessions_->remove(s->id(), s.get());
    }
  }
}

// Opens a session, enters it in the table, records it if persistent and makes the first read,
// undoing what was done when a later step fails. The answer is that first read, cut down to its
// error lines, with the session's id and name added.
ArmResult arm_session_open(std::shared_ptr<Engine> engine, OpenParams params) {
  LocalContext& ctx = *engine->ctx();
  VORN_CO_TRY(engine->sessions().check_name_free(params.name));
  // A detached session may have only its record and be missing from the table, so the check above
  // does not see it.
  if (params.name && find_persist_rec(ctx.home, *params.name)) {
    co_return Error(ErrorCode::kAlreadyExists,
                    fmt::format("a persistent session named '{}' exists (detached)", *params.name),
                    fmt::format("any `vorn session` command on '{0}' reattaches it; `vorn session "
                                "close {0}` ends it",
                                *params.name));
  }
  VORN_CO_ASSIGN(auto connected, co_await connect_host(ctx, *engine->pool(), params.host));
  auto fill = co_await session_sudo_autofill(*engine->ctx(), connected.host, params);
  if (!fill.ok()) co_return std::move(fill).error();
  // What the request sets wins; host and config only fill the gaps. Busy patterns are replaced as
  // a list, not merged.
  if (!params.encoding) params.encoding = connected.host.encoding;
  if (params.busy_patterns.empty()) params.busy_patterns = ctx.config.busy_patterns;
  // adopt_lost needs all three: a request for persistence, a name to find the tmux session by, and
  // a damaged list.
  OpenContext open_ctx{
      .home = ctx.home,
      .owner = params.agent.value_or("default"),
      .max_output = ctx.config.max_output_bytes,
      .session_cols = ctx.config.session_cols,
      .session_rows = ctx.config.session_rows,
      .adopt_lost = params.persist && params.name && persist_recs_damage(ctx.home),
      .before_first_line = engine->before_first_line(),
  };
  const std::string owner = open_ctx.owner;
  VORN_CO_ASSIGN(
      OpenedSession opened,
      co_await open_shell_session(params, std::move(open_ctx), std::move(*fill), connected.conn));
  std::shared_ptr<ShellSession> session = std::move(opened.session);
  // A tmux session taken back is the user's shell: what fails after is a detach, never
  // its end.
  auto undo = [&]() -> asio::awaitable<void> {
    if (opened.adopted) {
      co_await session->detach();
    } else {
      co_await session->close();
    }
  };
  // The name was free at the start, but another open may have taken it during the awaits since.
  if (auto in = engine->sessions().insert(session); !in.ok()) {
    co_await undo();
    co_return std::move(in).error();
  }
  if (session->persist_rec()) {
    // Without its record no later daemon would find the session: it does not stay open
    // unrecorded.
    if (auto saved = upsert_persist_rec(ctx.home, *session->persist_rec()); !saved.ok()) {
      (void)engine->sessions().remove(session->id(), session.get());
      // Out of the table first, so no other command picks the session up while the undo waits.
      co_await undo();
      Error e = std::move(saved).error();
      e.message = fmt::format("the persistent session could not be recorded: {}; {}", e.message,
                              opened.adopted ? "it was detached again (its shell runs on in tmux)"
                                             : "it was closed again");
      co_return e;
    }
  }
  // A shell taken back is typed into by nobody but its user.
  const std::optional<std::string> locale =
      opened.adopted ? std::nullopt : utf8_locale_switch(connected.host);
  // A shell that ended as it started refuses the line: the read that follows says how
  // it ended, which is the answer then.
  std::optional<Error> unsent = std::move(opened.unsent);
  // Skipped when a line was already refused, which also keeps the first error from being
  // overwritten.
  if (locale && !unsent) {
    if (auto sent = co_await session->send_text(locale_switch_line(*locale)); !sent.ok())
      unsent = std::move(sent).error();
  }
  auto first = co_await session->read(Ms(700), Ms(10'000), owner, WaitSpec{});
  // A refused line is fatal only while the shell lives; if it has exited, the branch below reports
  // that instead.
  if (!first.ok() || (unsent && first->state != SessionState::kExited)) {
    (void)engine->sessions().remove(session->id(), session.get());
    // An adopted session keeps its record: its shell lives on in tmux and stays reachable.
    if (session->persist_rec() && !opened.adopted)
      (void)remove_persist_rec(ctx.home, session->id());
    co_await undo();
    co_return unsent ? std::move(*unsent) : std::move(first).error();
  }
  Observation o = std::move(first).value();
  if (o.state == SessionState::kExited) {
    // The shell ended before it ever waited for a command: no session to hand out.
    (void)engine->sessions().remove(session->id(), session.get());
    // The shell is over, so here the record goes even for an adopted session, and it is closed
    // rather than detached.
    if (session->persist_rec()) (void)remove_persist_rec(ctx.home, session->id());
    co_await session->close();
    co_return shell_ended_at_open(params.host, o);
  }
  if (locale)
    o.events.push_back(fmt::format("login locale is not UTF-8; session switched to {}", *locale));
  // Only after the exit check: shell_ended_at_open needs the full output.
  tidy_first_read(o);
  json::Value v = observation_value(o);
  json::Object& obj = v.as_object();
  *obj.find("session") = json::Value(session->identity().label());
  obj.insert("id", session->id());
  if (session->name()) obj.insert("name", *session->name());
  if (session->persist_rec()) obj.insert("persistent", true);
  co_return v;
}

ArmResult arm_session_run(std::shared_ptr<Engine> engine, req::SessionRun params) {
  VORN_CO_ASSIGN(auto session, co_await engine->session_for(params.id));
  VORN_CO_ASSIGN(auto o, co_await session->run(Ms(params.timeout_ms), agent_name(params.agent),
                                               params.command));
  co_return observation_value(o);
}

// Puts text, keys and Enter, in that order, into chunks and hands them to send in one call.
// Nothing goes out before all of them are ready, so a bad key name sends nothing, not even the
// text. `client_gone` may be null.
ArmResult arm_session_send_watched(std::shared_ptr<Engine> engine, req::SessionSend params,
                                   std::shared_ptr<OperationLive> client_gone) {
  VORN_CO_ASSIGN(auto found, co_await engine->session_for(params.id));
  ShellSession& s = *found;
  std::vector<std::string> chunks;
  if (params.text)
    chunks.push_back(params.paste ? s.encode_paste(*params.text) : s.encode_input(*params.text));
  if (params.keys) {
    // The cursor mode is asked now, since the program on the screen may have switched it and
    // expects the arrows in that form.
    VORN_CO_ASSIGN(auto keys, keys_to_bytes(*params.keys, s.app_cursor_mode()));
    for (std::string& k : keys) chunks.push_back(std::move(k));
  }
  if (params.enter) chunks.emplace_back("\r");
  // all_of is true for an empty list too, so giving nothing and giving only empty chunks are both
  // refused.
  if (std::all_of(chunks.begin(), chunks.end(), [](const std::string& c) { return c.empty(); })) {
    co_return Error::usage("nothing to send: give TEXT, --keys or --enter");
  }
  // Only a description of the input reaches the list and the transcript: text typed at
  // a password prompt, or that the host did not echo, is withheld there.
  SendNote note{params.text, params.paste, params.keys, params.enter};
  VORN_CO_ASSIGN(
      auto o, co_await s.send(Ms(params.wait_ms), Ms(params.timeout_ms), agent_name(params.agent),
                              std::move(chunks), params.wait, params.if_prompt, std::move(note),
                              std::move(client_gone)));
  co_return observation_value(o);
}

ArmResult arm_session_send(std::shared_ptr<Engine> engine, req::SessionSend params) {
  return arm_session_send_watched(std::move(engine), std::move(params), nullptr);
}

ArmResult arm_session_read(std::shared_ptr<Engine> engine, req::SessionRead params) {
  VORN_CO_ASSIGN(auto session, co_await engine->session_for(params.id));
  VORN_CO_ASSIGN(auto o, co_await session->read(Ms(params.wait_ms), Ms(params.timeout_ms),
                                                agent_name(params.agent), params.wait));
  co_return observation_value(o);
}

// No match is not an error here: the answer then has "matched" false, no "groups", and the
// observation as usual.
ArmResult arm_session_expect(std::shared_ptr<Engine> engine, req::SessionExpect params) {
  VORN_CO_ASSIGN(auto session, co_await engine->session_for(params.id));
  VORN_CO_ASSIGN(auto r, co_await session->expect(Ms(params.timeout_ms), agent_name(params.agent),
                                                  params.pattern));
  json::Value v = observation_value(r.observation);
  v.as_object().insert("matched", r.groups.has_value());
  if (r.groups) {
    json::Array groups;
    // A group without a value becomes null instead of being dropped, so the others keep their
    // index.
    for (const auto& g : *r.groups) groups.push_back(g ? json::Value(*g) : json::Value(nullptr));
    v.as_object().insert("groups", json::Value(std::move(groups)));
  }
  co_return v;
}

ArmResult arm_session_screen(std::shared_ptr<Engine> engine, req::SessionScreen params) {
  VORN_CO_ASSIGN(auto session, co_await engine->session_for(params.id));
  session->touch();
  co_return to_value(session->snapshot());
}

// Looks in the table only: it does not reattach, and it does not touch the session, so peeking is
// not counted as use.
ArmResult arm_session_peek(std::shared_ptr<Engine> engine, req::SessionPeek params) {
  VORN_CO_ASSIGN(auto session, engine->sessions().get(params.id));
  co_return to_value(session->snapshot());
}

ArmResult arm_session_resize(std::shared_ptr<Engine> engine, req::SessionResize params) {
  VORN_CO_ASSIGN(auto session, co_await engine->session_for(params.id));
  VORN_CO_TRY(co_await session->resize(params.cols, params.rows));
  session->touch();
  co_return to_value(session->snapshot());
}

// Closes a session in one of three states: live, through its object; gone but persistent, through
// its record and then its object; only recorded, through the record alone. Nothing is reattached
// just to be ended.
ArmResult arm_session_close(std::shared_ptr<Engine> engine, req::SessionClose params) {
  auto found = engine->sessions().get(params.id);
  if (!found.ok()) {
    auto rec = find_persist_rec(engine->ctx()->home, params.id);
    if (!rec) {
      co_return with_lost_records_hint(std::move(found).error(), engine->ctx()->home, params.id);
    }
    co_return co_await close_by_record(*engine, *rec);
  }
  std::shared_ptr<ShellSession> s = std::move(*found);
  if (s->is_gone() && s->persist_rec()) {
    // The lost connection cannot end the shell in tmux, so the record's kill does. On failure the
    // session stays in the table and the close can be repeated; on success its answer is dropped
    // for the fuller one below.
    VORN_CO_TRY(co_await close_by_record(*engine, *s->persist_rec()));
  }
  co_await s->close();
  (void)engine->sessions().remove(s->id(), s.get());
  json::Object o;
  o.insert("session", s->id());
  o.insert("closed", true);
  o.insert("transcript", s->identity().transcript_path);
  if (std::optional<std::string> loss = s->transcript_loss()) o.insert("transcript_error", *loss);
  co_return json::Value(std::move(o));
}

// Sessions in the table come first, then records whose id has no row yet, that is the detached
// ones. A row from the table wins over the record, and since the check runs over the growing list,
// an id is added from the records at most once.
ArmResult arm_session_list(std::shared_ptr<Engine> engine, req::SessionList) {
  std::vector<SessionInfo> rows = engine->sessions().list();
  for (const PersistRec& rec : load_persist_recs(engine->ctx()->home)) {
    if (std::none_of(rows.begin(), rows.end(),
                     [&](const SessionInfo& r) { return r.id == rec.id; })) {
      rows.push_back(session_info_from_persist_rec(rec));
    }
  }
  co_return list_to_value<SessionInfo>(rows);
}

}  // namespace vorn
