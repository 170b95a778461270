/*
 * Gives a test process one event log in its own temporary folder and reads back the events added
 * after a mark. Constructing a tail sets up the log and marks its current size. Reading does not
 * move the mark, so the same events come back until the next skip.
 */
#include "env/event_tail.hpp"

#include <filesystem>
#include <memory>

#include "core/event_log.hpp"
#include "core/home.hpp"
#include "core/json/parse.hpp"
#include "core/text_helpers.hpp"
#include "support/temp_dir.hpp"

namespace vorn::test {
namespace {

const std::string& events_path() {
  static const std::unique_ptr<TempDir> dir = [] {
    auto d = std::make_unique<TempDir>();
    init_event_log(DataHome{d->str()}, 1ull << 30, 2, true);
    return d;
  }();
  static const std::string path = DataHome{dir->str()}.events_log_path();
  return path;
}

}  // namespace

EventTail::EventTail() { skip(); }

void EventTail::skip() { mark_ = read_file(events_path()).size(); }

std::vector<json::Value> EventTail::read() const {
  const std::string text = read_file(events_path());
  std::vector<json::Value> out;
  for (std::string_view line : split_lines(std::string_view(text).substr(mark_))) {
    if (line.empty()) continue;
    // A line that does not parse as JSON is left out without an error, so a missing event may be a
    // malformed one.
    auto v = json::parse_value(line);
    if (v.ok()) out.push_back(std::move(v).value());
  }
  return out;
}

std::vector<json::Value> EventTail::named(const std::string& event) const {
  std::vector<json::Value> out;
  for (auto& v : read()) {
    const json::Value* e = v.find("event");
    if (e != nullptr && e->if_string() != nullptr && *e->if_string() == event) out.push_back(v);
  }
  return out;
}

}  // namespace vorn::test
