// Reading a request: the frame (object or array form, method and params in
// either order) from text as it arrives, and the params of each method from
// text, buffered content or a JSON value.

#include <fmt/format.h>

#include <array>
#include <type_traits>
#include <utility>
#include <variant>

#include "core/ipc/read_sources.hpp"
#include "core/ipc/record_codec.hpp"
#include "core/ipc/request_codec.hpp"
#include "core/ipc/request_tables.hpp"
#include "core/json/describe.hpp"

namespace vorn {
namespace {

constexpr std::string_view kRequestExpect = "adjacently tagged enum Request";

std::string unit_expectation(std::string_view type_name, std::string_view variant) {
  return fmt::format("unit variant {}::{}", type_name, variant);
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

template <std::size_t I>
using ParamsAt = std::variant_alternative_t<I, Request::Params>;

json::Result<void> read_unit(json::Reader& in, std::string_view variant) {
  return stream_read_unit_params(in, "Request", variant);
}
json::Result<void> read_unit(json::Content& in, std::string_view variant) {
  return request_unit_params_from_content(in, variant);
}
json::Result<void> read_unit(json::Value& in, std::string_view variant) {
  return value_expect_unit_params(in, variant);
}

// An array or object where params must be something else is entered (one
// step of the budget) and closed at once when empty, so that the error points
// at its opening bracket, or at the closing one of an empty one.
json::Error refuse_entered(json::Reader& in, std::string_view expect) {
  const int c = in.peek();
  if (auto entered = in.enter(); !entered) return std::move(entered).error();
  const char close = c == '[' ? ']' : '}';
  if (in.skip_whitespace() == close) in.eat();
  return in.fix(
      json::invalid_type(c == '[' ? json::kSequenceDescription : json::kMapDescription, expect));
}

json::Result<void> read_record(json::Reader& in, const wire::RecordDesc& d, void* r) {
  if (!d.array_form && in.skip_whitespace() == '[') return refuse_entered(in, d.expect);
  return wire::read_record_stream(in, d, r);
}
json::Result<void> read_record(json::Content& in, const wire::RecordDesc& d, void* r) {
  return wire::read_record_content(in, d, r);
}
json::Result<void> read_record(json::Value& in, const wire::RecordDesc& d, void* r) {
  return wire::read_record_value(in, d, r);
}

// The params of method I from any input: null for the six methods without
// params, else the method's table (a record in object or array form for
// exec, session_open and job_start, named fields for the rest).
template <std::size_t I, class In>
json::Result<Request> read_params(In& in) {
  Request r{Request::Params(std::in_place_index<I>)};
  using P = ParamsAt<I>;
  if constexpr (std::is_empty_v<P>) {
    VORN_TRY(read_unit(in, kRequestVariantNames[I]));
  } else {
    VORN_TRY(read_record(in, wire::record_desc<P>(), &std::get<I>(r.params)));
  }
  return r;
}

template <class In, std::size_t... I>
constexpr auto params_readers(std::index_sequence<I...>) {
  using Fn = json::Result<Request> (*)(In&);
  return std::array<Fn, kRequestMethodCount>{&read_params<I, In>...};
}

template <class In>
json::Result<Request> read_params(std::size_t method, In& in) {
  static constexpr auto kReaders =
      params_readers<In>(std::make_index_sequence<kRequestMethodCount>());
  return kReaders[method](in);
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
  if (c == '[' || c == '{') return refuse_entered(in, unit_expectation(type_name, variant));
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
  return read_params(method, in);
}

json::Result<Request> request_deserialize_params_content(std::size_t method,
                                                         json::Content&& params) {
  return read_params(method, params);
}

json::Result<Request> request_deserialize_params_value(std::size_t method, json::Value&& params) {
  return read_params(method, params);
}

json::Result<Request> request_deserialize_params_span(std::size_t method, std::string_view params) {
  json::Reader in(params);
  in.set_counting_extra_elements(true);
  auto r = read_params(method, in);
  if (!r) return json::Error(r.error().message());
  return r;
}

namespace {

// Params met before the method are checked whole (syntax and nesting budget,
// as reading them into a tree would) and kept as their span of the line; the
// method known, the span is read again like params that follow the method,
// with the wording of a reader that holds the whole value. Nothing of the
// params is copied but the fields the request keeps.
json::Result<Request> read_object_form(json::Reader& in) {
  std::optional<std::size_t> method;
  std::optional<std::string_view> buffered;  // params met before method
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
        auto decoded = request_deserialize_params_span(*method, *buffered);
        buffered.reset();
        if (!decoded) {
          // Placed where the reader stands once the tag is read: its last
          // byte, or the closing brace when the tag was the last member.
          if (in.skip_whitespace() == '}') in.eat();
          return in.fix(std::move(decoded).error());
        }
        request = std::move(*decoded);
      }
    } else if (key == "params") {
      if (buffered || request) return in.fix(json::duplicate_field("params"));
      VORN_TRY(in.expect_colon());
      if (method) {
        VORN_ASSIGN(request, request_deserialize_params_stream(*method, in));
      } else {
        in.skip_whitespace();
        const std::size_t start = in.index();
        VORN_TRY(in.check_value());
        buffered = in.text().substr(start, in.index() - start);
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
