// The tables of the remote file results.

#include "core/ipc/field_kinds_impl.hpp"
#include "core/ipc/record_tables.hpp"
#include "core/ipc/table_shorthand.hpp"

namespace vorn::wire {
namespace {
using namespace table;

constexpr FieldDesc kFileContentFields[] = {
    field<&FileContent::path>("path", kText),
    field<&FileContent::total_lines>("total_lines", kU64),
    field<&FileContent::start_line>("start_line", kU64),
    field<&FileContent::end_line>("end_line", kU64),
    field<&FileContent::bytes>("bytes", kU64),
    field<&FileContent::content>("content", kText),
    field<&FileContent::sha256>("sha256", kOptText, kDef, kIfEmpty),
    field<&FileContent::eol>("eol", kOptText, kDef, kIfEmpty),
    field<&FileContent::no_final_newline>("no_final_newline", kBool, kDef, kIfEmpty),
    field<&FileContent::encoding>("encoding", kOptText, kDef, kIfEmpty),
    field<&FileContent::hint>("hint", kOptText, kDef, kIfEmpty),
};

constexpr FieldDesc kWriteResultFields[] = {
    field<&WriteResult::path>("path", kText),
    field<&WriteResult::bytes>("bytes", kU64),
    field<&WriteResult::sha256>("sha256", kText),
    field<&WriteResult::backup>("backup", kOptText, kDef, kIfEmpty),
    field<&WriteResult::note>("note", kOptText, kDef, kIfEmpty),
};

// An empty sha256 means no digest and is left out.
constexpr FieldDesc kEditResultFields[] = {
    field<&EditResult::path>("path", kText),
    field<&EditResult::replacements>("replacements", kU64),
    field<&EditResult::backup>("backup", kOptText, kDef, kIfEmpty),
    field<&EditResult::snippet>("snippet", kText),
    field<&EditResult::sha256>("sha256", kText, kDef, kIfEmpty),
    field<&EditResult::note>("note", kOptText, kDef, kIfEmpty),
    field<&EditResult::eol>("eol", kOptText, kDef, kIfEmpty),
};

constexpr FieldDesc kEntryFields[] = {
    field<&Entry::name>("name", kText),
    field<&Entry::type>("type", kText),
    field<&Entry::size>("size", kU64),
    field<&Entry::mode>("mode", kText),
    field<&Entry::mtime>("mtime", kOptText, kDef, kIfEmpty),
    field<&Entry::owner>("owner", kOptText, kDef, kIfEmpty),
};

constexpr RecordDesc kFileContent{"struct FileContent", kFileContentFields};
constexpr RecordDesc kWriteResult{"struct WriteResult", kWriteResultFields};
constexpr RecordDesc kEditResult{"struct EditResult", kEditResultFields};
constexpr RecordDesc kEntry{"struct Entry", kEntryFields};

}  // namespace

template <>
const RecordDesc& record_desc<FileContent>() {
  return kFileContent;
}
template <>
const RecordDesc& record_desc<WriteResult>() {
  return kWriteResult;
}
template <>
const RecordDesc& record_desc<EditResult>() {
  return kEditResult;
}
template <>
const RecordDesc& record_desc<Entry>() {
  return kEntry;
}

}  // namespace vorn::wire
