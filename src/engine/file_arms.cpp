// file_read, file_write, file_edit, file_ls and file_stat: content decoding, stored
// secrets in content, the sudo decision and the host's encoding around the remote
// file operations.

#include <fmt/format.h>

#include "core/async/cancel.hpp"
#include "core/base64.hpp"
#include "core/ipc/record_codec.hpp"
#include "core/request_helpers.hpp"
#include "core/utf8.hpp"
#include "engine/dispatch_arms.hpp"
#include "engine/engine.hpp"
#include "engine/files/files.hpp"
#include "engine/hosts/host_test.hpp"
#include "engine/remote/engine_secrets.hpp"
#include "engine/request_cut_off.hpp"
#include "engine/ssh/local_context.hpp"

namespace vorn {
namespace {

// Each coroutine here serves one file request: it prepares the parameters, connects to the host,
// hands the connection to the matching remote operation and returns its result as a value or its
// error. Read, write and edit connect with a sudo decision, whose plan becomes the SudoContext of
// the operation; listing and stat connect without one. Write and edit expand placeholders for
// stored secrets before they connect, so a failed expansion ends the request early. Both also
// share a WriteTrace with the operation and read it after a failure, to tell whether a temporary
// file may be left on the host.
SudoContext sudo_context(const SudoPlan& plan) { return SudoContext{plan.applies, plan.password}; }

// A write or edit of `path` that failed, as the stopping daemon's cancel left it. Once
// its script had gone out, the host may hold its temporary file, which the method's
// cut-off answer does not know of: this answer names it. Any other failure stands.
Error cut_off_write(const Engine& engine, std::string_view method, const std::string& host,
                    const std::string& path, const WriteTrace& trace, Error e) {
  // The cancel alone is not enough: cutting_off() ties it to the stopping daemon, so a request
  // cancelled while the engine runs on keeps its own error.
  if (!engine.cutting_off() || !is_cancelled_error(e) || !trace.left_temporary()) return e;
  return write_cut_off_error(method, host, path, trace.temporary);
}

// Fills in just the backup limits, which come from the config. The callers add the choices of the
// request, and a field they leave alone keeps its WriteOptions default.
WriteOptions write_options(const Engine& engine) {
  WriteOptions o;
  o.backup_keep = engine.ctx()->config.backup_keep;
  o.backup_retention_days = engine.ctx()->config.backup_retention_days;
  return o;
}

}  // namespace

ArmResult arm_file_read(std::shared_ptr<Engine> engine, req::FileRead params) {
  auto connecting =
      connect_host_with_sudo(*engine->ctx(), *engine->pool(), params.host, params.sudo);
  auto connected = co_await std::move(connecting);
  if (!connected.ok()) co_return std::move(connected).error();
  // The encoding of the request wins over the one stored for the host. With neither, the read
  // starts without a label and may report an encoding it detected.
  std::optional<std::string> encoding =
      params.encoding ? params.encoding : connected->host.encoding;
  auto reading = read_remote_file(connected->conn, params.path, params.offset, params.limit,
                                  std::move(encoding), sudo_context(connected->plan));
  VORN_CO_ASSIGN(auto read, co_await std::move(reading));
  co_return to_value(read);
}

ArmResult arm_file_write(std::shared_ptr<Engine> engine, req::FileWrite params) {
  // Decoding comes first, so malformed base64 is a usage error before a secret is looked up or a
  // connection made.
  auto decoded = base64_decode_strict(params.content_b64);
  if (!decoded.ok()) {
    co_return Error::usage(fmt::format("bad base64 content: {}", decoded.error().message));
  }
  std::string content = std::move(decoded).value();
  if (params.secrets) {
    // Only the expansion of placeholders needs text. Without --secrets the decoded bytes are
    // passed on as they are, binary content included.
    if (!is_valid_utf8(content)) co_return Error::usage("--secrets needs UTF-8 content");
    std::vector<std::string> used;
    auto expanding =
        expand_secret_placeholders(*engine->ctx(), params.host, std::move(content), used);
    VORN_CO_ASSIGN(content, co_await std::move(expanding));
  }
  auto connecting =
      connect_host_with_sudo(*engine->ctx(), *engine->pool(), params.host, params.sudo);
  auto connected = co_await std::move(connecting);
  if (!connected.ok()) co_return std::move(connected).error();
  WriteOptions o = write_options(*engine);
  o.mode = params.mode;
  o.backup = params.backup;
  o.mkdirs = params.mkdirs;
  // Passed on as the caller gave it, whereas an edit sets this itself from the bytes it read.
  o.expect_sha256 = params.expect_sha256;
  // Owned jointly with the write, which receives a copy of the pointer. This coroutine needs its
  // own, because a failed write returns just an error and the name of the temporary file is in the
  // trace.
  auto trace = std::make_shared<WriteTrace>();
  auto writing = write_remote_file(params.path, std::move(content), connected->conn, std::move(o),
                                   sudo_context(connected->plan), trace);
  auto written = co_await std::move(writing);
  if (!written.ok()) {
    co_return cut_off_write(*engine, "file_write", params.host, params.path, *trace,
                            std::move(written).error());
  }
  co_return to_value(*written);
}

ArmResult arm_file_edit(std::shared_ptr<Engine> engine, req::FileEdit params) {
  // Both expansions get this same list, and it is what the error and the snippet are redacted with
  // at the end. It stays empty without --secrets.
  std::vector<std::string> used;
  if (params.secrets) {
    auto expanding_old = expand_secret_placeholders(*engine->ctx(), params.host, params.old, used);
    auto old_text = co_await std::move(expanding_old);
    if (!old_text.ok()) co_return std::move(old_text).error();
    auto expanding_new = expand_secret_placeholders(*engine->ctx(), params.host, params.new_, used);
    auto new_text = co_await std::move(expanding_new);
    if (!new_text.ok()) co_return std::move(new_text).error();
    params.old = std::move(old_text).value();
    params.new_ = std::move(new_text).value();
  }
  auto connecting =
      connect_host_with_sudo(*engine->ctx(), *engine->pool(), params.host, params.sudo);
  auto connected = co_await std::move(connecting);
  if (!connected.ok()) co_return std::move(connected).error();
  WriteOptions o = write_options(*engine);
  // Backup is the one choice taken from the request here; edit_remote_file overrides mode,
  // expect_sha256 and mkdirs itself.
  o.backup = params.backup;
  EditRequest request{connected->host.encoding, params.path, std::move(params.old),
                      std::move(params.new_), params.replace_all};
  auto trace = std::make_shared<WriteTrace>();
  auto editing = edit_remote_file(connected->conn, std::move(request), std::move(o),
                                  sudo_context(connected->plan), trace);
  auto edited = co_await std::move(editing);
  if (!edited.ok()) {
    Error e = cut_off_write(*engine, "file_edit", params.host, params.path, *trace,
                            std::move(edited).error());
    // Redaction comes last so that it covers whichever error cut_off_write settled on.
    co_return redact_secret_values(std::move(e), used);
  }
  // The snippet quotes lines of the file after the edit, so a secret expanded into the new text
  // would otherwise show up in the answer.
  edited->snippet = redact_listed_values(used, edited->snippet);
  co_return to_value(*edited);
}

ArmResult arm_file_ls(std::shared_ptr<Engine> engine, req::FileLs params) {
  // Listing goes over SFTP and takes no SudoContext, so the plain connect is enough; the same
  // holds for stat.
  auto connecting = connect_host(*engine->ctx(), *engine->pool(), params.host);
  VORN_CO_ASSIGN(auto connected, co_await std::move(connecting));
  auto listing = list_remote_dir(connected.conn, params.path);
  VORN_CO_ASSIGN(auto list, co_await std::move(listing));
  co_return list_to_value<Entry>(list);
}

ArmResult arm_file_stat(std::shared_ptr<Engine> engine, req::FileStat params) {
  auto connecting = connect_host(*engine->ctx(), *engine->pool(), params.host);
  VORN_CO_ASSIGN(auto connected, co_await std::move(connecting));
  auto asking = stat_remote_path(connected.conn, params.path);
  VORN_CO_ASSIGN(auto entry, co_await std::move(asking));
  co_return to_value(entry);
}

}  // namespace vorn
