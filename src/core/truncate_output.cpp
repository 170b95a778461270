/*
 * Shortens long output to its beginning and end, and names the files that keep the whole of it.
 * truncate_output masks first, and the length test, the saved file and the cuts all work on the
 * masked copy. save_spill builds the path from local time, label and a random id through
 * spill_file_name. is_spill_file_name reads the same layout back, so a change to the name's shape
 * must be made in both.
 */
#include "core/truncate_output.hpp"

#include <chrono>

#include <fmt/format.h>

#include "core/home.hpp"
#include "core/private_file.hpp"
#include "core/random_id.hpp"
#include "core/text_helpers.hpp"
#include "core/utf8.hpp"
#include "os/local_time.hpp"

namespace vorn {
namespace {

constexpr std::size_t kLabelChars = 40;
constexpr std::size_t kSpillIdChars = 4;

bool is_label_char(char32_t c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
}

// Zero-padded to fifteen characters, the width is_spill_file_name counts on. A time that cannot be
// converted gives a default LocalTime instead of a failure.
std::string local_time_for_name() {
  const os::LocalTime t =
      os::to_local_time(std::chrono::system_clock::now()).value_or(os::LocalTime{});
  return fmt::format("{:04}{:02}{:02}-{:02}{:02}{:02}", t.year, t.month, t.day, t.hour, t.minute,
                     t.second);
}

// Writes the whole text to a new file in `outputs`; none when that fails.
std::optional<std::string> save_spill(const DataHome& home, std::string_view label,
                                      std::string_view text) {
  const std::string path = home.outputs_dir() + "/" +
                           spill_file_name(local_time_for_name(), label, random_id(kSpillIdChars));
  if (!write_private_file(path, text).ok()) return std::nullopt;
  return path;
}

}  // namespace

std::string spill_file_name(std::string_view local_time, std::string_view label,
                            std::string_view id) {
  std::string safe;
  std::size_t pos = 0;
  // Counts characters, not bytes, and writes one ASCII byte for each, so the result is at most 40
  // bytes: "ls é" becomes "ls__".
  for (std::size_t n = 0; n < kLabelChars && pos < label.size(); ++n) {
    const char32_t c = utf8_next(label, pos);
    safe.push_back(is_label_char(c) ? static_cast<char>(c) : '_');
  }
  return fmt::format("{}-{}-{}.txt", local_time, safe, id);
}

namespace {

bool all_of(std::string_view text, bool (*is)(char)) {
  for (char c : text) {
    if (!is(c)) return false;
  }
  return true;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_id_char(char c) { return kIdAlphabet.find(c) != std::string_view::npos; }
bool is_safe_label_char(char c) { return c == '_' || is_label_char(static_cast<unsigned char>(c)); }

// "{digits}-{digits}": the pid and sequence of a temporary name.
bool is_temp_suffix(std::string_view text) {
  // all_of is true for an empty text, so the dash tests are what refuse "12-" and "-3"; "1-2-3"
  // fails on its second dash.
  const std::size_t dash = text.find('-');
  return dash != std::string_view::npos && dash > 0 && dash + 1 < text.size() &&
         all_of(text.substr(0, dash), is_digit) && all_of(text.substr(dash + 1), is_digit);
}

}  // namespace

bool is_spill_file_name(std::string_view name) {
  std::string_view stem;
  if (name.ends_with(".txt")) {
    stem = name.substr(0, name.size() - 4);
  } else if (const std::size_t tmp = name.rfind(".tmp");
             tmp != std::string_view::npos && is_temp_suffix(name.substr(tmp + 4))) {
    stem = name.substr(0, tmp);
  } else {
    return false;
  }
  // "YYYYMMDD-HHMMSS-" + label + "-" + id
  constexpr std::size_t kTimeChars = 16;
  // An empty label still leaves both dashes, so the shortest stem has 16 + 1 + 4 = 21 characters.
  // This test also keeps the subtractions below from wrapping around.
  if (stem.size() < kTimeChars + 1 + kSpillIdChars) return false;
  const std::string_view time = stem.substr(0, kTimeChars);
  const std::string_view id = stem.substr(stem.size() - kSpillIdChars);
  // The label may itself hold dashes, so it is found by counting from both ends and not by
  // splitting.
  const std::string_view label =
      stem.substr(kTimeChars, stem.size() - kTimeChars - kSpillIdChars - 1);
  return all_of(time.substr(0, 8), is_digit) && time[8] == '-' &&
         all_of(time.substr(9, 6), is_digit) && time[15] == '-' &&
         stem[stem.size() - kSpillIdChars - 1] == '-' && all_of(id, is_id_char) &&
         label.size() <= kLabelChars && all_of(label, is_safe_label_char);
}

Truncated truncate_output(std::string_view text, std::uint64_t limit, const DataHome* home,
                          std::string_view label, std::span<const std::string> secrets) {
  Truncated out;
  std::string masked = mask_secret_values(text, secrets);
  const std::size_t len = masked.size();
  out.total_bytes = len;
  if (limit == 0 || len <= limit) {
    out.text = std::move(masked);
    return out;
  }
  // The whole output is on disk before the shortened text is returned.
  if (home != nullptr) out.full_output_path = save_spill(*home, label, masked);

  // With limit 1000 and 5000 bytes, head is 400 and tail_start is 5000 - 1000 + 400 = 4400, so 600
  // bytes stay at the end and 4000 are omitted. To reach a character boundary both cuts only widen
  // the gap, so the kept text stays within the limit; the marker comes on top of it.
  std::size_t head = static_cast<std::size_t>(2 * limit / 5);
  while (!utf8_is_boundary(masked, head)) --head;
  std::size_t tail_start = len - static_cast<std::size_t>(limit) + head;
  while (!utf8_is_boundary(masked, tail_start)) ++tail_start;
  const std::size_t omitted = tail_start - head;

  std::string marker =
      out.full_output_path
          ? fmt::format("\n\n... [vorn: {} bytes omitted; full output saved to {}] ...\n\n",
                        omitted, *out.full_output_path)
          : fmt::format("\n\n... [vorn: {} bytes omitted] ...\n\n", omitted);
  out.text.reserve(head + marker.size() + (len - tail_start));
  out.text.append(masked, 0, head);
  out.text += marker;
  out.text.append(masked, tail_start);
  out.truncated = true;
  return out;
}

}  // namespace vorn
