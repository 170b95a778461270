#include "engine/exec/capture.hpp"

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <set>

#include <fmt/format.h>

#include "core/clean_decoder.hpp"
#include "core/home.hpp"
#include "core/text_helpers.hpp"
#include "core/utf8.hpp"
#include "os/file.hpp"
#include "os/random.hpp"

namespace vorn {
namespace {

constexpr std::size_t kMaxLabelChars = 50;
constexpr std::size_t kMinHoldback = 4;

// The files captures are writing now, compared component by component.
struct CaptureRegistry {
  std::mutex mutex;  // held for one insertion, removal or lookup
  std::set<std::filesystem::path> paths;
};

CaptureRegistry& registry() {
  static CaptureRegistry r;
  return r;
}

void register_capture_file(const std::string& path) {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  r.paths.insert(std::filesystem::path(path));
}

void release_capture_file(const std::string& path) {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  r.paths.erase(std::filesystem::path(path));
}

std::uint64_t random_u64() {
  unsigned char bytes[8] = {};
  std::error_code ec;
  os::random_bytes(bytes, sizeof bytes, ec);
  std::uint64_t n = 0;
  for (unsigned char b : bytes) n = (n << 8) | b;
  return n;
}

// The largest cut at or before `pos` that does not split a character.
std::size_t boundary_at_or_before(std::string_view text, std::size_t pos) {
  if (pos >= text.size()) return text.size();
  while (pos > 0 && !utf8_is_boundary(text, pos)) --pos;
  return pos;
}

std::size_t boundary_at_or_after(std::string_view text, std::size_t pos) {
  while (pos < text.size() && !utf8_is_boundary(text, pos)) ++pos;
  return pos;
}

}  // namespace

struct OutputCapture::State {
  std::string path;
  os::File file;  // closed for good after the first capture error
  CleanDecoder decoder;
  std::vector<std::string> secrets;  // maskable values, longest first
  std::string pending;               // decoded text not yet passed on
  std::size_t holdback = kMinHoldback;
  // The whole text while it fits memory_limit; once it does not, head and tail are
  // cut from it and kept up from then on.
  std::optional<std::string> full_text;
  std::string head;
  std::string tail;  // live part: tail.substr(tail_start)
  std::size_t tail_start = 0;
  std::optional<std::string> capture_error;
  std::uint64_t memory_limit = 0;
  std::uint64_t raw_bytes = 0;    // as the command wrote them
  bool binary = false;            // a NUL byte came: the output is no text
  std::uint64_t total_bytes = 0;  // of clean text
  std::uint64_t saved_bytes = 0;
  std::uint64_t file_limit = 0;

  // The text goes to its reader as it is: erase marks would stay in it.
  explicit State(const std::optional<std::string>& encoding)
      : decoder(encoding ? std::optional<std::string_view>(*encoding) : std::nullopt,
                ControlStripper::Mode::kTranslateKeepLine) {}

  std::size_t head_room() const { return static_cast<std::size_t>(2 * memory_limit / 5); }
  std::size_t tail_room() const { return static_cast<std::size_t>(memory_limit) - head_room(); }
  std::string_view tail_text() const { return std::string_view(tail).substr(tail_start); }

  void set_error(std::string message) {
    capture_error = std::move(message);
    std::error_code ignored;
    if (file.is_open()) file.close(ignored);
  }

  // A write that fails (a full disk, a size limit) may have taken the first part of
  // `part` already: count what the file holds, cut back to a whole character.
  void count_accepted_before_failure(std::string_view part) {
    std::error_code ec;
    const std::uint64_t size = file.info(ec).size;
    if (ec || size <= saved_bytes) return;
    const std::size_t accepted =
        static_cast<std::size_t>(std::min<std::uint64_t>(size - saved_bytes, part.size()));
    const std::size_t whole = boundary_at_or_before(part, accepted);
    if (whole < accepted) {
      file.truncate(saved_bytes + whole, ec);
      if (ec) {
        saved_bytes += accepted;
        return;
      }
    }
    saved_bytes += whole;
  }

  void write_file(std::string_view chunk) {
    const std::uint64_t room = file_limit > saved_bytes ? file_limit - saved_bytes : 0;
    const std::size_t n = boundary_at_or_before(
        chunk, static_cast<std::size_t>(std::min<std::uint64_t>(room, chunk.size())));
    if (file.is_open() && n > 0) {
      std::error_code ec;
      file.write_all(chunk.substr(0, n), ec);
      if (ec) {
        count_accepted_before_failure(chunk.substr(0, n));
        set_error(fmt::format("output file write failed: {}", os_error_text(ec.value())));
        return;
      }
      saved_bytes += n;
    }
    if (n < chunk.size() && !capture_error) {
      set_error(fmt::format("output file quota reached ({} bytes)", file_limit));
    }
  }

  void trim_tail() {
    if (tail.size() - tail_start > tail_room()) {
      tail_start = boundary_at_or_after(tail, tail.size() - tail_room());
      if (tail_start > tail_room()) {  // compact once the dead part outweighs the live one
        tail.erase(0, tail_start);
        tail_start = 0;
      }
    }
  }

  void pass_on(std::string_view chunk) {
    if (chunk.empty()) return;
    total_bytes += chunk.size();
    if (full_text) {
      full_text->append(chunk);
      if (total_bytes > memory_limit) {
        // Outgrown: from now on only a head and a tail stay, cut from the whole text
        // (chunks begin on character boundaries, so the cuts land where cutting
        // chunk by chunk would).
        std::string whole = std::move(*full_text);
        full_text.reset();
        head.assign(whole, 0, boundary_at_or_before(whole, head_room()));
        tail = std::move(whole);
        tail_start = 0;
        trim_tail();
      }
    } else {
      std::string_view kept = chunk;
      if (kept.size() > tail_room()) {
        // Only the chunk's end can stay: copy no more than that.
        kept = kept.substr(boundary_at_or_after(kept, kept.size() - tail_room()));
        tail.clear();
        tail_start = 0;
      }
      tail.append(kept);
      trim_tail();
    }
    write_file(chunk);
  }
};

OutputCapture::OutputCapture(std::unique_ptr<State> s) : s_(std::move(s)) {}
OutputCapture::OutputCapture(OutputCapture&&) noexcept = default;

OutputCapture& OutputCapture::operator=(OutputCapture&& other) noexcept {
  if (this != &other) {
    if (s_) release_capture_file(s_->path);
    s_ = std::move(other.s_);
  }
  return *this;
}

OutputCapture::~OutputCapture() {
  if (s_) release_capture_file(s_->path);
}

std::string clean_capture_label(std::string_view label) {
  std::string out;
  for (char c : label) {
    if (out.size() == kMaxLabelChars) break;
    if (c == '-' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) {
      out.push_back(c);
    }
  }
  return out;
}

bool is_capture_file_name(std::string_view name) {
  constexpr std::size_t kHexDigits = 16;
  constexpr std::string_view kExtension = ".log";
  if (!name.ends_with(kExtension) || name.size() < kHexDigits + 1 + kExtension.size()) return false;
  const std::string_view stem = name.substr(0, name.size() - kExtension.size());
  const std::string_view hex = stem.substr(stem.size() - kHexDigits);
  const std::string_view label = stem.substr(0, stem.size() - kHexDigits - 1);
  return stem[label.size()] == '-' &&
         std::all_of(hex.begin(), hex.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }) &&
         clean_capture_label(label) == label;
}

OutputCapture OutputCapture::open_file(const DataHome& home, std::string_view label,
                                       const std::optional<std::string>& encoding,
                                       std::span<const std::string> secrets, std::uint64_t limit,
                                       std::uint64_t file_limit) {
  auto s = std::make_unique<State>(encoding);
  s->path = fmt::format("{}/{}-{:016x}.log", home.outputs_dir(), clean_capture_label(label),
                        random_u64());
  // A fresh name, created empty and owner-only in one step: a temporary file,
  // fsynced and renamed, would cost every exec two disk syncs for two empty files
  // that are written afterwards without any.
  std::error_code ec;
  s->file = os::File::create_new(s->path, ec);
  if (ec) {
    s->capture_error = error_display_text(
        make_error(ErrorCode::kIo, "write {}: {}", s->path, os_error_text(ec.value())));
  }
  register_capture_file(s->path);

  for (const std::string& secret : secrets) {
    if (is_maskable_secret(secret)) s->secrets.push_back(secret);
  }
  std::stable_sort(s->secrets.begin(), s->secrets.end(),
                   [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  if (!s->secrets.empty()) s->holdback = std::max(kMinHoldback, s->secrets.front().size());

  s->memory_limit =
      limit == 0 ? kWholeCaptureMemory : std::clamp(limit, kMinCaptureMemory, kMaxCaptureMemory);
  s->full_text.emplace();
  s->file_limit = file_limit;
  return OutputCapture(std::move(s));
}

void OutputCapture::push(std::string_view chunk) {
  s_->raw_bytes += chunk.size();
  if (!s_->binary && chunk.find('\0') != std::string_view::npos) s_->binary = true;
  s_->decoder.push_to(chunk, s_->pending);
  flush(false);
}

void OutputCapture::flush(bool final) {
  State& s = *s_;
  if (!s.secrets.empty()) mask_secret_bytes_in_place(s.pending, s.secrets);
  std::size_t cut = 0;
  if (final) {
    cut = s.pending.size();
  } else if (s.pending.size() > s.holdback) {
    cut = boundary_at_or_before(s.pending, s.pending.size() - s.holdback);
  }
  if (cut == 0) return;
  s.pass_on(std::string_view(s.pending).substr(0, cut));
  s.pending.erase(0, cut);
}

Truncated OutputCapture::finish() {
  State& s = *s_;
  s.pending += s.decoder.finish();
  flush(true);

  const bool complete = !s.capture_error && s.saved_bytes == s.total_bytes;
  Truncated t;
  if (s.full_text) {
    t.text = std::move(*s.full_text);
  } else {
    const std::string_view tail = s.tail_text();
    const std::uint64_t omitted = s.total_bytes - s.head.size() - tail.size();
    t.text = fmt::format("{}\n... [vorn: {} bytes omitted; {}: {}] ...\n{}", s.head, omitted,
                         complete ? "full output" : "partial output", s.path, tail);
  }
  t.truncated = s.total_bytes > s.memory_limit;
  // What the command wrote, not the clean text (binary output grows by its U+FFFD).
  t.total_bytes = s.raw_bytes;
  (complete ? t.full_output_path : t.partial_output_path) = s.path;
  t.saved_bytes = s.saved_bytes;
  t.dropped_bytes = s.total_bytes > s.saved_bytes ? s.total_bytes - s.saved_bytes : 0;
  t.capture_error = std::move(s.capture_error);

  release_capture_file(s.path);
  s_.reset();  // closes the file
  return t;
}

const std::string& OutputCapture::path_text() const { return s_->path; }

bool OutputCapture::binary() const { return s_->binary; }

std::optional<std::string> OutputCapture::detected_encoding() const {
  return s_->decoder.detected_encoding();
}

bool capture_file_in_use(const std::string& path) {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  return !r.paths.empty() && r.paths.count(std::filesystem::path(path)) != 0;
}

}  // namespace vorn
