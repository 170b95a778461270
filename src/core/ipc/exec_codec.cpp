// The tables of ExecParams, ExecResult, Truncated and Error.

#include "core/ipc/exec_codec.hpp"

#include "core/ipc/field_kinds_impl.hpp"
#include "core/ipc/table_shorthand.hpp"

namespace vorn {
namespace wire {
namespace {

using namespace table;

constexpr FieldDesc kErrorFields[] = {
    field<&Error::code>("code", kEnumKind<ErrorCode>),
    field<&Error::message>("message", kText),
    field<&Error::hint>("hint", kOptText, kDef, kIfEmpty),
};

// Every key is always written, so that one ExecParams gives one text (the
// fingerprint of exec_start is the SHA-256 of it).
constexpr FieldDesc kExecParamsFields[] = {
    field<&ExecParams::host>("host", kText),
    field<&ExecParams::command>("command", kText),
    field<&ExecParams::timeout_ms>("timeout_ms", kOptU64, kDef),
    field<&ExecParams::sudo>("sudo", kBool, kDef),
    field<&ExecParams::cwd>("cwd", kOptText, kDef),
    field<&ExecParams::env>("env", kEnvPairs, kDef),
    field<&ExecParams::env_secrets>("env_secrets", kEnvPairs, kDef),
    field<&ExecParams::stdin_b64>("stdin_b64", kOptText, kDef),
    field<&ExecParams::max_output>("max_output", kOptUsize, kDef),
    field<&ExecParams::pty>("pty", kBool, kDef),
    field<&ExecParams::encoding>("encoding", kOptText, kDef),
    field<&ExecParams::parallel>("parallel", kOptUsize, kDef),
};

constexpr FieldDesc kTruncatedFields[] = {
    field<&Truncated::text>("text", kText),
    field<&Truncated::truncated>("truncated", kBool),
    field<&Truncated::total_bytes>("total_bytes", kUsize),
    field<&Truncated::full_output_path>("full_output_path", kOptText, kDef, kIfEmpty),
    field<&Truncated::saved_bytes>("saved_bytes", kUsize, kDef),
    field<&Truncated::dropped_bytes>("dropped_bytes", kUsize, kDef),
    field<&Truncated::partial_output_path>("partial_output_path", kOptText, kDef, kIfEmpty),
    field<&Truncated::capture_error>("capture_error", kOptText, kDef, kIfEmpty),
};

// exit_code is written as null when absent and, in the array form, must be
// there even though a missing key reads as none.
constexpr FieldDesc kExecResultFields[] = {
    field<&ExecResult::host>("host", kText),
    field<&ExecResult::exit_code>("exit_code", kOptI64, kOpt),
    field<&ExecResult::signal>("signal", kOptText, kDef, kIfEmpty),
    field<&ExecResult::stdout>("stdout", kRecordKind<Truncated>),
    field<&ExecResult::stderr>("stderr", kRecordKind<Truncated>),
    field<&ExecResult::duration_ms>("duration_ms", kU64),
    field<&ExecResult::timed_out>("timed_out", kBool, kDef),
    field<&ExecResult::killed>("killed", kBool, kDef, kIfEmpty),
    field<&ExecResult::error>("error", kOptError, kDef, kIfEmpty),
    field<&ExecResult::hint>("hint", kOptText, kDef, kIfEmpty),
    field<&ExecResult::host_key>("host_key", kOptText, kDef, kIfEmpty),
    field<&ExecResult::cancelled>("cancelled", kBool, kDef),
    field<&ExecResult::execution_state>("execution_state", kText, kDef),
};

constexpr RecordDesc kError{"struct Error", kErrorFields};
constexpr RecordDesc kExecParams{"struct ExecParams", kExecParamsFields};
constexpr RecordDesc kTruncated{"struct Truncated", kTruncatedFields};
constexpr RecordDesc kExecResult{"struct ExecResult", kExecResultFields};

}  // namespace

template <>
const RecordDesc& record_desc<Error>() {
  return kError;
}
template <>
const RecordDesc& record_desc<ExecParams>() {
  return kExecParams;
}
template <>
const RecordDesc& record_desc<Truncated>() {
  return kTruncated;
}
template <>
const RecordDesc& record_desc<ExecResult>() {
  return kExecResult;
}

}  // namespace wire

json::Result<std::optional<std::vector<ExecResult>>> exec_results_deserialize_stream(
    json::Reader& in) {
  std::optional<std::vector<ExecResult>> out;
  VORN_TRY(wire::kOptListKind<ExecResult>.read_stream(in, &out));
  return out;
}

json::Result<std::optional<Error>> error_deserialize_stream(json::Reader& in) {
  std::optional<Error> out;
  VORN_TRY(wire::kOptError.read_stream(in, &out));
  return out;
}

json::Result<std::optional<Error>> error_from_value(json::Value&& value) {
  std::optional<Error> out;
  VORN_TRY(wire::kOptError.read_value(value, &out));
  return out;
}

}  // namespace vorn
