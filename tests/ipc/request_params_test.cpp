// The params of all 45 methods as the daemon reads them (params after or
// before the method in the request line) and as the MCP server's JSON values
// reach them.

#include <gtest/gtest.h>

#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "core/ipc/field_table.hpp"
#include "core/ipc/request_codec.hpp"
#include "core/json/parse.hpp"
#include "core/json/reader.hpp"
#include "ipc/request_params_util.hpp"

namespace vorn {
namespace {

using test::Member;
using test::Outcome;

// The fields each method requires, in the order they are checked once the
// params object closes. Every other field is optional or has a default.
struct Required {
  // Has to be a name that request_method_index knows, because the tests dereference its result
  // without a check.
  std::string_view method;
  // The tests take only membership from this list, through is_required. Which missing field is
  // named first comes from the order of the record's own fields.
  std::vector<std::string_view> fields;
};
// Holds one entry for each method that has a params record, even where nothing is required:
// job_list and job_prune stand here with empty lists so that the loops below reach them and the
// coverage test can count them. Methods whose params are null, such as ping, have no entry.
const Required kRequired[] = {
    {"host_test", {"host"}},
    {"host_trust", {"host"}},
    {"host_disconnect", {"host"}},
    {"key_deploy", {"host", "key"}},
    {"exec", {"host", "command"}},
    {"exec_start", {"id", "params"}},
    {"operation_status", {"id"}},
    {"operation_wait", {"id", "timeout_ms"}},
    {"operation_read", {"id", "stream", "offset", "limit"}},
    {"operation_cancel", {"id"}},
    {"session_open", {"host"}},
    {"session_run", {"id", "command", "timeout_ms"}},
    {"session_send", {"id", "wait_ms", "timeout_ms"}},
    {"session_read", {"id", "wait_ms", "timeout_ms"}},
    {"session_expect", {"id", "pattern", "timeout_ms"}},
    {"session_screen", {"id"}},
    {"session_peek", {"id"}},
    {"session_resize", {"id", "cols", "rows"}},
    {"session_close", {"id"}},
    {"job_start", {"host", "command"}},
    {"job_status", {"id"}},
    {"job_logs", {"id", "max_bytes"}},
    {"job_wait", {"id", "timeout_ms", "tail"}},
    {"job_kill", {"id", "signal"}},
    {"job_rm", {"id"}},
    {"job_list", {}},
    {"job_prune", {}},
    {"file_read", {"host", "path"}},
    {"file_write", {"host", "path", "content_b64"}},
    {"file_edit", {"host", "path", "old", "new"}},
    {"file_ls", {"host", "path"}},
    {"file_stat", {"host", "path"}},
    {"copy", {"srcs", "dst"}},
    {"status", {"host", "top"}},
    {"perf", {"host", "duration_ms", "interval_ms", "series"}},
    {"diag", {"host"}},
    {"logs", {"host", "tail"}},
    {"forward_add", {"host"}},
    {"forward_stop", {"id"}},
};

bool is_required(const Required& r, std::string_view field) {
  return std::find(r.fields.begin(), r.fields.end(), field) != r.fields.end();
}

// Every form gives the same outcome; repeated keys only where a JSON value
// keeps them.
void expect_all_forms(std::string_view method, const std::string& params, const Outcome& expected,
                      bool value_too = true) {
  // Puts the method and the params into the report of any check that fails below, which is needed
  // because the random params aren't visible in the source.
  SCOPED_TRACE(std::string(method) + " " + params);
  EXPECT_EQ(test::describe(test::read_stream(method, params)), test::describe(expected));
  EXPECT_EQ(test::describe(test::read_buffered(method, params)), test::describe(expected));
  EXPECT_EQ(test::describe(test::read_content(method, params)), test::describe(expected));
  if (value_too) {
    EXPECT_EQ(test::describe(test::read_value(method, params)), test::describe(expected));
  }
}

// The request in the middle is left default-made, so an expected failure carries its message and
// nothing else of interest.
Outcome failure(std::string message) { return Outcome{false, {}, std::move(message)}; }

// Gives the expected outcome of a success by reading complete params in the plain form, after the
// method. The other spellings are then measured against it. It uses EXPECT because the ASSERT
// macros return without a value and can't stand in a function that returns one; a failed read is
// reported here and its outcome handed on.
Outcome decoded(std::string_view method, const std::string& params) {
  Outcome o = test::read_stream(method, params);
  EXPECT_TRUE(o.ok) << method << " " << params << ": " << o.error;
  return o;
}

std::string missing(std::string_view field) { return fmt::format("missing field `{}`", field); }

// Ties the table to the real list of methods in both directions. The loop shows that each method
// with a params record has an entry; the equal counts then rule out a leftover entry, such as a
// method listed twice or one that has lost its params.
TEST(RequestParams, RequiredFieldsCoverEveryMethodWithParams) {
  std::size_t with_params = 0;
  for (std::size_t m = 0; m < kRequestMethodCount; ++m) {
    // No record means the method takes no params object, so there are no fields to require.
    if (test::params_desc(m) == nullptr) continue;
    ++with_params;
    const auto it =
        std::find_if(std::begin(kRequired), std::end(kRequired),
                     [&](const Required& r) { return r.method == kRequestMethodNames[m]; });
    EXPECT_NE(it, std::end(kRequired)) << kRequestMethodNames[m];
  }
  EXPECT_EQ(with_params, std::size(kRequired));
}

// From the full params, the fields are dropped one by one in declared order:
// the first required field dropped is the one named missing; while none is,
// the params decode as if each dropped field had been given its default. The
// empty object is the last step.
TEST(RequestParams, DroppedFieldsAreMissingOrDefaulted) {
  // The seed is fixed, and the standard lays down what mt19937_64 produces from it, so a failing
  // run can be repeated.
  std::mt19937_64 rng(7);
  for (const Required& req : kRequired) {
    const std::size_t m = *request_method_index(req.method);
    const wire::RecordDesc& desc = *test::params_desc(m);
    // Below, `full[i]` and `desc.fields[i]` are treated as the same field. The members therefore
    // have to come in the record's order with none left out.
    const std::vector<Member> full = test::random_members(desc, rng, true);
    // The bound is inclusive: k = 0 keeps the full object and k = full.size() leaves `{}`. For
    // key_deploy, with `host` before `key`, the steps are a success, then a missing `host`, then a
    // missing `host` again.
    for (std::size_t k = 0; k <= full.size(); ++k) {
      std::optional<std::string_view> first_missing;
      std::vector<Member> defaulted = full;
      for (std::size_t i = 0; i < k; ++i) {
        // Only the first required field is remembered, since decoding stops at one error. Later
        // drops can't change the message.
        if (is_required(req, full[i].key)) {
          if (!first_missing) first_missing = desc.fields[i].key;
          continue;
        }
        defaulted[i].json = test::kind_facts(desc.fields[i].kind).default_json;
        // A kind with no default and no entry in kRequired would mean that the table and the
        // record disagree. The test ends here instead of building broken JSON from an empty value.
        ASSERT_FALSE(defaulted[i].json.empty()) << req.method << "." << full[i].key;
      }
      // Fields are dropped from the front, so what stays is the tail that begins at k.
      const std::vector<Member> kept(full.begin() + static_cast<std::ptrdiff_t>(k), full.end());
      // While nothing required is gone, the expected request comes from an object that spells the
      // defaults out. The shortened object must decode to an equal one, which checks the defaults
      // themselves and not just that decoding succeeds.
      const Outcome expected = first_missing ? failure(missing(*first_missing))
                                             : decoded(req.method, test::object_text(defaulted));
      expect_all_forms(req.method, test::object_text(kept), expected);
    }
  }
}

// The array form of the three records: elements may stop after any field
// that has no default behind it; a field without default that is left out
// is named by its index.
TEST(RequestParams, ArrayFormsEndEarly) {
  // Works from the other end than the test above: an array can lose elements only at its tail, so
  // the kept part is a prefix of length k.
  std::mt19937_64 rng(11);
  struct Case {
    std::string_view method;
    std::string_view expect;
  };
  // The text is what follows "expected " in the error. It holds the record's name and field count,
  // so it changes when a field is added to one of these records.
  const Case cases[] = {{"exec", "struct ExecParams with 12 elements"},
                        {"session_open", "struct OpenParams with 11 elements"},
                        {"job_start", "struct JobStartParams with 7 elements"}};
  for (const Case& c : cases) {
    const Required& req = *std::find_if(std::begin(kRequired), std::end(kRequired),
                                        [&](const Required& r) { return r.method == c.method; });
    const wire::RecordDesc& desc = *test::params_desc(*request_method_index(c.method));
    const std::vector<Member> full = test::random_members(desc, rng, true);
    for (std::size_t k = 0; k <= full.size(); ++k) {
      std::optional<std::size_t> first_missing;
      std::vector<Member> defaulted = full;
      // Walks the elements that were cut off. For exec, with `host` at 0 and `command` at 1, k = 0
      // gives "invalid length 0", k = 1 gives "invalid length 1", and from k = 2 up to the full 12
      // the array decodes.
      for (std::size_t i = k; i < full.size(); ++i) {
        if (is_required(req, full[i].key)) {
          if (!first_missing) first_missing = i;
          continue;
        }
        defaulted[i].json = test::kind_facts(desc.fields[i].kind).default_json;
      }
      const std::vector<Member> kept(full.begin(), full.begin() + static_cast<std::ptrdiff_t>(k));
      // A success is compared with the object form of the same members, so this also checks that
      // each array position lands in the field of that name.
      const Outcome expected =
          first_missing
              ? failure(fmt::format("invalid length {}, expected {}", *first_missing, c.expect))
              : decoded(c.method, test::object_text(defaulted));
      expect_all_forms(c.method, test::array_text(kept), expected);
    }
  }
}

// Null is absent for the optional kinds and refused by every other kind, even
// where a missing key has a default.
TEST(RequestParams, NullAcrossKinds) {
  // Changes one field at a time to null and keeps the rest valid, so the outcome can only come
  // from that field.
  std::mt19937_64 rng(13);
  for (const Required& req : kRequired) {
    const wire::RecordDesc& desc = *test::params_desc(*request_method_index(req.method));
    const std::vector<Member> full = test::random_members(desc, rng, true);
    for (std::size_t i = 0; i < full.size(); ++i) {
      std::vector<Member> nulled = full;
      nulled[i].json = "null";
      const test::KindFacts facts = test::kind_facts(desc.fields[i].kind);
      Outcome expected;
      // For a nullable kind the reference is the object with the key taken out. That one has to
      // decode, so a nullable field that was also required would fail in `decoded`.
      if (facts.nullable) {
        std::vector<Member> dropped = full;
        dropped.erase(dropped.begin() + static_cast<std::ptrdiff_t>(i));
        expected = decoded(req.method, test::object_text(dropped));
      } else {
        // The message ends with what the kind wants. With `"sudo":null` in exec it is "invalid
        // type: null, expected a boolean", although an exec without `sudo` decodes.
        expected = failure(fmt::format("invalid type: null, expected {}", facts.expect));
      }
      expect_all_forms(req.method, test::object_text(nulled), expected);
    }
  }
}

// Unlike the tables above, this one owns its text, because many rows are built at run time by
// small helpers that return temporary strings.
struct Case {
  std::string_view method;
  std::string params;
  // "ok" says only that the params decode and that the forms agree on the request. What the
  // request holds isn't compared with anything written in the row.
  std::string expected;  // "ok" or the message
};

// Checks the form after the method against the row's text, then uses that outcome as the measure
// for the other forms. Rows that expect a duplicate are told by the word in their message and are
// kept away from the JSON value.
void expect_cases(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    const Outcome got = test::read_stream(c.method, c.params);
    EXPECT_EQ(got.ok ? "ok" : got.error, c.expected) << c.method << " " << c.params;
    // A JSON value keeps one entry per key.
    expect_all_forms(c.method, c.params, got, c.expected.find("duplicate") == std::string::npos);
  }
}

// The number kinds: 0 to 2^64-1 (u16: to 65535); a negative integer is an
// invalid value, any float (a fraction, an exponent, -0, 2^64 and beyond) an
// invalid type. "u64" and "usize" differ in their messages only.
TEST(RequestParams, NumberLimits) {
  const std::string max = "18446744073709551615";
  // The number goes in as raw text, so that spellings such as -0, 1e3 or a value past 64 bits
  // reach the parser as written. An integer argument couldn't carry them.
  auto wait = [](std::string_view t) { return fmt::format(R"({{"id":"o","timeout_ms":{}}})", t); };
  // The other fields are valid and fixed, so that `limit` alone decides the outcome; `rows` plays
  // the same part in the helper for `cols`.
  auto read = [](std::string_view limit) {
    return fmt::format(R"({{"id":"o","stream":"stdout","offset":0,"limit":{}}})", limit);
  };
  auto resize = [](std::string_view cols) {
    return fmt::format(R"({{"id":"s","cols":{},"rows":24}})", cols);
  };
  // The wording shows how the parser classed the number before its range was checked.
  // 18446744073709551615 is still an integer, so for a u16 it is an invalid value, as 65536 is.
  // One more no longer fits 64 bits and turns into a floating point, an invalid type. Below zero
  // the same happens at -9223372036854775809, one under the smallest signed 64-bit integer.
  expect_cases({
      {"operation_wait", wait("0"), "ok"},
      {"operation_wait", wait(max), "ok"},
      {"operation_wait", wait("18446744073709551616"),
       "invalid type: floating point `1.8446744073709552e19`, expected u64"},
      {"operation_wait", wait("-1"), "invalid value: integer `-1`, expected u64"},
      {"operation_wait", wait("-0"), "invalid type: floating point `-0.0`, expected u64"},
      {"operation_wait", wait("1e3"), "invalid type: floating point `1000.0`, expected u64"},
      {"operation_wait", wait("1.5"), "invalid type: floating point `1.5`, expected u64"},
      {"operation_wait", wait(R"("5")"), R"(invalid type: string "5", expected u64)"},
      {"operation_wait", wait("-9223372036854775809"),
       "invalid type: floating point `-9.223372036854776e18`, expected u64"},
      {"operation_read", read(max), "ok"},
      {"operation_read", read("-1"), "invalid value: integer `-1`, expected usize"},
      {"operation_read", read("1e3"), "invalid type: floating point `1000.0`, expected usize"},
      {"operation_read", read("18446744073709551616"),
       "invalid type: floating point `1.8446744073709552e19`, expected usize"},
      {"session_resize", resize("0"), "ok"},
      {"session_resize", resize("65535"), "ok"},
      {"session_resize", resize("65536"), "invalid value: integer `65536`, expected u16"},
      {"session_resize", resize("-1"), "invalid value: integer `-1`, expected u16"},
      {"session_resize", resize(max),
       "invalid value: integer `18446744073709551615`, expected u16"},
      {"session_resize", resize("80.0"), "invalid type: floating point `80.0`, expected u16"},
      {"session_open", R"({"host":"h","cols":70000})",
       "invalid value: integer `70000`, expected u16"},
      {"session_open", R"({"host":"h","rows":"80"})", R"(invalid type: string "80", expected u16)"},
      {"job_logs", R"({"id":"j","max_bytes":-1})", "invalid value: integer `-1`, expected usize"},
      {"job_logs", R"({"id":"j","max_bytes":0,"offset":-1})",
       "invalid value: integer `-1`, expected u64"},
      {"job_logs", R"({"id":"j","max_bytes":0,"tail":-1})",
       "invalid value: integer `-1`, expected usize"},
      {"job_wait", R"({"id":"j","timeout_ms":1,"tail":-1})",
       "invalid value: integer `-1`, expected usize"},
      {"job_prune", R"({"older_than_secs":-1})", "invalid value: integer `-1`, expected u64"},
      {"file_read", R"({"host":"h","path":"p","limit":1.5})",
       "invalid type: floating point `1.5`, expected usize"},
      {"file_read", R"({"host":"h","path":"p","offset":)" + max + "}", "ok"},
      {"status", R"({"host":"h","top":"5"})", R"(invalid type: string "5", expected usize)"},
      {"logs", R"({"host":"h","tail":-1})", "invalid value: integer `-1`, expected usize"},
      {"perf", R"({"host":"h","duration_ms":2e4,"interval_ms":0,"series":false})",
       "invalid type: floating point `20000.0`, expected u64"},
      {"exec", R"({"host":"h","command":"c","max_output":-1})",
       "invalid value: integer `-1`, expected usize"},
      {"exec", R"({"host":"h","command":"c","timeout_ms":-1})",
       "invalid value: integer `-1`, expected u64"},
  });
}

// What each params value accepts as a whole, and the shapes inside it.
TEST(RequestParams, Shapes) {
  expect_cases({
      {"ping", "null", "ok"},
      {"ping", "{}", "invalid type: map, expected unit variant Request::Ping"},
      {"ping", "[]", "invalid type: sequence, expected unit variant Request::Ping"},
      {"ping", "false", "invalid type: boolean `false`, expected unit variant Request::Ping"},
      {"host_test", R"("web1")",
       R"(invalid type: string "web1", expected struct variant Request::HostTest)"},
      {"host_test", "[1]", "invalid type: sequence, expected struct variant Request::HostTest"},
      {"host_test", "null", "invalid type: null, expected struct variant Request::HostTest"},
      {"host_test", R"({"host":""})", "ok"},
      {"host_test", R"({"Host":"a"})", "missing field `host`"},
      {"host_test", R"({"h\u006fst":"a"})", "ok"},
      {"host_test", R"({"host":5})", "invalid type: integer `5`, expected a string"},
      {"key_deploy", R"(["h","k"])",
       "invalid type: sequence, expected struct variant Request::KeyDeploy"},
      {"key_deploy", R"({"key":"k","host":"h"})", "ok"},
      {"host_disconnect", R"({"host":"h","x":[{"a":[1,{}]}]})", "ok"},
      {"exec", "null", "invalid type: null, expected struct ExecParams"},
      {"exec", R"("ls")", R"(invalid type: string "ls", expected struct ExecParams)"},
      {"exec", R"(["h","c","5"])", R"(invalid type: string "5", expected u64)"},
      {"exec_start", R"({"params":["a","b"],"id":"op"})", "ok"},
      {"exec_start", R"({"id":"op","params":null})",
       "invalid type: null, expected struct ExecParams"},
      {"session_open", R"(["h",null,120,40])", "ok"},
      {"session_open",
       R"({"host":"h","responders":[{"pattern":"p","reply":"r"},["p","r"],["p","r",false]]})",
       "ok"},
      {"session_open", R"({"host":"h","responders":["p"]})",
       R"(invalid type: string "p", expected struct ResponderRule)"},
      {"session_open", R"({"host":"h","responders":[["p"]]})",
       "invalid length 1, expected struct ResponderRule with 3 elements"},
      {"session_open", R"({"host":"h","responders":[[]]})",
       "invalid length 0, expected struct ResponderRule with 3 elements"},
      {"session_open", R"({"host":"h","responders":[{"reply":"r"}]})", "missing field `pattern`"},
      {"session_open", R"({"host":"h","responders":[{}]})", "missing field `pattern`"},
      {"session_open", R"({"host":"h","responders":[{"pattern":"("}]})", "missing field `reply`"},
      {"session_open", R"({"host":"h","busy_patterns":["a",null]})",
       "invalid type: null, expected a string"},
      {"session_open", R"({"host":"h","persist":0})",
       "invalid type: integer `0`, expected a boolean"},
      {"session_send", R"({"id":"s","wait_ms":0,"timeout_ms":0,"wait":[]})", "ok"},
      {"session_send", R"({"id":"s","wait_ms":0,"timeout_ms":0,"wait":["u",null,5,true]})", "ok"},
      {"session_send", R"({"id":"s","wait_ms":0,"timeout_ms":0,"wait":{"stable_ms":-1}})",
       "invalid value: integer `-1`, expected u64"},
      {"session_send", R"({"id":"s","wait_ms":0,"timeout_ms":0,"wait":{"until":"a","until":"b"}})",
       "duplicate field `until`"},
      {"session_read", R"({"id":"s","text":"x","enter":true,"wait_ms":1,"timeout_ms":2})", "ok"},
      {"session_read", R"({"id":"s","timeout":1,"Wait_ms":2})", "missing field `wait_ms`"},
      {"job_start", R"(["h","c",null,"/",true,[["A","1"]],[["K","s"]]])", "ok"},
      {"job_start", R"({"host":"h","command":"c","env":[["A","1"],["A","2"]]})", "ok"},
      {"job_start", R"({"host":"h","command":"c","env":{}})",
       "invalid type: map, expected a sequence"},
      {"job_start", R"({"host":"h","command":"c","env":["A=1"]})",
       R"(invalid type: string "A=1", expected a tuple of size 2)"},
      {"job_start", R"({"host":"h","command":"c","env":[["A"]]})",
       "invalid length 1, expected a tuple of size 2"},
      {"job_start", R"({"host":"h","command":"c","env":[[]]})",
       "invalid length 0, expected a tuple of size 2"},
      {"job_start", R"({"host":"h","command":"c","env":[["A",1]]})",
       "invalid type: integer `1`, expected a string"},
      {"job_kill", R"({"id":"j","signal":""})", "ok"},
      {"job_rm", R"({"id":"j","ID":"k","x":{"a":[1]}})", "ok"},
      {"copy",
       R"({"srcs":[{"host":"web1","path":"/a"}],"dst":{"host":null,"path":"/b"},"sudo":false,"mode":null,"opts":{}})",
       "ok"},
      {"copy", R"({"srcs":[["web1","/a"]],"dst":[null,"/b"]})", "ok"},
      {"copy", R"({"srcs":{"path":"/a"},"dst":{"path":"/b"}})",
       "invalid type: map, expected a sequence"},
      {"copy", R"({"srcs":[[]],"dst":{"path":"/b"}})",
       "invalid length 1, expected struct Endpoint with 2 elements"},
      {"copy", R"({"srcs":[["h"]],"dst":{"path":"/b"}})",
       "invalid length 1, expected struct Endpoint with 2 elements"},
      {"copy", R"({"srcs":[{"host":"h"}],"dst":{"path":"/b"}})", "missing field `path`"},
      {"copy", R"({"srcs":[{"path":"/a","path":"/a"}],"dst":{"path":"/b"}})",
       "duplicate field `path`"},
      {"copy", R"({"srcs":[],"dst":"/b"})",
       R"(invalid type: string "/b", expected struct Endpoint)"},
      {"copy", R"({"srcs":[],"dst":{"path":"/b"},"opts":[true,["*.o"],false,true]})", "ok"},
      {"copy", R"({"srcs":[],"dst":{"path":"/b"},"opts":{"Verify":true,"exclude":null}})",
       "invalid type: null, expected a sequence"},
      {"copy", R"({"srcs":[],"dst":{"path":"/b"},"opts":{"delete":true,"delete":false}})",
       "duplicate field `delete`"},
      {"copy", R"({"srcs":[],"dst":{"path":"/b"},"opts":5})",
       "invalid type: integer `5`, expected struct CopyOptions"},
      {"copy", R"([[],{"path":"/b"}])",
       "invalid type: sequence, expected struct variant Request::Copy"},
      {"file_write", R"({"host":"h","path":"p","content":"x"})", "missing field `content_b64`"},
      {"file_write", R"({"host":"h","path":"p","content_b64":"","mode":420})",
       "invalid type: integer `420`, expected a string"},
      {"file_stat", R"({"host":"h","Path":"p"})", "missing field `path`"},
      {"file_read", R"({"host":"h","path":"p","offset":null,"offset":10})",
       "duplicate field `offset`"},
      {"status", R"({"host":"h","only":"cpu","top":1})",
       R"(invalid type: string "cpu", expected a sequence)"},
      {"perf", R"({"host":"h","duration_ms":1,"interval_ms":2})", "missing field `series`"},
      {"logs", R"({"host":"h","unit":"a","unit":null,"tail":1})", "duplicate field `unit`"},
      {"logs", R"({"Host":"h","tail":1})", "missing field `host`"},
      {"forward_add", R"({"host":"h","local":null,"local":"1:a:2"})", "duplicate field `local`"},
      {"forward_add", R"({"host":"h","Local":"x","o":{"a":[]}})", "ok"},
      {"forward_stop", R"({"ID":"f"})", "missing field `id`"},
      {"operation_status", R"({"id":"a","id":5})", "duplicate field `id`"},
      {"session_screen", R"({"id":"a","id":"a"})", "duplicate field `id`"},
      {"host_trust", R"({"host":"h","fingerprint":null,"fingerprint":"x"})",
       "duplicate field `fingerprint`"},
  });
}

// One input with the outcome of each route, for the cases that expect_all_forms can't take because
// the routes disagree.
struct FormCase {
  std::string_view method;
  std::string params;
  std::string stream;      // after the method
  std::string buffered;    // before it
  // The default lets a row leave the fourth text out when a JSON value fails just as the buffered
  // form does. An empty text therefore can't be used as an expected outcome.
  std::string value = {};  // as a JSON value; empty: as buffered
};

// Where the two forms of the line and a JSON value differ: the wording of
// over-long arrays, syntax met after a decoding error, the nesting budget of
// values nobody reads, and what skipping checks (the grammar alone: a lone surrogate
// escape and a number beyond a double pass when skipped, not when buffered).
TEST(RequestParams, FormDifferences) {
  // Twelve valid elements and a 0 after them, so that the surplus element is the only reason to
  // fail.
  const std::string exec13 = R"(["a","b",null,false,null,[],[],null,null,false,null,null,0])";
  // 200 levels exceed the line's budget of 128. Under an unknown key they pass where the value is
  // merely skipped and fail where it is kept for later.
  const std::string deep = std::string(200, '[') + std::string(200, ']');
  // Read after the method, an array is left once the last field is filled, and anything but its
  // closing bracket is "trailing characters". Read before the method, the params have to be stored
  // whole, so the surplus can be counted: 13 elements against 12. The same difference decides the
  // `nul` row. The first form stops at the integer in `host` and doesn't get as far as `nul`,
  // while the second has to parse everything first and meets the syntax error.
  const FormCase cases[] = {
      {"exec", exec13, "trailing characters", "invalid length 13, expected 12 elements in sequence",
       "invalid length 13, expected fewer elements in array"},
      {"session_open", R"(["h",null,null,null,[],null,null,false,[],false,null,1])",
       "trailing characters", "invalid length 12, expected 11 elements in sequence",
       "invalid length 12, expected fewer elements in array"},
      {"job_start", R"(["h","c",null,null,false,[],[],[]])", "trailing characters",
       "invalid length 8, expected 7 elements in sequence",
       "invalid length 8, expected fewer elements in array"},
      {"job_start", R"({"host":"h","command":"c","env":[["a","b","c"]]})", "trailing characters",
       "invalid length 3, expected 2 elements in sequence",
       "invalid length 3, expected fewer elements in array"},
      {"session_open", R"({"host":"h","responders":[["p","r",true,1,2]]})", "trailing characters",
       "invalid length 5, expected 3 elements in sequence",
       "invalid length 5, expected fewer elements in array"},
      {"session_read", R"({"id":"s","wait_ms":0,"timeout_ms":0,"wait":[null,null,null,false,1]})",
       "trailing characters", "invalid length 5, expected 4 elements in sequence",
       "invalid length 5, expected fewer elements in array"},
      {"copy", R"({"srcs":[[null,"/a","x"]],"dst":{"path":"/b"}})", "trailing characters",
       "invalid length 3, expected 2 elements in sequence",
       "invalid length 3, expected fewer elements in array"},
      {"copy",
       R"({"srcs":[],"dst":{"path":"/b"},"opts":[false,[],false,false,false,false,false,false]})",
       "trailing characters", "invalid length 8, expected 7 elements in sequence",
       "invalid length 8, expected fewer elements in array"},
      {"host_test", R"({"host":1,"x":nul})", "invalid type: integer `1`, expected a string",
       "expected ident"},
      {"host_test", R"({"host":"h","x":)" + deep + "}", "ok", "recursion limit exceeded"},
      {"host_test", R"({"host":"h","x":1e999})", "ok", "number out of range"},
      {"host_test", R"({"host":"h","x":"\ud800"})", "ok", "lone leading surrogate in hex escape"},
      {"host_test", R"({"host":"h","x":"\udc00"})", "ok", "invalid unicode code point"},
      // The same values read as fields fail in both forms.
      {"host_test", R"({"host":"\ud800"})", "lone leading surrogate in hex escape",
       "lone leading surrogate in hex escape"},
      {"job_prune", R"({"older_than_secs":1e999})", "number out of range", "number out of range"},
  };
  // Each route is read on its own here, with no shared reference outcome, and the loop goes on
  // after a mismatch.
  for (const FormCase& c : cases) {
    const Outcome s = test::read_stream(c.method, c.params);
    const Outcome b = test::read_buffered(c.method, c.params);
    EXPECT_EQ(s.ok ? "ok" : s.error, c.stream) << c.method << " " << c.params;
    EXPECT_EQ(b.ok ? "ok" : b.error, c.buffered) << c.method << " " << c.params;
    // The buffered form words its errors as buffered content does.
    const Outcome content = test::read_content(c.method, c.params);
    EXPECT_EQ(content.ok ? "ok" : content.error, c.buffered) << c.method << " " << c.params;
    // A JSON value is parsed whole first, as buffered content is, and counts
    // an over-long array against the record's fields.
    const Outcome value = test::read_value(c.method, c.params);
    EXPECT_EQ(value.ok ? "ok" : value.error, c.value.empty() ? c.buffered : c.value)
        << c.method << " " << c.params;
  }
}

// Positions: errors in params after the method point where they arose; errors
// in params before it point where the reader stands once the method is read.
TEST(RequestParams, Positions) {
  // `line` is a complete request, since a column only has meaning within the whole text. `text` is
  // the message with its position.
  struct PosCase {
    std::string line;
    std::string text;
  };
  // Columns count from 1. In the first row the second `"host"` fills columns 44 to 49 and the
  // error stands on its closing quote; in the second, 43 is the brace that closes the params. With
  // `params` first, a missing `host` is found once the method is known: at 44, the request's own
  // closing brace, or at 43, the end of the method's name, when `z` follows. Syntax errors keep
  // their own place even there, as column 30 shows. The last row gives the request as an array of
  // method and params.
  const PosCase cases[] = {
      {R"({"method":"host_test","params":{"host":"a","host":1}})",
       "duplicate field `host` at line 1 column 49"},
      {R"({"method":"host_test","params":{"Host":"a"}})",
       "missing field `host` at line 1 column 43"},
      {R"({"method":"host_test","params":[1]})",
       "invalid type: sequence, expected struct variant Request::HostTest at line 1 column 32"},
      {R"({"method":"host_test","params":[]})",
       "invalid type: sequence, expected struct variant Request::HostTest at line 1 column 33"},
      {R"({"method":"host_test","params":"x"})",
       R"(invalid type: string "x", expected struct variant Request::HostTest at line 1 column 34)"},
      {R"({"method":"copy","params":{"srcs":{"path":"/"}}})",
       "invalid type: map, expected a sequence at line 1 column 34"},
      {R"({"method":"session_resize","params":{"id":"s","cols":65536}})",
       "invalid value: integer `65536`, expected u16 at line 1 column 58"},
      {R"({"method":"exec","params":["a","b",null,false,null,[],[],null,null,false,null,null,0]})",
       "trailing characters at line 1 column 84"},
      {R"({"method":"exec","params":{"host":"a","x":[1,}})", "expected value at line 1 column 46"},
      {R"({"params":{"host":"a","x":[1,}},"method":"exec"})", "expected value at line 1 column 30"},
      {R"({"params":{"Host":"a"},"method":"host_test"})",
       "missing field `host` at line 1 column 44"},
      {R"({"params":{"Host":"a"},"method":"host_test","z":[]})",
       "missing field `host` at line 1 column 43"},
      {R"({"params":["a","b",null,false,null,[],[],null,null,false,null,null,0],"method":"exec"})",
       "invalid length 13, expected 12 elements in sequence at line 1 column 86"},
      {R"({"params":{"host":1},"z":0,"method":"host_test"})",
       "invalid type: integer `1`, expected a string at line 1 column 48"},
      {R"(["host_test",{"host":1}])",
       "invalid type: integer `1`, expected a string at line 1 column 22"},
  };
  for (const PosCase& c : cases) {
    json::Reader in(c.line);
    auto r = request_deserialize_stream(in);
    // Stops the test when a line decodes, as there is then no error to take the text from.
    ASSERT_FALSE(r) << c.line;
    EXPECT_EQ(r.error().text(), c.text) << c.line;
  }
}

// A params value may nest 125 levels, itself included, under the line's
// budget of 128 (the envelope and the request take two); params before the
// method are held to it whole, params after it only where they are read.
TEST(RequestParams, NestingBudget) {
  // Opens the outer object by hand, up to the colon after `request`, and then hands the same
  // reader over. The request is thus read with one level already spent, as it would be inside an
  // envelope. The envelope's closing brace is left unread.
  auto in_envelope = [](const std::string& request) {
    const std::string line = R"({"request":)" + request + "}";
    json::Reader in(line);
    in.skip_whitespace();
    EXPECT_TRUE(in.enter());
    EXPECT_TRUE(in.map_has_next_key(true));
    EXPECT_TRUE(in.read_string());
    EXPECT_TRUE(in.expect_colon());
    auto r = request_deserialize_stream(in);
    return r ? std::string("ok") : r.error().message();
  };
  // `levels` counts the object itself, so 125 means one object and 124 arrays. It must be at least
  // 1, because levels - 1 becomes an unsigned length.
  auto params = [](int levels) {
    // The params object and levels-1 arrays under an unknown key.
    return R"({"id":"s","x":)" + std::string(levels - 1, '[') + std::string(levels - 1, ']') + "}";
  };
  // 125 levels and the two around them make 127, which still passes; 126 make 128 and are refused.
  EXPECT_EQ(in_envelope(R"({"params":)" + params(125) + R"(,"method":"session_peek"})"), "ok");
  EXPECT_EQ(in_envelope(R"({"params":)" + params(126) + R"(,"method":"session_peek"})"),
            "recursion limit exceeded");
  // `x` isn't a field of session_peek. With the method already known it is skipped without using
  // up the budget, so even 1000 levels pass.
  EXPECT_EQ(in_envelope(R"({"method":"session_peek","params":)" + params(126) + "}"), "ok");
  EXPECT_EQ(in_envelope(R"({"method":"session_peek","params":)" + params(1000) + "}"), "ok");
  // Members of the request nobody reads are only checked, at any depth.
  EXPECT_EQ(in_envelope(R"({"z":)" + std::string(1000, '[') + std::string(1000, ']') +
                        R"(,"method":"ping"})"),
            "ok");
  // Read fields are charged in both forms: 124 arrays around a ping's params.
  const std::string wrapped = std::string(124, '[') + "null" + std::string(124, ']');
  EXPECT_EQ(in_envelope(R"({"method":"ping","params":)" + wrapped + "}"),
            "invalid type: sequence, expected unit variant Request::Ping");
  EXPECT_EQ(in_envelope(R"({"params":)" + wrapped + R"(,"method":"ping"})"),
            "invalid type: sequence, expected unit variant Request::Ping");
  // Two levels more than `wrapped`, enough to reach the limit. Params that come before the method
  // are stored before anyone knows that they belong to ping, so the nesting error comes ahead of
  // the type error.
  const std::string too_deep = std::string(126, '[') + std::string(126, ']');
  EXPECT_EQ(in_envelope(R"({"params":)" + too_deep + R"(,"method":"ping"})"),
            "recursion limit exceeded");
}

// Any request the client can write reads back equal, whichever member comes
// first, from the line and from a JSON value.
TEST(RequestParams, RandomRequestsRoundTrip) {
  // Another fixed seed. Each of the 40 rounds passes through the whole list of methods, so no
  // method depends on chance to be picked.
  std::mt19937_64 rng(42);
  for (int round = 0; round < 40; ++round) {
    for (std::size_t m = 0; m < kRequestMethodCount; ++m) {
      const std::string_view method = kRequestMethodNames[m];
      const wire::RecordDesc* desc = test::params_desc(m);
      // Stays in place for methods without a params record, which accept null.
      std::string params = "null";
      if (desc != nullptr) {
        const auto members = test::random_members(*desc, rng, false);
        params =
            desc->array_form && rng() % 2 ? test::array_text(members) : test::object_text(members);
      }
      // The request read from the random params is the reference for the rest of the loop.
      // Requests are compared and not texts, because the writer may spell the same request
      // differently, with defaults left out or an array turned into an object.
      const Outcome first = test::read_stream(method, params);
      ASSERT_TRUE(first.ok) << method << " " << params << ": " << first.error;
      std::string line;
      serialize_json(first.request, line);
      json::Reader in(line);
      auto again = request_deserialize_stream(in);
      // The result is dereferenced on the next line, so a failed read has to end the test here.
      ASSERT_TRUE(again) << line << ": " << again.error().text();
      EXPECT_EQ(*again, first.request) << line;
      auto value = json::parse_value(line);
      ASSERT_TRUE(value);
      auto from_value = request_from_value(std::move(*value));
      ASSERT_TRUE(from_value) << line;
      EXPECT_EQ(*from_value, first.request) << line;
      // The same params written before the method.
      const std::size_t at = line.find(R"(,"params":)");
      // Methods such as ping are written without params, which leaves nothing to put before the
      // method.
      if (at == std::string::npos) continue;
      // `,"params":` is 10 characters long, and the eleventh one taken off is the request's
      // closing brace. In `{"method":"host_test","params":{"host":"h"}}` the match is at 21 of 44,
      // so 44 - 21 - 11 = 12 characters are taken from 31: `{"host":"h"}`.
      const std::string written = line.substr(at + 10, line.size() - at - 11);
      const Outcome swapped = test::read_buffered(method, written);
      ASSERT_TRUE(swapped.ok) << written << ": " << swapped.error;
      EXPECT_EQ(swapped.request, first.request) << written;
    }
  }
}

}  // namespace
}  // namespace vorn
