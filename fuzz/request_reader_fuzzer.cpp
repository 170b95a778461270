// Feeds arbitrary bytes to the daemon's request reader, two ways.
//
// Whole: the bytes are the `request` of an envelope line (so the envelope's
// object takes its step of the nesting budget) and, parsed, a request held as
// a JSON value. Whatever reads must write back to text that reads as the same
// request.
//
// Method and params: the first byte picks one of the 45 methods and the rest
// are its params, read after the method on the line, before it, and as
// buffered content. The two places on the line must agree but where their
// wording differs on purpose (an over-long array; syntax, range, escapes and
// depth of what the line reader only skips), and params before the method
// must read exactly as buffered content.
//
// The same params parsed as a JSON value (the MCP server's road, where a
// repeated key keeps one entry) read as that value's own text does as
// buffered content, but for the wording of an over-long array.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/ipc/request_codec.hpp"
#include "core/json/parse.hpp"
#include "core/json/reader.hpp"
#include "core/json/writer.hpp"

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

void read_whole(std::string_view bytes) {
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
}

vorn::json::Result<vorn::Request> read_line(const std::string& line) {
  vorn::json::Reader in(line);
  return vorn::request_deserialize_stream(in);
}

bool is_one_of(const std::string& m, std::initializer_list<std::string_view> texts) {
  for (std::string_view t : texts) {
    if (m == t) return true;
  }
  return false;
}

bool over_long_in_sequence(const std::string& m) {
  return m.starts_with("invalid length ") &&
         (m.ends_with(" elements in sequence") || m.ends_with(" element in sequence"));
}

bool over_long_in_value(const std::string& m) {
  return m.starts_with("invalid length ") && m.ends_with(", expected fewer elements in array");
}

// "invalid length N, expected ..." names the same N in both wordings.
std::string_view length_count(const std::string& m) {
  const std::string_view rest = std::string_view(m).substr(15);
  return rest.substr(0, rest.find(','));
}

void read_as_value(std::size_t method, std::string_view params) {
  auto value = vorn::json::parse_value(params);
  if (!value) return;
  const std::string text = vorn::json::to_compact(*value);
  auto content = vorn::json::parse_content(text);
  check(content.ok(), "a written value reads back as content");
  auto from_content = vorn::request_deserialize_params_content(method, std::move(*content));
  auto from_value = vorn::request_deserialize_params_value(method, std::move(*value));
  if (from_value) {
    round_trip(*from_value);
    check(from_content && *from_content == *from_value, "a value reads as its text does");
    return;
  }
  check(!from_content, "a value fails where its text fails");
  const std::string& v = from_value.error().message();
  const std::string& c = from_content.error().message();
  check(v == c || (over_long_in_value(v) && over_long_in_sequence(c) &&
                   length_count(v) == length_count(c)),
        "a value fails as its text does");
}

void read_method_and_params(std::size_t method, std::string_view params) {
  read_as_value(method, params);

  // Only a text that is one value, by grammar, stands in both places alike.
  vorn::json::Reader grammar(params);
  if (!grammar.skip_value().ok() || !grammar.expect_end().ok()) return;

  const std::string name(vorn::kRequestMethodNames[method]);
  const std::string text(params);
  auto stream = read_line(R"({"method":")" + name + R"(","params":)" + text + "}");
  auto buffered = read_line(R"({"params":)" + text + R"(,"method":")" + name + R"("})");
  if (buffered) round_trip(*buffered);
  if (stream) round_trip(*stream);

  auto content = vorn::json::parse_content(params);
  if (!content) {
    // Beyond the grammar: a number out of range, a lone surrogate escape or
    // too deep a value. Params before the method are checked for it whole;
    // after the method only what is read is.
    check(!buffered && (buffered.error().message() == content.error().message() ||
                        buffered.error().message() == "recursion limit exceeded"),
          "params before the method are checked as content is parsed");
    return;
  }
  auto decoded = vorn::request_deserialize_params_content(method, std::move(*content));
  const bool too_deep = !buffered && buffered.error().message() == "recursion limit exceeded";
  if (too_deep) return;  // the line spends two steps of its budget before the params
  if (buffered) {
    check(decoded && *decoded == *buffered, "params before the method read as content");
    check(stream && *stream == *buffered, "both places read the same request");
    return;
  }
  check(!decoded && decoded.error().message() == buffered.error().message(),
        "params before the method fail as content does");
  const std::string& b = buffered.error().message();
  check(!stream, "params that fail before the method fail after it");
  const std::string& s = stream.error().message();
  check(s == b || (over_long_in_sequence(b) && is_one_of(s, {"trailing characters"})),
        "both places fail alike");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  read_whole(bytes);
  if (size > 0) read_method_and_params(data[0] % vorn::kRequestMethodCount, bytes.substr(1));
  return 0;
}
