// The tables of the session records and of the responder rule.

#include "core/ipc/field_kinds_impl.hpp"
#include "core/ipc/record_tables.hpp"
#include "core/ipc/table_shorthand.hpp"

namespace vorn::wire {
namespace {
using namespace table;

// `enter` is true when absent (the record's default).
constexpr FieldDesc kResponderRuleFields[] = {
    field<&ResponderRule::pattern>("pattern", kText),
    field<&ResponderRule::reply>("reply", kText),
    field<&ResponderRule::enter>("enter", kBool, kDef),
};

constexpr FieldDesc kOpenParamsFields[] = {
    field<&OpenParams::host>("host", kText),
    field<&OpenParams::name>("name", kOptText, kDef),
    field<&OpenParams::cols>("cols", kOptU16, kDef),
    field<&OpenParams::rows>("rows", kOptU16, kDef),
    field<&OpenParams::responders>("responders", kListKind<ResponderRule>, kDef),
    field<&OpenParams::encoding>("encoding", kOptText, kDef),
    field<&OpenParams::term>("term", kOptText, kDef),
    field<&OpenParams::no_autofill>("no_autofill", kBool, kDef),
    field<&OpenParams::busy_patterns>("busy_patterns", kStrList, kDef),
    field<&OpenParams::persist>("persist", kBool, kDef, kIfEmpty),
    field<&OpenParams::agent>("agent", kOptText, kDef, kIfEmpty),
};

constexpr FieldDesc kWaitSpecFields[] = {
    field<&WaitSpec::until>("until", kOptText, kDef, kIfEmpty),
    field<&WaitSpec::gone>("gone", kOptText, kDef, kIfEmpty),
    field<&WaitSpec::stable_ms>("stable_ms", kOptU64, kDef, kIfEmpty),
    field<&WaitSpec::run_end>("run_end", kBool, kDef, kIfEmpty),
};

// `name` and `pending_run` are left out when absent; `last`, `cmd` and `owner`
// are plain texts left out when empty.
constexpr FieldDesc kSessionInfoFields[] = {
    field<&SessionInfo::id>("id", kText),
    field<&SessionInfo::name>("name", kOptText, kDef, kIfEmpty),
    field<&SessionInfo::host>("host", kText),
    field<&SessionInfo::created_at>("created_at", kText),
    field<&SessionInfo::idle_secs>("idle_secs", kU64),
    field<&SessionInfo::state>("state", kEnumKind<SessionState>),
    field<&SessionInfo::cols>("cols", kU16),
    field<&SessionInfo::rows>("rows", kU16),
    field<&SessionInfo::transcript>("transcript", kText),
    field<&SessionInfo::pending_run>("pending_run", kOptText, kDef, kIfEmpty),
    field<&SessionInfo::last>("last", kText, kDef, kIfEmpty),
    field<&SessionInfo::cmd>("cmd", kText, kDef, kIfEmpty),
    field<&SessionInfo::prompt>("prompt", kOptEnumKind<PromptKind>, kDef, kIfEmpty),
    field<&SessionInfo::owner>("owner", kText, kDef, kIfEmpty),
    field<&SessionInfo::persistent>("persistent", kBool, kDef, kIfEmpty),
    field<&SessionInfo::transcript_error>("transcript_error", kOptText, kDef, kIfEmpty),
};

constexpr FieldDesc kScreenSnapshotFields[] = {
    field<&ScreenSnapshot::session>("session", kText),
    field<&ScreenSnapshot::rows>("rows", kU16),
    field<&ScreenSnapshot::cols>("cols", kU16),
    field<&ScreenSnapshot::cursor_row>("cursor_row", kU16),
    field<&ScreenSnapshot::cursor_col>("cursor_col", kU16),
    field<&ScreenSnapshot::alt_screen>("alt_screen", kBool),
    field<&ScreenSnapshot::state>("state", kEnumKind<SessionState>),
    field<&ScreenSnapshot::prompt>("prompt", kOptEnumKind<PromptKind>, kOpt, kIfEmpty),
    field<&ScreenSnapshot::screen>("screen", kText),
};

// Written as the engine writes it: the flags only when set, the optional
// values only when present, events only when there are any.
constexpr FieldDesc kObservationFields[] = {
    field<&Observation::session>("session", kText),
    field<&Observation::output>("output", kText),
    field<&Observation::state>("state", kEnumKind<SessionState>),
    field<&Observation::state_basis>("state_basis", kText, kDef),
    field<&Observation::completion_verified>("completion_verified", kBool, kDef),
    field<&Observation::prompt>("prompt", kOptEnumKind<PromptKind>, kDef, kIfEmpty),
    field<&Observation::current_line>("current_line", kText),
    field<&Observation::exit_code>("exit_code", kOptI64, kDef, kIfEmpty),
    field<&Observation::completed>("completed", kBool, kDef, kIfEmpty),
    field<&Observation::events>("events", kStrList, kDef, kIfEmpty),
    field<&Observation::alt_screen>("alt_screen", kBool, kDef, kIfEmpty),
    field<&Observation::screen>("screen", kOptText, kDef, kIfEmpty),
    field<&Observation::screen_unchanged>("screen_unchanged", kBool, kDef, kIfEmpty),
    field<&Observation::busy>("busy", kBool, kDef, kIfEmpty),
    field<&Observation::timed_out>("timed_out", kBool, kDef, kIfEmpty),
    field<&Observation::unfinished>("unfinished", kBool, kDef, kIfEmpty),
    field<&Observation::hint>("hint", kOptText, kDef, kIfEmpty),
    field<&Observation::truncated_output_path>("truncated_output_path", kOptText, kDef, kIfEmpty),
};

// PersistRec: every key written (null for an absent name or encoding). An array record
// may stop after `rows` or after `encoding`; `name` may be missing from an object.
constexpr FieldDesc kPersistRecFields[] = {
    field<&PersistRec::id>("id", kText),
    field<&PersistRec::name>("name", kOptText, kOpt),
    field<&PersistRec::host>("host", kText),
    field<&PersistRec::tmux>("tmux", kText),
    field<&PersistRec::owner>("owner", kText, kDef),
    field<&PersistRec::created_at>("created_at", kText),
    field<&PersistRec::transcript>("transcript", kText),
    field<&PersistRec::cols>("cols", kU16),
    field<&PersistRec::rows>("rows", kU16),
    field<&PersistRec::encoding>("encoding", kOptText, kDef),
    field<&PersistRec::no_autofill>("no_autofill", kBool, kDef),
};

constexpr RecordDesc kResponderRule{"struct ResponderRule", kResponderRuleFields};
constexpr RecordDesc kOpenParams{"struct OpenParams", kOpenParamsFields};
constexpr RecordDesc kWaitSpec{"struct WaitSpec", kWaitSpecFields};
constexpr RecordDesc kSessionInfo{"struct SessionInfo", kSessionInfoFields};
constexpr RecordDesc kScreenSnapshot{"struct ScreenSnapshot", kScreenSnapshotFields};
constexpr RecordDesc kObservation{"struct Observation", kObservationFields};
constexpr RecordDesc kPersistRec{"struct PersistRec", kPersistRecFields};

}  // namespace

template <>
const RecordDesc& record_desc<ResponderRule>() {
  return kResponderRule;
}
template <>
const RecordDesc& record_desc<OpenParams>() {
  return kOpenParams;
}
template <>
const RecordDesc& record_desc<WaitSpec>() {
  return kWaitSpec;
}
template <>
const RecordDesc& record_desc<SessionInfo>() {
  return kSessionInfo;
}
template <>
const RecordDesc& record_desc<ScreenSnapshot>() {
  return kScreenSnapshot;
}
template <>
const RecordDesc& record_desc<Observation>() {
  return kObservation;
}
template <>
const RecordDesc& record_desc<PersistRec>() {
  return kPersistRec;
}

}  // namespace vorn::wire
