// Feeds arbitrary bytes to the daemon's request reader as the `request` of an
// envelope line (so the envelope's object takes its step of the nesting
// budget) and to the reader of a request held as a JSON value. Whatever reads
// must write back to text that reads as the same request.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/ipc/request_codec.hpp"
#include "core/json/parse.hpp"
#include "core/json/reader.hpp"

namespace {

void check(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "request_reader_fuzzer: %s\n", what);
  std::abort();
}

void round_trip(const vorn::Request& request) {
  std::string text;
  vorn::serialize_json(request, text);
  vorn::json::Reader in(text);
  auto again = vorn::request_deserialize_stream(in);
  check(again.ok() && *again == request, "a written request reads back the same");
  auto value = vorn::json::parse_value(text);
  check(value.ok(), "a written request is one JSON value");
  auto from_value = vorn::request_from_value(std::move(*value));
  check(from_value.ok() && *from_value == request, "a written request reads back as a value");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const std::string line = R"({"request":)" + std::string(bytes) + "}";
  vorn::json::Reader in(line);
  in.skip_whitespace();
  check(in.enter().ok(), "the envelope opens");
  check(in.map_has_next_key(true).ok() && in.read_string().ok() && in.expect_colon().ok(),
        "the envelope's key reads");
  auto request = vorn::request_deserialize_stream(in);
  if (request) round_trip(*request);

  if (auto value = vorn::json::parse_value(bytes)) {
    if (auto decoded = vorn::request_from_value(std::move(*value))) round_trip(*decoded);
  }
  return 0;
}
