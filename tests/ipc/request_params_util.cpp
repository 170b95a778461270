#include "ipc/request_params_util.hpp"

#include <array>
#include <type_traits>
#include <utility>
#include <variant>

#include <gtest/gtest.h>

#include "core/ipc/field_kinds_impl.hpp"
#include "core/ipc/request_codec.hpp"
#include "core/ipc/request_tables.hpp"
#include "core/json/parse.hpp"
#include "core/json/writer.hpp"

namespace vorn::test {
namespace {

template <std::size_t... I>
const wire::RecordDesc* params_desc(std::size_t method, std::index_sequence<I...>) {
  const wire::RecordDesc* found = nullptr;
  (
      [&] {
        using P = std::variant_alternative_t<I, Request::Params>;
        if constexpr (!std::is_empty_v<P>) {
          if (method == I) found = &wire::record_desc<P>();
        }
      }(),
      ...);
  return found;
}

template <class R>
bool is_record(const wire::FieldKind* kind) {
  return kind == &wire::kRecordKind<R>;
}

const wire::RecordDesc* nested_desc(const wire::FieldKind* kind) {
  if (is_record<WaitSpec>(kind)) return &wire::record_desc<WaitSpec>();
  if (is_record<CopyOptions>(kind)) return &wire::record_desc<CopyOptions>();
  if (is_record<Endpoint>(kind)) return &wire::record_desc<Endpoint>();
  if (is_record<ExecParams>(kind)) return &wire::record_desc<ExecParams>();
  return nullptr;
}

const wire::RecordDesc* element_desc(const wire::FieldKind* kind) {
  if (kind == &wire::kListKind<Endpoint>) return &wire::record_desc<Endpoint>();
  if (kind == &wire::kListKind<ResponderRule>) return &wire::record_desc<ResponderRule>();
  return nullptr;
}

std::string random_text(std::mt19937_64& rng) {
  static const std::string_view kPieces[] = {"",
                                             "web1",
                                             "a b",
                                             "\"q\"",
                                             "back\\slash",
                                             "tab\there",
                                             "line\nbreak",
                                             "\xc3\xa9t\xc3\xa9",
                                             "\xf0\x9f\x98\x80",
                                             "\x01",
                                             "/etc/hosts",
                                             "{password}",
                                             "null",
                                             "0"};
  std::string s;
  const int parts = static_cast<int>(rng() % 3);
  for (int i = 0; i < parts; ++i) s += kPieces[rng() % std::size(kPieces)];
  std::string out;
  json::write_string(out, s);
  return out;
}

std::uint64_t random_number(std::mt19937_64& rng, std::uint64_t max) {
  switch (rng() % 4) {
    case 0:
      return 0;
    case 1:
      return max;
    default:
      return rng() % (max == UINT64_MAX ? max : max + 1);
  }
}

std::string list_of(std::mt19937_64& rng, bool full, std::string (*element)(std::mt19937_64&)) {
  std::string out = "[";
  const std::size_t n = (full ? 1 : 0) + rng() % 3;
  for (std::size_t i = 0; i < n; ++i) {
    if (i > 0) out += ',';
    out += element(rng);
  }
  return out + "]";
}

std::string pair_json(std::mt19937_64& rng) {
  return "[" + random_text(rng) + "," + random_text(rng) + "]";
}

std::string record_json(const wire::RecordDesc& desc, std::mt19937_64& rng, bool full) {
  std::vector<Member> members = random_members(desc, rng, full);
  if (desc.array_form && rng() % 2 == 0) return array_text(members);
  return object_text(members);
}

}  // namespace

const wire::RecordDesc* params_desc(std::size_t method) {
  return params_desc(method, std::make_index_sequence<kRequestMethodCount>());
}

KindFacts kind_facts(const wire::FieldKind* kind) {
  using namespace wire;
  if (kind == &kText) return {false, "a string", ""};
  if (kind == &kOptText) return {true, "a string", "null"};
  if (kind == &kBool) return {false, "a boolean", "false"};
  if (kind == &kU16) return {false, "u16", ""};
  if (kind == &kU64) return {false, "u64", "0"};
  if (kind == &kUsize) return {false, "usize", "0"};
  if (kind == &kOptU16) return {true, "u16", "null"};
  if (kind == &kOptU64) return {true, "u64", "null"};
  if (kind == &kOptUsize) return {true, "usize", "null"};
  if (kind == &kStrList || kind == &kEnvPairs || element_desc(kind) != nullptr) {
    return {false, "a sequence", "[]"};
  }
  if (const RecordDesc* d = nested_desc(kind)) return {false, d->expect, "{}"};
  ADD_FAILURE() << "a field kind the params tests do not know";
  return {};
}

std::string random_json(const wire::FieldKind* kind, std::mt19937_64& rng, bool full) {
  using namespace wire;
  const bool null = !full && rng() % 3 == 0;
  if (kind == &kText) return random_text(rng);
  if (kind == &kOptText) return null ? "null" : random_text(rng);
  if (kind == &kBool) return rng() % 2 ? "true" : "false";
  if (kind == &kU16) return std::to_string(random_number(rng, 65535));
  if (kind == &kU64 || kind == &kUsize) return std::to_string(random_number(rng, UINT64_MAX));
  if (kind == &kOptU16) return null ? "null" : std::to_string(random_number(rng, 65535));
  if (kind == &kOptU64 || kind == &kOptUsize) {
    return null ? "null" : std::to_string(random_number(rng, UINT64_MAX));
  }
  if (kind == &kStrList) return list_of(rng, full, random_text);
  if (kind == &kEnvPairs) return list_of(rng, full, pair_json);
  if (const RecordDesc* d = element_desc(kind)) {
    std::string out = "[";
    const std::size_t n = (full ? 1 : 0) + rng() % 3;
    for (std::size_t i = 0; i < n; ++i) {
      if (i > 0) out += ',';
      out += record_json(*d, rng, full);
    }
    return out + "]";
  }
  if (const RecordDesc* d = nested_desc(kind)) return record_json(*d, rng, full);
  ADD_FAILURE() << "a field kind the params tests do not know";
  return "null";
}

std::vector<Member> random_members(const wire::RecordDesc& desc, std::mt19937_64& rng, bool full) {
  std::vector<Member> members;
  for (const wire::FieldDesc& f : desc.fields) {
    members.push_back({std::string(f.key), random_json(f.kind, rng, full)});
  }
  return members;
}

std::string object_text(const std::vector<Member>& members) {
  std::string out = "{";
  for (const Member& m : members) {
    if (out.size() > 1) out += ',';
    json::write_string(out, m.key);
    out += ':' + m.json;
  }
  return out + "}";
}

std::string array_text(const std::vector<Member>& members) {
  std::string out = "[";
  for (const Member& m : members) {
    if (out.size() > 1) out += ',';
    out += m.json;
  }
  return out + "]";
}

std::string describe(const Outcome& o) {
  if (!o.ok) return "error: " + o.error;
  std::string out;
  serialize_json(o.request, out);
  return out;
}

namespace {

Outcome outcome(json::Result<Request>&& r, std::string* full_text) {
  if (!r) {
    if (full_text) *full_text = r.error().text();
    return Outcome{false, {}, r.error().message()};
  }
  if (full_text) *full_text = "ok";
  return Outcome{true, std::move(*r), {}};
}

Outcome read_line(const std::string& line, std::string* full_text) {
  json::Reader in(line);
  auto r = request_deserialize_stream(in);
  if (r) {
    auto end = in.expect_end();
    if (!end) return outcome(std::move(end).error(), full_text);
  }
  return outcome(std::move(r), full_text);
}

std::string quoted(std::string_view s) {
  std::string out;
  json::write_string(out, s);
  return out;
}

}  // namespace

Outcome read_stream(std::string_view method, std::string_view params, std::string* full_text) {
  return read_line(R"({"method":)" + quoted(method) + R"(,"params":)" + std::string(params) + "}",
                   full_text);
}

Outcome read_buffered(std::string_view method, std::string_view params, std::string* full_text) {
  return read_line(R"({"params":)" + std::string(params) + R"(,"method":)" + quoted(method) + "}",
                   full_text);
}

Outcome read_value(std::string_view method, std::string_view params) {
  auto v = json::parse_value(params);
  if (!v) return outcome(std::move(v).error(), nullptr);
  return outcome(request_deserialize_params_value(*request_method_index(method), std::move(*v)),
                 nullptr);
}

Outcome read_content(std::string_view method, std::string_view params) {
  auto c = json::parse_content(params);
  if (!c) return outcome(std::move(c).error(), nullptr);
  return outcome(request_deserialize_params_content(*request_method_index(method), std::move(*c)),
                 nullptr);
}

}  // namespace vorn::test
