#include "core/ipc/envelope.hpp"

#include <algorithm>
#include <array>

#include "core/ipc/exec_codec.hpp"
#include "core/ipc/request_codec.hpp"
#include "core/json/describe.hpp"
#include "core/json/parse.hpp"
#include "core/json/reader.hpp"
#include "core/json/stream_read.hpp"
#include "core/json/writer.hpp"
#include "core/utf8.hpp"

namespace vorn {

void serialize_json(const Envelope& e, std::string& out) {
  json::ObjectWriter w(out);
  w.str("token", e.token);
  w.str("version", e.version);
  w.u64("client_pid", e.client_pid);
  if (e.client_cwd) {
    w.str("client_cwd", *e.client_cwd);
  } else {
    w.null("client_cwd");
  }
  if (e.observer) w.boolean("observer", true);
  w.key("request");
  serialize_json(e.request, out);
  w.end();
}

std::string envelope_prefix(std::string_view token) {
  std::string p = "{\"token\":\"";
  p.append(token);
  p.push_back('"');
  return p;
}

namespace {

enum Field : std::size_t { kToken, kVersion, kPid, kCwd, kObserver, kRequest, kFieldCount };
constexpr std::array<std::string_view, kFieldCount> kFieldNames{
    "token", "version", "client_pid", "client_cwd", "observer", "request"};

json::Result<void> read_field(json::Reader& r, std::size_t field, Envelope& e) {
  switch (field) {
    case kToken: {
      VORN_ASSIGN(auto v, json::read_str(r));
      e.token = std::move(v);
      break;
    }
    case kVersion: {
      VORN_ASSIGN(auto v, json::read_str(r));
      e.version = std::move(v);
      break;
    }
    case kPid: {
      VORN_ASSIGN(auto v, json::read_uint(r, 0xFFFFFFFFu, "u32"));
      e.client_pid = static_cast<std::uint32_t>(v);
      break;
    }
    case kCwd: {
      VORN_ASSIGN(bool null, json::read_null(r));
      if (null) {
        e.client_cwd.reset();
      } else {
        VORN_ASSIGN(auto v, json::read_str(r));
        e.client_cwd = std::move(v);
      }
      break;
    }
    case kObserver: {
      VORN_ASSIGN(bool v, json::read_boolean(r));
      e.observer = v;
      break;
    }
    default: {
      VORN_ASSIGN(auto v, request_deserialize_stream(r));
      e.request = std::move(v);
      break;
    }
  }
  return {};
}

// A client's bytes that are no UTF-8 are its fault like any other undecodable line,
// and are refused before any of them can reach a message.
std::optional<json::Error> not_utf8(std::string_view line) {
  if (is_valid_utf8(line)) return std::nullopt;
  std::size_t bad = 0;
  while (static_cast<unsigned char>(line[bad]) < 0x80 || utf8_char_length(line, bad) != 0) {
    bad += static_cast<unsigned char>(line[bad]) < 0x80 ? 1 : utf8_char_length(line, bad);
  }
  const std::string_view before = line.substr(0, bad);
  const std::size_t line_start = before.rfind('\n') + 1;  // npos + 1 is 0
  return json::Error(
      "IPC message is not UTF-8",
      json::Position{1 + static_cast<std::uint64_t>(std::count(before.begin(), before.end(), '\n')),
                     bad - line_start + 1});
}

}  // namespace

json::Result<Envelope> envelope_from_line(std::string_view line) {
  if (auto e = not_utf8(line)) return std::move(*e);
  json::Reader r(line);
  if (r.skip_whitespace() != '{') return r.peek_invalid_type("struct Envelope");
  VORN_TRY(r.enter());
  Envelope e;
  std::array<bool, kFieldCount> seen{};
  std::string scratch;
  for (bool first = true;; first = false) {
    VORN_ASSIGN(bool more, r.map_has_next_key(first));
    if (!more) break;
    VORN_ASSIGN(std::string_view key, r.read_string(scratch));
    std::size_t field = kFieldCount;
    for (std::size_t i = 0; i < kFieldCount; ++i) {
      if (kFieldNames[i] == key) field = i;
    }
    VORN_TRY(r.expect_colon());
    if (field == kFieldCount) {
      VORN_TRY(r.skip_value());
      continue;
    }
    if (seen[field]) return r.fix(json::duplicate_field(kFieldNames[field]));
    seen[field] = true;
    VORN_TRY(read_field(r, field, e));
  }
  VORN_TRY(r.expect_map_end());
  r.leave();
  for (std::size_t f : {kToken, kVersion, kPid, kRequest}) {
    if (!seen[f]) return r.fix(json::missing_field(kFieldNames[f]));
  }
  VORN_TRY(r.expect_end());
  return e;
}

json::Result<Response> response_from_line(std::string_view line) {
  VORN_ASSIGN(json::Value v, json::parse_value(line));
  const json::Error no_match("data did not match any variant of untagged enum Response");
  json::Object* obj = v.if_object();
  if (obj == nullptr) return no_match;
  if (json::Value* result = obj->find("result")) {
    const json::Value* daemon = obj->find("daemon");
    if (daemon == nullptr || daemon->is_null()) return Response{Response::Ok{std::move(*result), {}}};
    if (const std::string* s = daemon->if_string()) {
      return Response{Response::Ok{std::move(*result), *s}};
    }
  }
  if (json::Value* error = obj->find("error")) {
    auto e = error_from_value(std::move(*error));
    if (e.ok() && e->has_value()) return Response{std::move(**e)};
  }
  return no_match;
}

}  // namespace vorn
