/*
 * Builds the BUSY errors for requests cut off by the daemon's stop. A table holds a message and a
 * hint per method; request_cut_off_error looks the method up and fills in host and target from the
 * audit record, with a general answer when there is no row. The other builders serve callers that
 * know more, such as whether a command was sent or which temporary file a write used. The messages
 * share one opening, by which the predicates later recognise these errors, so wording here is also
 * logic.
 */
#include "engine/request_cut_off.hpp"

#include <array>
#include <cassert>
#include <string_view>

#include <fmt/format.h>

#include "core/ipc/request.hpp"
#include "engine/copy/transfer.hpp"

namespace vorn {
namespace {

// {host} and {target} stand for the request's host and target (a path, a job id). The
// daemon that could tell goes with the answer, so each says what may have happened on
// the host and how to find out.
struct CutOff {
  // Compared with the names in kRequestMethodNames, so it must be spelled exactly as there.
  std::string_view method;
  std::string_view message;
  std::string_view hint;
};

constexpr std::string_view kAgain = "run it again";
// Used both as a table row, which goes through fmt, and as it stands in copy_cut_off_error, so a
// placeholder added here would show up unfilled in the latter.
constexpr std::string_view kCopyCutOff =
    "the daemon stopped before the copy finished; a large file's part file is kept";
constexpr std::string_view kExecRunning =
    "the daemon stopped before the command finished; it may still be running on {host}";
constexpr std::string_view kExecRunningHint =
    "check on {host} whether it still runs, and what it did, before running it again";
// is_exec_cut_off_before_sent matches the part before the semicolon. Keep {host} after it, and let
// no other message open with the same words.
constexpr std::string_view kExecNotSent =
    "the daemon stopped before the command was sent; it did not run on {host}";

// Messages and hints are fmt format strings: {host} and {target} are the only names supplied, and
// a literal brace has to be doubled. Each message must open with kStoppedPrefix, or
// is_daemon_stopped_error will not recognise the answer.
constexpr std::array kCutOffs{
    CutOff{"exec", kExecRunning, kExecRunningHint},
    CutOff{"copy", kCopyCutOff, kCopyAgainHint},
    CutOff{"file_read",
           "the daemon stopped before the file was read; nothing was changed on {host}", kAgain},
    CutOff{"file_ls",
           "the daemon stopped before the folder was listed; nothing was changed on {host}",
           kAgain},
    CutOff{"file_stat",
           "the daemon stopped before the path was looked up; nothing was changed on {host}",
           kAgain},
    CutOff{"file_write",
           "the daemon stopped before the write was confirmed; {target} on {host} is either as "
           "before or wholly written",
           "read it back before writing it again"},
    CutOff{"file_edit",
           "the daemon stopped before the edit was confirmed; {target} on {host} is either as "
           "before or wholly edited",
           "read it back before editing it again"},
    CutOff{"job_start",
           "the daemon stopped before the job's start was confirmed; it may have started on {host}",
           "check on {host} whether it runs before starting it again"},
    CutOff{"job_status",
           "the daemon stopped before job {target}'s state was read; the job is not affected",
           kAgain},
    CutOff{"job_logs",
           "the daemon stopped before job {target}'s log was read; the job is not affected",
           kAgain},
    CutOff{"job_wait", "the daemon stopped while waiting for job {target}; the job is not affected",
           "`vorn job status {target}` shows whether it still runs"},
    CutOff{"job_kill",
           "the daemon stopped before the kill of job {target} was confirmed; it may have been "
           "signalled",
           "`vorn job status {target}` shows whether it still runs"},
    CutOff{"job_rm",
           "the daemon stopped before job {target} was removed; it may have been killed or partly "
           "removed",
           "`vorn job list --all` shows whether it is still there"},
    CutOff{"job_list", "the daemon stopped before the jobs' states were read; nothing was changed",
           kAgain},
    CutOff{"job_prune",
           "the daemon stopped before the prune finished; some of the jobs may be removed", kAgain},
    CutOff{"session_open", "the daemon stopped before the session on {host} opened", kAgain},
    CutOff{"host_test", "the daemon stopped before the test of {host} finished", kAgain},
    CutOff{"status",
           "the daemon stopped before the status probe finished; nothing was changed on {host}",
           kAgain},
    CutOff{"perf",
           "the daemon stopped before the perf sampling finished; nothing was changed on {host}",
           kAgain},
    CutOff{"diag",
           "the daemon stopped before the diagnosis finished; nothing was changed on {host}",
           kAgain},
    CutOff{"logs", "the daemon stopped before the logs were read; nothing was changed on {host}",
           kAgain},
};

// The trailing space makes the match end on a whole word.
constexpr std::string_view kStoppedPrefix = "the daemon stopped ";

const CutOff* cut_off_of(std::string_view method) {
  for (const CutOff& c : kCutOffs) {
    if (c.method == method) return &c;
  }
  // Null means the method has no row, and the caller has to deal with that.
  return nullptr;
}

Error cut_off_answer(const CutOff& c, std::string_view host, std::string_view target) {
  // The texts are picked at run time, so fmt::runtime is needed and a wrong placeholder throws
  // when formatted instead of failing to compile. Both arguments go to both texts because fmt
  // ignores named arguments a text does not use. For job_kill with target 7 the message begins
  // "the daemon stopped before the kill of job 7 was confirmed".
  return Error(
      ErrorCode::kBusy,
      fmt::format(fmt::runtime(c.message), fmt::arg("host", host), fmt::arg("target", target)),
      fmt::format(fmt::runtime(c.hint), fmt::arg("host", host), fmt::arg("target", target)));
}

}  // namespace

// The code is set here but the prefix is not: a message that does not begin with kStoppedPrefix
// gives an error the predicate below denies.
Error daemon_stopped_error(std::string message, std::string hint) {
  return Error(ErrorCode::kBusy, std::move(message), std::move(hint));
}

bool is_daemon_stopped_error(const Error& e) {
  // Both tests are needed, since BUSY alone does not say that the daemon's stop was the cause.
  return e.code == ErrorCode::kBusy && e.message.starts_with(kStoppedPrefix);
}

Error exec_cut_off_error(std::string_view hosts, bool sent, bool others_ran) {
  const auto arg = fmt::arg("host", hosts);
  // A sent command may have taken effect, so the hint asks for a check first; an unsent one can
  // simply be repeated.
  if (sent) {
    return daemon_stopped_error(fmt::format(fmt::runtime(kExecRunning), arg),
                                fmt::format(fmt::runtime(kExecRunningHint), arg));
  }
  return daemon_stopped_error(
      fmt::format(fmt::runtime(kExecNotSent), arg),
      others_ran ? fmt::format("run it again on {}", hosts) : std::string(kAgain));
}

Error copy_cut_off_error(std::string again) {
  return daemon_stopped_error(std::string(kCopyCutOff), std::move(again));
}

bool is_exec_cut_off_before_sent(const Error& e) {
  // Compares up to the semicolon, "the daemon stopped before the command was sent", which is the
  // same whatever hosts were filled in after it.
  return is_daemon_stopped_error(e) &&
         e.message.starts_with(kExecNotSent.substr(0, kExecNotSent.find(';')));
}

Error job_cut_off_before_sent(std::string_view host) {
  return daemon_stopped_error(
      fmt::format("the daemon stopped before the job's start was sent; it did not start on {}",
                  host),
      std::string(kAgain));
}

// The method indexes kRequestMethodNames unchecked, so it must be a valid index. A record without
// a host reads "the host" in the message, and one without a target leaves that place empty. An
// exec gets the "may still be running" answer here, as nothing in the record is consulted about
// whether it was sent.
Error request_cut_off_error(std::size_t method, const AuditRecord& rec) {
  if (const CutOff* c = cut_off_of(kRequestMethodNames[method])) {
    return cut_off_answer(*c, rec.host.value_or("the host"), rec.target.value_or(""));
  }
  return Error(ErrorCode::kBusy, "the daemon stopped before the request finished",
               "check what it did before sending it again");
}

Error write_cut_off_error(std::string_view method, std::string_view host, std::string_view target,
                          std::string_view temporary) {
  const CutOff* c = cut_off_of(method);
  // Callers must pass a method that has a row, such as file_write or file_edit, as the pointer is
  // dereferenced next.
  assert(c != nullptr);
  Error e = cut_off_answer(*c, host, target);
  // Both additions continue the row's sentence, so those rows must not end in a full stop. The
  // hint can be dereferenced because cut_off_answer sets one each time.
  e.message += fmt::format("; its temporary file {} may be left there", temporary);
  *e.hint += ", and remove the temporary file if it is still there (no later request removes it)";
  return e;
}

}  // namespace vorn
