#pragma once
// Helpers for the record codec tests: read a text through each of the three
// inputs (JSON text, JSON value, buffered content) and report the outcome as
// text, so a table of cases can compare every path at once.

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "core/ipc/record_codec.hpp"
#include "core/json/parse.hpp"
#include "core/json/reader.hpp"
#include "core/json/writer.hpp"

namespace vorn::test {

/// The record read from JSON text, or the error's message (without position).
template <class R>
json::Result<R> read_stream(std::string_view text) {
  json::Reader in(text);
  auto r = deserialize_stream<R>(in);
  if (r) VORN_TRY(in.expect_end());
  return r;
}

template <class R>
json::Result<R> read_value(std::string_view text) {
  auto v = json::parse_value(text);
  if (!v) return std::move(v).error();
  return from_value<R>(std::move(*v));
}

template <class R>
json::Result<R> read_content(std::string_view text) {
  auto c = json::parse_content(text);
  if (!c) return std::move(c).error();
  return deserialize_content<R>(std::move(*c));
}

template <class T>
std::string outcome(const json::Result<T>& r) {
  return r ? std::string("ok") : r.error().message();
}

/// Compact text of a record written both ways; they must agree.
template <class R>
std::string both_forms(const R& record, std::string* value_form) {
  std::string text;
  serialize_json(record, text);
  *value_form = json::to_compact(to_value(record));
  return text;
}

/// One golden case: the record written both ways gives exactly `json`, and
/// the text reads back (as a value) to an equal record.
template <class R>
void expect_golden(const R& record, std::string_view json) {
  std::string value_form;
  EXPECT_EQ(both_forms(record, &value_form), json);
  EXPECT_EQ(value_form, json);
  auto back = read_value<R>(json);
  ASSERT_TRUE(back) << back.error().message() << " in " << json;
  EXPECT_TRUE(*back == record) << json;
}

}  // namespace vorn::test
