// Feeds arbitrary bytes to the readers of exec results: one result from JSON
// text, from a JSON value and from buffered content, and the optional list of
// an operation record. A result that reads must write back to text that reads
// as the same result.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/ipc/exec_codec.hpp"
#include "core/json/parse.hpp"
#include "core/json/reader.hpp"
#include "core/json/writer.hpp"

namespace {

void check(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "exec_result_reader_fuzzer: %s\n", what);
  std::abort();
}

void round_trip(const vorn::ExecResult& result) {
  std::string text;
  vorn::serialize_json(result, text);
  vorn::json::Reader in(text);
  auto again = vorn::deserialize_stream<vorn::ExecResult>(in);
  check(again.ok() && *again == result, "a written result reads back the same");
  check(vorn::json::to_compact(vorn::to_value(result)) == text, "both writers agree");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  {
    vorn::json::Reader in(text);
    auto result = vorn::deserialize_stream<vorn::ExecResult>(in);
    if (result) round_trip(*result);
  }
  {
    vorn::json::Reader in(text);
    auto list = vorn::exec_results_deserialize_stream(in);
    if (list && *list) {
      for (const vorn::ExecResult& r : **list) round_trip(r);
    }
  }
  if (auto value = vorn::json::parse_value(text)) {
    auto from_value = vorn::from_value<vorn::ExecResult>(std::move(*value));
    if (from_value) round_trip(*from_value);
  }
  if (auto content = vorn::json::parse_content(text)) {
    auto from_content = vorn::deserialize_content<vorn::ExecResult>(std::move(*content));
    if (from_content) round_trip(*from_content);
  }
  return 0;
}
