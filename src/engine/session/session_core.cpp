/*
 * Keeps a session's output buffer, its masked values and its transcript file in step. Output is
 * addressed by absolute positions, output_base plus an index, so a position keeps its meaning when
 * the front of the buffer has been dropped. flush_transcript picks the stretch that may leave the
 * buffer, stopping short of a possible secret and of whatever follows an input still awaiting its
 * note. write_output then applies the size limit, and write_quietly appends to the file or queues
 * the bytes while it refuses them. Notes go straight to write_quietly, so the limit does not stop
 * them.
 */
#include "engine/session/session_core.hpp"

#include <algorithm>
#include <cstdlib>

#include <fmt/format.h>

#include "core/file_error.hpp"
#include "core/record_loss.hpp"
#include "core/secure_memory.hpp"
#include "core/terminal_text.hpp"
#include "core/text_helpers.hpp"
#include "core/utf8.hpp"
#include "engine/session/session_texts.hpp"

namespace vorn {
namespace {

// The leading line break puts the note on a line of its own even when the output before it stopped
// in the middle of one.
std::string note_line(std::string_view note) {
  std::string line = "\r\n";
  line += kRecordMark;
  line += note;
  line += "\r\n";
  return line;
}

// The transcript's file refuses writes from now on: said once, in the session's events,
// among the home's unwritten records and so in the daemon's log.
void note_refused(SessionCore& core, std::string why) {
  core.transcript_last_error = why;
  // A further refusal during the same outage only replaces the cause; the event and the loss
  // report wait until note_taken has cleared transcript_error.
  if (core.transcript_error) {
    core.transcript_error = std::move(why);
    return;
  }
  core.transcript_error = std::move(why);
  // Remembered so that note_taken can tell this outage's loss from earlier ones: 300 bytes lost
  // before and 500 in total give 200.
  core.transcript_lost_before = core.transcript_lost;
  std::string text = fmt::format(
      "the transcript {} cannot be written ({}): the session's newest output (up to {} KiB) "
      "waits in memory until it can be",
      core.transcript_path, *core.transcript_error, core.transcript_waiting_limit >> 10);
  core.events.push_back(text);
  if (!core.transcript_path.empty()) report_record_loss(core.transcript_path, std::move(text));
}

// Runs after every successful write on the queued path, and does nothing unless a refusal was
// recorded.
void note_taken(SessionCore& core) {
  if (!core.transcript_error) return;
  core.transcript_error.reset();
  const std::uint64_t lost = core.transcript_lost - core.transcript_lost_before;
  std::string text =
      lost == 0
          ? fmt::format("the transcript {} is written again, nothing lost", core.transcript_path)
          : fmt::format(
                "the transcript {} is written again; {} bytes of output from while "
                "it could not be were lost, as a note in it says",
                core.transcript_path, lost);
  core.events.push_back(text);
  if (!core.transcript_path.empty()) clear_record_loss(core.transcript_path, text);
}

bool transcript_open(SessionCore& core) {
  if (core.transcript) return true;
  std::error_code ec;
  os::File file = os::File::open_append(core.transcript_path, ec);
  if (ec || !file.is_open()) {
    // EIO stands in when the open gave no error code and yet left no open file.
    note_refused(core, file_error("write", core.transcript_path, ec ? ec.value() : EIO).message);
    return false;
  }
  // A reattached session goes on in the file it wrote before: the limit counts it.
  const os::FileInfo info = file.info(ec);
  // When the size cannot be read, counting starts at 0, so the limit then covers only what is
  // written from here on.
  core.transcript_size = ec ? 0 : info.size;
  core.transcript = std::move(file);
  return true;
}

// Appends what the file takes of `bytes`: how many it took. A write cut short (a disk
// that filled meanwhile) is measured by the file's size, so no byte goes twice.
std::size_t transcript_append(SessionCore& core, std::string_view bytes, std::error_code& ec) {
  core.transcript->write_all(bytes, ec);
  if (!ec) {
    core.transcript_size += bytes.size();
    return bytes.size();
  }
  std::error_code size_ec;
  const std::uint64_t now = core.transcript->info(size_ec).size;
  // A file of 1000 bytes that measures 1200 after a failed write of 500 took 200, and the caller
  // keeps the other 300. A failed measurement, or a file smaller than expected, counts as nothing
  // taken.
  const std::uint64_t took = size_ec || now < core.transcript_size ? 0 : now - core.transcript_size;
  const std::size_t written = static_cast<std::size_t>(std::min<std::uint64_t>(took, bytes.size()));
  core.transcript_size += written;
  return written;
}

// Keeps the newest transcript_waiting_limit bytes of what waits; the rest is lost.
void trim_waiting(SessionCore& core) {
  const std::size_t limit = core.transcript_waiting_limit;
  if (core.transcript_pending.size() <= limit) return;
  // The cut then moves forward to a character boundary, so slightly less than the limit may
  // remain, never more.
  std::size_t cut = core.transcript_pending.size() - limit;
  while (cut < core.transcript_pending.size() && !utf8_is_boundary(core.transcript_pending, cut))
    ++cut;
  core.transcript_pending.erase(0, cut);
  core.transcript_dropped += cut;
  core.transcript_lost += cut;
}

// Writes what waits, then `bytes`, in order. What the file refuses waits in memory, the
// newest transcript_waiting_limit bytes of it; the older part is lost, and a note in the file
// says how much, where it went missing, once the file takes writes again.
void write_quietly(SessionCore& core, std::string_view bytes) {
  if (!core.transcript && core.transcript_path.empty()) return;  // a session without one
  if (bytes.empty() && core.transcript_pending.empty()) return;
  // The direct path is for an empty queue only: with older bytes still waiting, writing here would
  // put the new ones ahead of them.
  if (core.transcript && core.transcript_pending.empty() && !core.transcript_error) {
    std::error_code ec;
    const std::size_t written = transcript_append(core, bytes, ec);
    if (!ec) return;
    core.transcript_pending.assign(bytes.substr(written));
    note_refused(core, file_error("write", core.transcript_path, ec.value()).message);
  } else {
    // Queued even if the file turns out to be writable, so that one append below sends old and new
    // bytes in order.
    core.transcript_pending.append(bytes);
    if (transcript_open(core)) {
      // Trimmed before the note is composed, so that the count in the note includes what this cut
      // drops.
      trim_waiting(core);
      std::error_code ec;
      if (core.transcript_dropped > 0) {
        const std::string note = note_line(
            fmt::format("{} bytes of this transcript were lost here: its file could not be "
                        "written ({})",
                        core.transcript_dropped, core.transcript_last_error.value_or("")));
        if (transcript_append(core, note, ec) > 0) core.transcript_dropped = 0;
      }
      // What waits follows only a note written whole, since the note marks the gap just before
      // these bytes.
      if (!ec) {
        const std::size_t written = transcript_append(core, core.transcript_pending, ec);
        core.transcript_pending.erase(0, written);
      }
      if (ec) {
        note_refused(core, file_error("write", core.transcript_path, ec.value()).message);
      } else {
        note_taken(core);
      }
    }
  }
  // Cut back now and then, not at every chunk: each cut moves the whole buffer.
  if (core.transcript_pending.size() >
      core.transcript_waiting_limit + core.transcript_waiting_limit / 4) {
    // With the default limit of 1 MiB, the buffer may grow to 1.25 MiB before it is cut back to 1
    // MiB.
    trim_waiting(core);
  }
}

void write_output(SessionCore& core, std::string_view bytes) {
  if ((!core.transcript && core.transcript_path.empty()) || core.transcript_cut) return;
  const std::uint64_t limit = core.transcript_limit;
  // Bytes waiting in memory count as if written, because they go to the file once it takes writes
  // again.
  const std::uint64_t held = core.transcript_size + core.transcript_pending.size();
  if (held + bytes.size() <= limit) {
    write_quietly(core, bytes);
    return;
  }
  // The read that reaches the limit is written up to it: however large reads are, the
  // file holds no more than the limit of output.
  std::size_t room =
      held >= limit ? 0
                    : static_cast<std::size_t>(std::min<std::uint64_t>(limit - held, bytes.size()));
  while (room > 0 && !utf8_is_boundary(bytes, room)) --room;
  // With a limit of 100, 90 held and 25 arriving, room is 10; if index 10 falls inside a
  // character, room shrinks until the cut lies before that character.
  if (room > 0) write_quietly(core, bytes.substr(0, room));
  // From here on write_output returns at its first check, so the note about the limit is written
  // once.
  core.transcript_cut = true;
  const std::string size = limit % (1024 * 1024) == 0 ? fmt::format("{} MiB", limit >> 20)
                                                      : fmt::format("{} KiB", limit >> 10);
  write_quietly(core, note_line(fmt::format("transcript limit of {} reached: the session's "
                                            "output is no longer written here, notes still are",
                                            size)));
}

}  // namespace

// With output_base 1000 and 50 bytes of plain ASCII held, position 900 gives 0, 1020 gives 20 and
// 2000 gives 50. The boundary step can land past the position asked for, so callers that store
// progress should use the returned index.
std::size_t SessionCore::buffer_index(std::uint64_t pos) const {
  std::size_t i =
      pos <= output_base
          ? 0
          : static_cast<std::size_t>(std::min<std::uint64_t>(pos - output_base, output.size()));
  while (i < output.size() && !utf8_is_boundary(output, i)) ++i;
  return i;
}

// The id goes into the pattern unescaped, so it must hold no regex metacharacters. The pattern
// asks for the line break too, so a status whose digits are still arriving does not match early.
PendingRun PendingRun::make(std::string id, std::string agent) {
  auto pattern = Regex::compile(fmt::format(R"(__VORN_E_{}_(\d+)\r?\n)", id));
  if (!pattern) std::abort();  // the id is drawn from [a-z0-9]
  // The id is copied here, not moved, because begin_marker is built from it next.
  PendingRun run{.id = id,
                 .begin_marker = "__VORN_B_" + id,
                 .agent = std::move(agent),
                 .end_pattern = std::move(*pattern)};
  return run;
}

CompiledResponder::CompiledResponder(std::string p, Regex r, std::string reply_, bool enter_)
    : pattern(std::move(p)), regex(std::move(r)), reply(std::move(reply_)), enter(enter_) {}
CompiledResponder::~CompiledResponder() { secure_wipe(reply); }
CompiledResponder::CompiledResponder(CompiledResponder&& o) noexcept
    : pattern(std::move(o.pattern)), regex(o.regex), reply(std::move(o.reply)), enter(o.enter) {}
CompiledResponder& CompiledResponder::operator=(CompiledResponder&& o) noexcept {
  // Without this check, assigning an object to itself would wipe the reply it is meant to keep.
  if (this != &o) {
    // The old reply is wiped first, since the move below may free its buffer with the text still
    // in it.
    secure_wipe(reply);
    pattern = std::move(o.pattern);
    regex = o.regex;
    reply = std::move(o.reply);
    enter = o.enter;
  }
  return *this;
}

SessionCore::SessionCore(std::uint16_t rows, std::uint16_t cols,
                         std::optional<std::string> encoding, SessionClock::time_point now)
    : screen(rows, cols),
      decoder(encoding ? std::optional<std::string_view>(*encoding) : std::nullopt),
      last_output_at(now),
      last_used_at(now),
      screen_changed_at(now) {}

SessionCore::~SessionCore() {
  // Only the strings held directly are wiped here; responders and a held input note wipe theirs in
  // their own destructors.
  if (sudo_password) secure_wipe(*sudo_password);
  for (std::string& s : secrets) secure_wipe(s);
  for (std::string& s : withheld) secure_wipe(s);
}

void SessionCore::set_secrets(std::vector<std::string> values) {
  for (std::string& s : secrets) secure_wipe(s);
  for (std::string& s : withheld) secure_wipe(s);
  // The withheld values go as well, since replacing secrets would otherwise leave entries here
  // that are no longer masked.
  withheld.clear();
  secrets = std::move(values);
  hold_back = 0;
  for (const std::string& s : secrets) hold_back = std::max<std::uint64_t>(hold_back, s.size());
}

void SessionCore::withhold(std::string_view input, std::uint64_t from) {
  bool added = false;
  for (std::size_t pos = 0; pos <= input.size();) {
    std::size_t end = pos;
    // The cast keeps UTF-8 bytes in the piece: where char is signed they would compare as negative
    // and split the value.
    while (end < input.size() && static_cast<unsigned char>(input[end]) >= 0x20 &&
           input[end] != 0x7F) {
      ++end;
    }
    std::string piece = trim_ws(input.substr(pos, end - pos));
    // Steps over the control character. For "hunter2\r" the pieces are "hunter2" and an empty one,
    // which is skipped as not maskable.
    pos = end + 1;
    if (!is_maskable_secret(piece) ||
        std::find(secrets.begin(), secrets.end(), piece) != secrets.end()) {
      secure_wipe(piece);
      continue;
    }
    // At the cap the oldest withheld value leaves both lists, so it is no longer masked in later
    // output. Values already in secrets are not added to withheld, so the stored ones are not what
    // this evicts.
    if (withheld.size() >= kMaxWithheldValues) {
      const auto old = std::find(secrets.begin(), secrets.end(), withheld.front());
      if (old != secrets.end()) {
        secure_wipe(*old);
        secrets.erase(old);
      }
      secure_wipe(withheld.front());
      withheld.erase(withheld.begin());
    }
    // Each value lives in both lists: secrets drives the masking, withheld records the order of
    // eviction.
    secrets.push_back(piece);
    withheld.push_back(std::move(piece));
    secure_wipe(piece);
    added = true;
  }
  if (!added) return;
  // Computed afresh rather than only raised, because an eviction may have removed the longest
  // value.
  hold_back = 0;
  for (const std::string& s : secrets) hold_back = std::max<std::uint64_t>(hold_back, s.size());
  mask_output(*this, buffer_index(from));
}

void mask_output(SessionCore& core, std::size_t from) {
  if (core.secrets.empty() || from >= core.output.size()) return;
  const std::string_view out = core.output;
  // Masking works on a copy that starts at `from`, so index i of the buffer is index i - from
  // here. The buffer itself stays unmasked until the end, which lets marker text be restored from
  // it.
  std::string masked(out.substr(from));
  mask_secret_bytes_in_place(masked, core.secrets);
  if (masked == out.substr(from)) return;
  // vorn's own markers stay as the shell printed them: a short value (an exit status, a
  // few letters of a run id) must not hide a run's begin or end from the marker scan.
  constexpr std::string_view kOwn = "__VORN_";
  // The search starts up to 64 bytes early to find a marker that begins before `from` and runs
  // past it.
  std::size_t look = from > 64 ? from - 64 : 0;
  while (look > 0 && !utf8_is_boundary(out, look)) --look;
  for (std::size_t at = out.find(kOwn, look); at != std::string_view::npos;
       at = out.find(kOwn, at + 1)) {
    std::size_t end = at + kOwn.size();
    while (end < out.size() &&
           ((out[end] >= 'a' && out[end] <= 'z') || (out[end] >= 'A' && out[end] <= 'Z') ||
            (out[end] >= '0' && out[end] <= '9') || out[end] == '_')) {
      ++end;
    }
    // Only the part from `from` on is restored: with `from` at 100 and a marker over 95 to 119,
    // bytes 100 to 119 are copied back to masked[0] to masked[19].
    for (std::size_t i = std::max(at, from); i < end; ++i) masked[i - from] = out[i];
  }
  core.output.replace(from, std::string::npos, masked);
}

// The reference stays good while other agents are added, since an unordered_map does not move its
// elements when it grows.
AgentView& agent_view(SessionCore& core, const std::string& agent) {
  auto it = core.agent_views.find(agent);
  if (it != core.agent_views.end()) return it->second;
  AgentView view;
  view.read_pos = std::max(core.input_pos, core.output_base);
  view.last_event_id = core.event_counter;
  return core.agent_views.emplace(agent, std::move(view)).first->second;
}

void flush_transcript(SessionCore& core, bool flush_all) {
  std::uint64_t target = core.end_pos();
  if (!flush_all) {
    // Positions are unsigned, so a buffer shorter than the hold-back must give 0 rather than wrap
    // round.
    target = target > core.hold_back ? target - core.hold_back : 0;
  } else if (!core.secrets.empty()) {
    // A note or a read between the two halves of a secret must not write its first half.
    const std::size_t from = core.buffer_index(core.transcript_pos);
    target -= secret_start_at_end(std::string_view(core.output).substr(from), core.secrets);
  }
  // Tests whether `echoed` has been set, not its value: until the note is written, nothing past
  // the typed input may go out, or the note would land after the output it belongs before.
  if (core.transcript_hold && !core.transcript_hold->echoed) {
    target = std::min(target, core.transcript_hold->pos);
  }
  if (core.transcript_pos >= target) return;
  const std::size_t from = core.buffer_index(core.transcript_pos);
  const std::size_t to = core.buffer_index(target);
  if (to > from) write_output(core, std::string_view(core.output).substr(from, to - from));
  // Stores where the copy really ended, which may be past `target` after the boundary step, so the
  // next flush repeats nothing. It advances even when the limit made write_output skip the bytes.
  core.transcript_pos = core.output_base + to;
}

void transcript_note(SessionCore& core, std::string_view note) {
  flush_transcript(core, true);
  write_quietly(core, note_line(note));
}

void open_transcript(SessionCore& core, std::string path) {
  core.transcript_path = std::move(path);
  (void)transcript_open(core);
}

// With no new bytes, write_quietly returns at once unless something is waiting.
void write_waiting_transcript(SessionCore& core) { write_quietly(core, {}); }

void finish_transcript(SessionCore& core) {
  write_quietly(core, {});
  // An error with nothing waiting still goes on, for instance when the open failed and no output
  // followed; that is the case reported as none lost.
  if (!core.transcript_error && core.transcript_pending.empty()) return;
  // What still waits is counted before it is cleared, so the message and later transcript_loss
  // calls include it.
  core.transcript_lost += core.transcript_pending.size();
  core.transcript_pending.clear();
  core.transcript_dropped = 0;
  // Cleared so that transcript_loss reports a lasting loss afterwards, not a refusal still going
  // on.
  core.transcript_error.reset();
  std::string text =
      core.transcript_lost == 0
          ? fmt::format(
                "the session ended while its transcript {} could not be written ({}); "
                "none of its output was lost",
                core.transcript_path, core.transcript_last_error.value_or(""))
          : fmt::format(
                "the transcript {} lacks {} bytes of this session's output: the session "
                "ended while its file could not be written ({})",
                core.transcript_path, core.transcript_lost,
                core.transcript_last_error.value_or(""));
  core.events.push_back(text);
  if (!core.transcript_path.empty()) clear_record_loss(core.transcript_path, text);
}

std::optional<std::string> transcript_loss(const SessionCore& core) {
  if (core.transcript_error) {
    return fmt::format(
        "the transcript {} cannot be written ({}): {} bytes of output lost, {} waiting in memory",
        core.transcript_path, *core.transcript_error, core.transcript_lost,
        core.transcript_pending.size());
  }
  if (core.transcript_lost == 0) return std::nullopt;
  return fmt::format(
      "the transcript {} lacks {} bytes of output, lost while its file could not "
      "be written ({})",
      core.transcript_path, core.transcript_lost, core.transcript_last_error.value_or(""));
}

HeldInputNote::HeldInputNote(std::uint64_t p, std::string t, std::string s, std::string w)
    : pos(p), text(std::move(t)), shown(std::move(s)), withheld(std::move(w)) {}
HeldInputNote::~HeldInputNote() { secure_wipe(text); }
HeldInputNote::HeldInputNote(HeldInputNote&& o) noexcept
    : pos(o.pos),
      text(std::move(o.text)),
      shown(std::move(o.shown)),
      withheld(std::move(o.withheld)),
      echoed(o.echoed) {}

void write_held_note(SessionCore& core, bool echoed) {
  // A stored false also counts as written, so a second call with either verdict adds no second
  // note.
  if (!core.transcript_hold || core.transcript_hold->echoed) return;
  // Input the host did not show is a secret: masked should the program print it later.
  if (!echoed) core.withhold(core.transcript_hold->text, core.transcript_hold->pos);
  // Written while the hold still stands: the flush inside transcript_note then stops at the
  // input's position and the note lands there. Setting `echoed` first would let the later output
  // go ahead of it.
  transcript_note(core, echoed ? core.transcript_hold->shown : core.transcript_hold->withheld);
  core.transcript_hold->echoed = echoed;
  // Releases the output after the input, except for the newest hold_back bytes.
  flush_transcript(core, false);
}

void end_transcript_hold(SessionCore& core, std::string_view unjudged) {
  if (!core.transcript_hold) return;
  // As in write_held_note, the note must come before the hold is lifted, so that it precedes the
  // output that was waiting.
  if (!core.transcript_hold->echoed) transcript_note(core, unjudged);
  core.transcript_hold.reset();
  flush_transcript(core, false);
}

}  // namespace vorn
