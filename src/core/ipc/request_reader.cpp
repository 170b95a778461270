// Reading a request: the frame (object or array form, method and params in
// either order) from text as it arrives, and the params of each method from
// text, buffered content or a JSON value.

#include <fmt/format.h>

#include "core/ipc/read_sources.hpp"
#include "core/ipc/record_codec.hpp"
#include "core/ipc/request_codec.hpp"
#include "core/ipc/request_tables.hpp"
#include "core/json/describe.hpp"
#include "core/json/parse.hpp"

namespace vorn {
namespace {

constexpr std::string_view kRequestExpect = "adjacently tagged enum Request";

std::string unit_expectation(std::string_view type_name, std::string_view variant) {
  return fmt::format("unit variant {}::{}", type_name, variant);
}

json::Error not_decodable(std::size_t method) {
  return json::Error(
      fmt::format("params of `{}` are not decodable yet", kRequestMethodNames[method]));
}

// The Request of a method without params.
template <std::size_t... I>
Request unit_request(std::size_t method, std::index_sequence<I...>) {
  Request r;
  ((method == I ? (void)(r.params.emplace<I>()) : void()), ...);
  return r;
}
Request unit_request(std::size_t method) {
  return unit_request(method, std::make_index_sequence<kRequestMethodCount>());
}

// The methods whose params this reader decodes.
enum class ParamsKind { kUnit, kExec, kExecStart, kOther };
ParamsKind params_kind(std::size_t method) {
  if (request_method_is_unit(method)) return ParamsKind::kUnit;
  if (method == 7) return ParamsKind::kExec;
  if (method == 8) return ParamsKind::kExecStart;
  return ParamsKind::kOther;
}

}  // namespace

json::Result<std::size_t> stream_read_request_method(json::Reader& in) {
  const int c = in.skip_whitespace();
  if (c == -1) return in.peek_error(json::syntax::kEofValue);
  if (c != '"') return in.peek_invalid_type("variant identifier");
  std::string scratch;
  VORN_ASSIGN(std::string_view name, in.read_string(scratch));
  auto index = wire::enum_index(name, kRequestMethodNames);
  if (!index) return in.fix(std::move(index).error());
  return *index;
}

json::Result<std::size_t> request_stream_read_tag(json::Reader& in) {
  VORN_TRY(in.expect_colon());
  wire::StreamSrc src(in);
  return src.read_enum(kRequestMethodNames);
}

json::Result<void> stream_read_unit_params(json::Reader& in, std::string_view type_name,
                                           std::string_view variant) {
  const int c = in.skip_whitespace();
  if (c == 'n') return in.read_literal("null");
  if (c == '[' || c == '{') {
    // Entered (one step of the budget) and closed at once when empty, so the
    // error points at the closing bracket of an empty one.
    VORN_TRY(in.enter());
    const char close = c == '[' ? ']' : '}';
    if (in.skip_whitespace() == close) in.eat();
    return in.fix(json::invalid_type(c == '[' ? json::kSequenceDescription : json::kMapDescription,
                                     unit_expectation(type_name, variant)));
  }
  wire::StreamSrc src(in);
  VORN_ASSIGN(json::Value found, src.scalar());
  return src.fail(json::invalid_type(json::describe(found), unit_expectation(type_name, variant)));
}

json::Result<void> request_unit_params_from_content(const json::Content& params,
                                                    std::string_view variant) {
  if (params.is_null()) return {};
  return json::invalid_type(json::describe(params), unit_expectation("Request", variant));
}

json::Result<void> value_expect_unit_params(const json::Value& params, std::string_view variant) {
  if (params.is_null()) return {};
  return json::invalid_type(json::describe(params), unit_expectation("Request", variant));
}

json::Result<Request> request_deserialize_params_stream(std::size_t method, json::Reader& in) {
  switch (params_kind(method)) {
    case ParamsKind::kUnit:
      VORN_TRY(stream_read_unit_params(in, "Request", kRequestVariantNames[method]));
      return unit_request(method);
    case ParamsKind::kExec: {
      VORN_ASSIGN(ExecParams p, deserialize_stream<ExecParams>(in));
      return Request{std::move(p)};
    }
    case ParamsKind::kExecStart: {
      req::ExecStart p;
      VORN_TRY(wire::read_record_stream(in, wire::record_desc<req::ExecStart>(), &p));
      return Request{std::move(p)};
    }
    case ParamsKind::kOther:
      break;
  }
  return in.fix(not_decodable(method));
}

json::Result<Request> request_deserialize_params_content(std::size_t method,
                                                         json::Content&& params) {
  switch (params_kind(method)) {
    case ParamsKind::kUnit:
      VORN_TRY(request_unit_params_from_content(params, kRequestVariantNames[method]));
      return unit_request(method);
    case ParamsKind::kExec: {
      VORN_ASSIGN(ExecParams p, deserialize_content<ExecParams>(std::move(params)));
      return Request{std::move(p)};
    }
    case ParamsKind::kExecStart: {
      req::ExecStart p;
      VORN_TRY(wire::read_record_content(params, wire::record_desc<req::ExecStart>(), &p));
      return Request{std::move(p)};
    }
    case ParamsKind::kOther:
      break;
  }
  return not_decodable(method);
}

json::Result<Request> request_deserialize_params_value(std::size_t method, json::Value&& params) {
  switch (params_kind(method)) {
    case ParamsKind::kUnit:
      VORN_TRY(value_expect_unit_params(params, kRequestVariantNames[method]));
      return unit_request(method);
    case ParamsKind::kExec: {
      VORN_ASSIGN(ExecParams p, from_value<ExecParams>(std::move(params)));
      return Request{std::move(p)};
    }
    case ParamsKind::kExecStart: {
      req::ExecStart p;
      VORN_TRY(wire::read_record_value(params, wire::record_desc<req::ExecStart>(), &p));
      return Request{std::move(p)};
    }
    case ParamsKind::kOther:
      break;
  }
  return not_decodable(method);
}

namespace {

json::Result<Request> read_object_form(json::Reader& in) {
  std::optional<std::size_t> method;
  std::optional<json::Content> buffered;  // params met before method
  std::optional<Request> request;
  std::string scratch;
  for (bool first = true;; first = false) {
    VORN_ASSIGN(bool more, in.map_has_next_key(first));
    if (!more) break;
    VORN_ASSIGN(std::string_view key, in.read_string(scratch));
    if (key == "method") {
      if (method) return in.fix(json::duplicate_field("method"));
      VORN_ASSIGN(method, request_stream_read_tag(in));
      if (buffered) {
        auto decoded = request_deserialize_params_content(*method, std::move(*buffered));
        buffered.reset();
        if (!decoded) return in.fix(std::move(decoded).error());
        request = std::move(*decoded);
      }
    } else if (key == "params") {
      if (buffered || request) return in.fix(json::duplicate_field("params"));
      VORN_TRY(in.expect_colon());
      if (method) {
        VORN_ASSIGN(request, request_deserialize_params_stream(*method, in));
      } else {
        VORN_ASSIGN(buffered, json::json_stream_to_content(in));
      }
    } else {
      VORN_TRY(in.expect_colon());
      VORN_TRY(in.skip_value());
    }
  }
  VORN_TRY(in.expect_map_end());
  in.leave();
  if (!method) return in.fix(json::missing_field("method"));
  if (!request) {
    if (!request_method_is_unit(*method)) {
      return in.fix(json::missing_field("params"));
    }
    request = unit_request(*method);
  }
  return std::move(*request);
}

json::Result<Request> read_array_form(json::Reader& in) {
  VORN_ASSIGN(bool more, in.seq_has_next(true));
  if (!more) {
    VORN_TRY(in.expect_seq_end());
    return in.fix(json::invalid_length(0, kRequestExpect));
  }
  VORN_ASSIGN(std::size_t method, stream_read_request_method(in));
  VORN_ASSIGN(more, in.seq_has_next(false));
  if (!more) {
    VORN_TRY(in.expect_seq_end());
    return in.fix(json::invalid_length(1, kRequestExpect));
  }
  VORN_ASSIGN(Request request, request_deserialize_params_stream(method, in));
  VORN_TRY(in.expect_seq_end());
  in.leave();
  return request;
}

}  // namespace

json::Result<Request> request_deserialize_stream(json::Reader& in) {
  const int c = in.skip_whitespace();
  if (c == -1) return in.peek_error(json::syntax::kEofValue);
  if (c != '{' && c != '[') return in.peek_invalid_type(kRequestExpect);
  VORN_TRY(in.enter());
  return c == '{' ? read_object_form(in) : read_array_form(in);
}

json::Result<std::size_t> request_method_from_value(json::Value&& value) {
  wire::ValueSrc src(value);
  return src.read_enum(kRequestMethodNames);
}

json::Result<Request> request_from_value(json::Value&& value) {
  if (json::Object* object = value.if_object()) {
    json::Value* method = nullptr;
    json::Value* params = nullptr;
    bool params_first = false;
    for (json::Object::Entry& e : *object) {
      if (e.key == "method") {
        method = &e.value;
      } else if (e.key == "params") {
        params = &e.value;
        params_first = method == nullptr;
      }
    }
    if (method == nullptr) return json::missing_field("method");
    if (params != nullptr && params_first) {
      json::Content buffered = json::Content::from_value(std::move(*params));
      VORN_ASSIGN(std::size_t m, request_method_from_value(std::move(*method)));
      return request_deserialize_params_content(m, std::move(buffered));
    }
    VORN_ASSIGN(std::size_t m, request_method_from_value(std::move(*method)));
    if (params != nullptr) return request_deserialize_params_value(m, std::move(*params));
    if (request_method_is_unit(m)) return unit_request(m);
    return json::missing_field("params");
  }
  if (json::Array* array = value.if_array()) {
    if (array->empty()) return json::invalid_length(0, kRequestExpect);
    json::Value& tag = (*array)[0];
    if (!tag.is_string()) return json::invalid_type(json::describe(tag), "variant identifier");
    VORN_ASSIGN(std::size_t m, wire::enum_index(tag.as_string(), kRequestMethodNames));
    if (array->size() < 2) return json::invalid_length(1, kRequestExpect);
    VORN_ASSIGN(Request request, request_deserialize_params_value(m, std::move((*array)[1])));
    if (array->size() > 2) return json::invalid_length(array->size(), "fewer elements in array");
    return request;
  }
  return json::invalid_type(json::describe(value), kRequestExpect);
}

}  // namespace vorn
