// Reads arbitrary bytes as one JSON text every way the layer can, and checks
// that the ways agree: the value tree, the buffered value, checking, skipping, and
// writing a value back (compact and indented) and reading it again.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/json/content.hpp"
#include "core/json/parse.hpp"
#include "core/json/pretty_writer.hpp"
#include "core/json/reader.hpp"
#include "core/json/stream_read.hpp"
#include "core/json/writer.hpp"

namespace {

void check(bool ok, const char* what, std::string_view detail = {}) {
  if (ok) return;
  std::fprintf(stderr, "json_reader_fuzzer: %s: %.*s\n", what, static_cast<int>(detail.size()),
               detail.data());
  std::abort();
}

// Errors the value readers raise where skipping, which checks the grammar
// only, may pass: depth, the range of numbers, escapes that make no character.
bool beyond_syntax(const vorn::json::Error& e) {
  return e.message() == "recursion limit exceeded" || e.message() == "number out of range" ||
         e.message() == "lone leading surrogate in hex escape" ||
         e.message() == "invalid unicode code point";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vorn::json;
  std::string_view text(reinterpret_cast<const char*>(data), size);

  Result<Value> value = parse_value(text);
  Result<Content> content = parse_content(text);
  Reader skipper(text);
  Result<void> skipped = skipper.skip_value();
  if (skipped.ok()) skipped = skipper.expect_end();
  Reader checker(text);
  Result<void> checked = checker.check_value();
  if (checked.ok()) checked = checker.expect_end();

  check(value.ok() == content.ok(), "value and buffered value disagree");
  check(value.ok() == checked.ok(), "a check and the value reader disagree");
  if (!value.ok()) {
    check(value.error() == content.error(), "different errors", value.error().text());
    check(checked.error() == value.error(), "a check reports another error",
          checked.error().text());
    check(value.error().position().has_value(), "error without position");
    if (!beyond_syntax(value.error())) {
      check(!skipped.ok(), "skip accepted what the reader refused", value.error().text());
      check(skipped.error() == value.error(), "skip reports another error", skipped.error().text());
    }
  } else {
    check(skipped.ok(), "skip refused what the reader accepted",
          skipped.ok() ? "" : skipped.error().text());
    check(content->to_value() == *value, "buffered value converts to another value");

    std::string compact = to_compact(*value);
    Result<Value> again = parse_value(compact);
    check(again.ok(), "compact text does not read back", compact);
    check(*again == *value, "compact text reads back to another value", compact);
    check(to_compact(*again) == compact, "compact text is not stable", compact);

    std::string pretty = to_pretty(*value);
    Result<Value> from_pretty = parse_value(pretty);
    check(from_pretty.ok() && *from_pretty == *value, "indented text reads back differently",
          pretty);
  }

  // Describing whatever stands first must not trip over anything.
  Reader describer(text);
  (void)describer.peek_invalid_type("u64").text();
  Reader typed(text);
  (void)read_uint(typed, 65535, "u16");
  return 0;
}
