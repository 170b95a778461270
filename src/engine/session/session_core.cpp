#include "engine/session/session_core.hpp"

#include <algorithm>
#include <cstdlib>

#include <fmt/format.h>

#include "core/secure_memory.hpp"
#include "core/terminal_text.hpp"
#include "core/text_helpers.hpp"
#include "core/utf8.hpp"
#include "engine/session/session_texts.hpp"

namespace vorn {
namespace {

void write_quietly(SessionCore& core, std::string_view bytes) {
  if (!core.transcript || bytes.empty()) return;
  std::error_code ec;
  core.transcript->write_all(bytes, ec);  // a transcript that loses text is not an error
  core.transcript_size += bytes.size();
}

std::string note_line(std::string_view note) {
  std::string line = "\r\n";
  line += kRecordMark;
  line += note;
  line += "\r\n";
  return line;
}

void write_output(SessionCore& core, std::string_view bytes) {
  if (!core.transcript || core.transcript_cut) return;
  if (core.transcript_size >= core.transcript_limit) {
    core.transcript_cut = true;
    const std::uint64_t limit = core.transcript_limit;
    const std::string size = limit % (1024 * 1024) == 0 ? fmt::format("{} MiB", limit >> 20)
                                                        : fmt::format("{} KiB", limit >> 10);
    write_quietly(core, note_line(fmt::format("transcript limit of {} reached: the session's "
                                              "output is no longer written here, notes still are",
                                              size)));
    return;
  }
  write_quietly(core, bytes);
}

}  // namespace

std::size_t SessionCore::buffer_index(std::uint64_t pos) const {
  std::size_t i =
      pos <= output_base
          ? 0
          : static_cast<std::size_t>(std::min<std::uint64_t>(pos - output_base, output.size()));
  while (i < output.size() && !utf8_is_boundary(output, i)) ++i;
  return i;
}

PendingRun PendingRun::make(std::string id, std::string agent) {
  auto pattern = Regex::compile(fmt::format(R"(__VORN_E_{}_(\d+)\r?\n)", id));
  if (!pattern) std::abort();  // the id is drawn from [a-z0-9]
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
  if (this != &o) {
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
  if (sudo_password) secure_wipe(*sudo_password);
  for (std::string& s : secrets) secure_wipe(s);
  for (std::string& s : withheld) secure_wipe(s);
}

void SessionCore::set_secrets(std::vector<std::string> values) {
  for (std::string& s : secrets) secure_wipe(s);
  for (std::string& s : withheld) secure_wipe(s);
  withheld.clear();
  secrets = std::move(values);
  hold_back = 0;
  for (const std::string& s : secrets) hold_back = std::max<std::uint64_t>(hold_back, s.size());
}

void SessionCore::withhold(std::string_view input, std::uint64_t from) {
  bool added = false;
  for (std::size_t pos = 0; pos <= input.size();) {
    std::size_t end = pos;
    while (end < input.size() && static_cast<unsigned char>(input[end]) >= 0x20 &&
           input[end] != 0x7F) {
      ++end;
    }
    std::string piece = trim_ws(input.substr(pos, end - pos));
    pos = end + 1;
    if (!is_maskable_secret(piece) ||
        std::find(secrets.begin(), secrets.end(), piece) != secrets.end()) {
      secure_wipe(piece);
      continue;
    }
    if (withheld.size() >= kMaxWithheldValues) {
      const auto old = std::find(secrets.begin(), secrets.end(), withheld.front());
      if (old != secrets.end()) {
        secure_wipe(*old);
        secrets.erase(old);
      }
      secure_wipe(withheld.front());
      withheld.erase(withheld.begin());
    }
    secrets.push_back(piece);
    withheld.push_back(std::move(piece));
    secure_wipe(piece);
    added = true;
  }
  if (!added) return;
  hold_back = 0;
  for (const std::string& s : secrets) hold_back = std::max<std::uint64_t>(hold_back, s.size());
  mask_output(*this, buffer_index(from));
}

void mask_output(SessionCore& core, std::size_t from) {
  if (core.secrets.empty() || from >= core.output.size()) return;
  const std::string_view out = core.output;
  std::string masked(out.substr(from));
  mask_secret_bytes_in_place(masked, core.secrets);
  if (masked == out.substr(from)) return;
  // vorn's own markers stay as the shell printed them: a short value (an exit status, a
  // few letters of a run id) must not hide a run's begin or end from the marker scan.
  constexpr std::string_view kOwn = "__VORN_";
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
    for (std::size_t i = std::max(at, from); i < end; ++i) masked[i - from] = out[i];
  }
  core.output.replace(from, std::string::npos, masked);
}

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
    target = target > core.hold_back ? target - core.hold_back : 0;
  } else if (!core.secrets.empty()) {
    // A note or a read between the two halves of a secret must not write its first half.
    const std::size_t from = core.buffer_index(core.transcript_pos);
    target -= secret_start_at_end(std::string_view(core.output).substr(from), core.secrets);
  }
  if (core.transcript_hold && !core.transcript_hold->echoed) {
    target = std::min(target, core.transcript_hold->pos);
  }
  if (core.transcript_pos >= target) return;
  const std::size_t from = core.buffer_index(core.transcript_pos);
  const std::size_t to = core.buffer_index(target);
  if (to > from) write_output(core, std::string_view(core.output).substr(from, to - from));
  core.transcript_pos = core.output_base + to;
}

void transcript_note(SessionCore& core, std::string_view note) {
  flush_transcript(core, true);
  if (!core.transcript) return;
  write_quietly(core, note_line(note));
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
  if (!core.transcript_hold || core.transcript_hold->echoed) return;
  // Input the host did not show is a secret: masked should the program print it later.
  if (!echoed) core.withhold(core.transcript_hold->text, core.transcript_hold->pos);
  transcript_note(core, echoed ? core.transcript_hold->shown : core.transcript_hold->withheld);
  core.transcript_hold->echoed = echoed;
  flush_transcript(core, false);
}

void end_transcript_hold(SessionCore& core, std::string_view unjudged) {
  if (!core.transcript_hold) return;
  if (!core.transcript_hold->echoed) transcript_note(core, unjudged);
  core.transcript_hold.reset();
  flush_transcript(core, false);
}

}  // namespace vorn
