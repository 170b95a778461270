#pragma once
// What a request answers when a stopping daemon cuts it off after its grace period:
// that the daemon stopped before it finished, what became of it, and what to do next.
// BUSY, as for every request a stopping daemon does not carry out.

#include <cstddef>
#include <string>
#include <string_view>

#include "core/audit_log.hpp"
#include "core/error.hpp"

namespace vorn {

/// The answer of a request of `method` (its index in kRequestMethodNames) cut off by the
/// daemon's stop; `rec` says who asked for what (its host, target and command).
Error request_cut_off_error(std::size_t method, const AuditRecord& rec);

/// The answer of a `file_write` or `file_edit` (`method`) of `target` on `host` cut off by
/// the stop once its script had gone out: its method's answer, naming the temporary file
/// the script may have left beside the target. No later request removes that file: the
/// stopped daemon alone knew of it.
Error write_cut_off_error(std::string_view method, std::string_view host, std::string_view target,
                          std::string_view temporary);

/// BUSY "the daemon stopped before ...": an answer of a request cut off by the stop. A
/// request that knows better than its method's row what became of it (an exec that was
/// never sent, a write and its temporary file) answers so itself, and that answer stands.
Error daemon_stopped_error(std::string message, std::string hint);
bool is_daemon_stopped_error(const Error& e);

/// An exec cut off by the stop: on `hosts` its command may still be running (`sent`), or
/// it was never sent there (still waiting for its turn, connecting), and may be run again;
/// `others_ran` when the command finished on the request's other hosts.
Error exec_cut_off_error(std::string_view hosts, bool sent, bool others_ran = false);
/// Whether `e` is exec_cut_off_error(..., false).
bool is_exec_cut_off_before_sent(const Error& e);

/// A copy cut off by the stop, whose rerun is run as `again` says (the copy knows when the
/// same request would not finish it: see run_copy).
Error copy_cut_off_error(std::string again);

/// A job start on `host` cut off by the stop before its script went out: it did not start.
Error job_cut_off_before_sent(std::string_view host);

}  // namespace vorn
