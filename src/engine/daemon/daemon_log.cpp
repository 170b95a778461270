#include "engine/daemon/daemon_log.hpp"

#include <chrono>
#include <string>
#include <system_error>

#include <fmt/format.h>

#include "core/event_log.hpp"
#include "core/home.hpp"
#include "core/json/value.hpp"
#include "core/time.hpp"
#include "os/current_process.hpp"
#include "os/file.hpp"

namespace vorn {

void daemon_log(const DataHome& home, std::string_view message) {
  const std::string path = home.daemon_log_path();
  std::error_code ec;
  const os::FileInfo info = os::stat_for_writing(path, ec);  // the file the rename would move
  const bool only_existing = in_last_words();
  if (!ec && !only_existing && info.size > kDaemonLogRotateBytes) {
    // Two callers may both see the old size; the second rename then fails or moves
    // a fresh one-line log, and either way one older generation remains.
    os::rename_path(path, path + ".1", ec);
  }
  ec.clear();
  // The daemon wrote its log when it started: one missing as it ends was deleted.
  os::File file = only_existing ? os::File::open_existing_append_readable(path, ec)
                                : os::File::open_append(path, ec);
  if (!ec) {
    // One write per line keeps the lines of simultaneous callers apart.
    file.write_all(fmt::format("{} [{}] {}\n", local_rfc3339(std::chrono::system_clock::now()),
                               os::current_pid(), message),
                   ec);
  }
  json::Object fields;
  fields.insert("message", std::string(message));
  append_event("daemon", json::Value(std::move(fields)));
}

}  // namespace vorn
