// One table of reading cases for the records the client, the daemon and the
// MCP path read back, each run through the three inputs: JSON text, a JSON
// value and buffered content. Where the inputs word a case apart (a repeated
// key, which a JSON value keeps once; an over-long array) the table says so.

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "codec_test_util.hpp"
#include "core/ipc/record_codec.hpp"

namespace vorn {
namespace {

// Holds what one input gave in the three forms, as plain strings, so that one table can serve
// records of unrelated types. The members share a type: swapping two of them would still compile,
// but would check one form's outcome against another form's expectation.
struct Outcomes {
  std::string text, value, content;
};

// Reads the same input as record R three separate times and reduces each result to the "ok" or
// error message that a table row states. R can't be deduced from the argument, so the caller has
// to name it, which kRead does for the rows.
template <class R>
Outcomes read_three(std::string_view input) {
  // The braces fill Outcomes by position, so the calls must stay in the order text, value,
  // content.
  return {test::outcome(test::read_stream<R>(input)), test::outcome(test::read_value<R>(input)),
          test::outcome(test::read_content<R>(input))};
}

// A row is filled by position: reader, input, then the expected outcomes in the same order as in
// Outcomes. The record type is carried by the function pointer alone, which lets rows for
// Progress, JobStatus and Disk stand in one array.
struct Case {
  Outcomes (*read)(std::string_view);
  std::string input;
  // This column has no fallback. It must be filled in for each row, because the two columns below
  // inherit it when they are left empty.
  std::string text;     // from JSON text: "ok" or the message
  // Empty is a marker here, so an outcome that is itself an empty string can't be stated as the
  // expectation.
  std::string value;    // "" when as from text
  // Falls back to the text column, not to the value column. The row with the number 10 as code
  // therefore spells one message out twice, for value and for content, because JSON text words
  // that case as "expected value".
  std::string content;  // "" when as from text
};

// Turns read_three for one record type into a function pointer constant. The instances differ in R
// but share a signature, so kRead<Error> and kRead<Cpu> fit the same Case member, and a row for
// another record needs no more than its type name.
template <class R>
Outcomes (*const kRead)(std::string_view) = &read_three<R>;

// The tail of the message a JSON value gives for an over-long array. The five-element Stat row
// builds its expectation from it, with a conversion to std::string for the concatenation; the
// other rows spell the phrase out, so a change of wording has to be made in both places.
constexpr std::string_view kFewer = "fewer elements in array";

// Messages are compared whole. A failing row keeps the fields before its fault valid, so it also
// shows what is accepted: the JobStatus row with pid 4294967296 gets past a state written as
// {"exited":null} and fails at pid, one above the u32 maximum. An integer out of range is an
// "invalid value", while 1.5 for an integer field is an "invalid type". Null differs from absent:
// Observation reads without events but refuses events given as null.
TEST(RecordReaders, ConformanceAcrossForms) {
  // Nine of the twelve JobStatus fields, so the last three may be left off. The nulls at indexes 2
  // and 5 hold the places of two optional fields; without them the later elements would land in
  // the wrong fields.
  const std::string job9 = R"(["j","h",null,"c","running",null,"t",0,"/l"])";
  // For an array that is too short, the number in "invalid length" is the zero-based index of the
  // first missing field that has no default, not the count supplied. ["j","h"] has two elements,
  // but index 2 may be absent and index 3 may not, so the message says 3; with five elements index
  // 5 may be absent and the message says 6. For an array that is too long, the number is the real
  // element count: four elements for the three fields of Error give 4, except in JSON text, which
  // reports trailing characters.
  const Case cases[] = {
      // Unknown keys, letter case, the first missing field in declared order.
      {kRead<Progress>, R"({"state":"running","x":[1,{"y":null}]})", "ok", "", ""},
      {kRead<Progress>, R"({"State":"running"})", "missing field `state`", "", ""},
      {kRead<JobStatus>, R"({"host":"h","command":"c"})", "missing field `id`", "", ""},
      {kRead<JobStatus>, R"({"id":"j","host":"h","command":"c","started_at":"t","log_bytes":0})",
       "missing field `state`", "", ""},
      // A repeated key: JSON text and buffered content refuse it; a JSON value
      // holds the later value.
      {kRead<Error>, R"({"code":"BUSY","code":"IO","message":"m"})", "duplicate field `code`", "ok",
       "duplicate field `code`"},
      // The array form: defaulted fields may end it, the first field that may
      // not is named by its position; elements beyond the last field.
      {kRead<Progress>, R"(["running"])",
       "invalid length 1, expected struct Progress with 3 elements", "", ""},
      {kRead<Progress>, R"(["running",null,null])", "ok", "", ""},
      {kRead<Error>, R"(["IO","m"])", "ok", "", ""},
      {kRead<Error>, R"(["IO","m",null,1])", "trailing characters",
       "invalid length 4, expected fewer elements in array",
       "invalid length 4, expected 3 elements in sequence"},
      {kRead<JobStatus>, job9, "ok", "", ""},
      {kRead<JobStatus>, R"(["j","h",null,"c","running"])",
       "invalid length 6, expected struct JobStatus with 12 elements", "", ""},
      {kRead<JobStatus>, R"(["j","h"])",
       "invalid length 3, expected struct JobStatus with 12 elements", "", ""},
      {kRead<Observation>, R"(["s","out","quiet",""])",
       "invalid length 6, expected struct Observation with 18 elements", "", ""},
      {kRead<Observation>, R"(["s","out","quiet","",false,null,"$ "])", "ok", "", ""},
      {kRead<Cpu>, "[4,1.0,2.0,3.0]", "invalid length 6, expected struct Cpu with 7 elements", "",
       ""},
      {kRead<OsInfo>, R"(["linux"])", "invalid length 2, expected struct OsInfo with 6 elements",
       "", ""},
      {kRead<Disk>, R"(["/","ext4",1,2,3,4])", "ok", "", ""},
      {kRead<Disk>, R"(["/","ext4",1,2,3])",
       "invalid length 5, expected struct Disk with 7 elements", "", ""},
      {kRead<Sample>, "[10]", "ok", "", ""},
      {kRead<Sample>, "[]", "invalid length 0, expected struct Sample with 12 elements", "", ""},
      {kRead<Stat>, "[1,2,3]", "invalid length 3, expected struct Stat with 4 elements", "", ""},
      {kRead<Stat>, "[1,2,3,4,5]", "trailing characters",
       std::string("invalid length 5, expected ") + std::string(kFewer),
       "invalid length 5, expected 4 elements in sequence"},
      {kRead<HostTestResult>, R"(["h",true,"key",5,{}])", "ok", "", ""},
      {kRead<HostTestResult>, R"(["h",true,"key",5])",
       "invalid length 4, expected struct HostTestResult with 7 elements", "", ""},
      {kRead<Facts>, R"(["linux"])", "ok", "", ""},
      {kRead<Facts>, R"([null,null,null,null,null,null,null,null,null,null])",
       "trailing characters", "invalid length 10, expected fewer elements in array",
       "invalid length 10, expected 9 elements in sequence"},
      {kRead<Endpoint>, R"(["/p"])", "invalid length 1, expected struct Endpoint with 2 elements",
       "", ""},
      {kRead<Endpoint>, "[]", "invalid length 1, expected struct Endpoint with 2 elements", "", ""},
      {kRead<Endpoint>, R"([null,"/p"])", "ok", "", ""},
      {kRead<ResponderRule>, R"(["p"])",
       "invalid length 1, expected struct ResponderRule with 3 elements", "", ""},
      {kRead<WaitSpec>, R"([null,null,1500,true])", "ok", "", ""},
      {kRead<WaitSpec>, "[null,null,null,false,1]", "trailing characters",
       "invalid length 5, expected fewer elements in array",
       "invalid length 5, expected 4 elements in sequence"},
      {kRead<Spec>, R"(["local","127.0.0.1",8080,"db",5432])", "ok", "", ""},
      {kRead<Spec>, R"({"bind_addr":"a","bind_port":1,"target_host":"b"})", "missing field `kind`",
       "", ""},
      // Kinds: a record where a scalar stands, null for required and
      // optional fields, numbers at and beyond their ranges.
      {kRead<Progress>, "true", "invalid type: boolean `true`, expected struct Progress", "", ""},
      {kRead<JobStatus>, R"("x")", R"(invalid type: string "x", expected struct JobStatus)", "",
       ""},
      {kRead<Progress>, R"({"state":null})", "invalid type: null, expected a string", "", ""},
      {kRead<Progress>, R"({"state":"s","stdout_path":null})", "ok", "", ""},
      {kRead<SessionInfo>,
       R"({"id":"s","host":"h","created_at":"t","idle_secs":0,"state":"quiet","cols":65536,"rows":1,"transcript":"/t"})",
       "invalid value: integer `65536`, expected u16", "", ""},
      {kRead<SessionInfo>,
       R"({"id":"s","host":"h","created_at":"t","idle_secs":1.5,"state":"quiet","cols":1,"rows":1,"transcript":"/t"})",
       "invalid type: floating point `1.5`, expected u64", "", ""},
      {kRead<SessionInfo>,
       R"({"id":"s","host":"h","created_at":"t","idle_secs":0,"state":"quiet","cols":1,"rows":1,"transcript":"/t","cmd":null})",
       "invalid type: null, expected a string", "", ""},
      {kRead<ScreenSnapshot>,
       R"({"session":"s","rows":1,"cols":1,"cursor_row":0,"cursor_col":0,"state":"quiet","screen":""})",
       "missing field `alt_screen`", "", ""},
      {kRead<JobStatus>,
       R"({"id":"j","host":"h","command":"c","state":"exited","exit_code":9223372036854775808,"started_at":"t","log_bytes":0,"log_path":"/l"})",
       "invalid value: integer `9223372036854775808`, expected i64", "", ""},
      {kRead<JobStatus>,
       R"({"id":"j","host":"h","command":"c","state":"done","started_at":"t","log_bytes":0,"log_path":"/l"})",
       "unknown variant `done`, expected one of `running`, `exited`, `killed`, `lost`", "", ""},
      {kRead<JobStatus>,
       R"({"id":"j","host":"h","command":"c","state":{"exited":null},"started_at":"t","log_bytes":0,"log_path":"/l","pid":4294967296})",
       "invalid value: integer `4294967296`, expected u32", "", ""},
      {kRead<Error>, R"({"code":{"BUSY":1},"message":"m"})",
       "invalid type: integer `1`, expected unit", "", ""},
      {kRead<Error>, R"({"code":10,"message":"m"})", "expected value",
       "invalid type: integer `10`, expected string or map",
       "invalid type: integer `10`, expected string or map"},
      {kRead<Error>, R"({"code":{},"message":"m"})", "expected value",
       "invalid value: map, expected map with a single key",
       "invalid value: map, expected map with a single key"},
      {kRead<Cpu>, R"({"cores":1.5,"usage_pct":0,"user_pct":0,"system_pct":0,"idle_pct":0})",
       "invalid type: floating point `1.5`, expected u32", "", ""},
      {kRead<Mem>, R"([1024,1,1,50,0,0])", "ok", "", ""},
      {kRead<Mem>, R"([1024.5,1,1,50,0,0])", "invalid type: floating point `1024.5`, expected u64",
       "", ""},
      {kRead<HostTestResult>, R"({"host":"h","ok":true,"auth":"key","connect_ms":1,"facts":null})",
       "invalid type: null, expected struct Facts", "", ""},
      {kRead<HostTestResult>, R"({"host":"h","ok":"true","auth":"key","connect_ms":1,"facts":{}})",
       R"(invalid type: string "true", expected a boolean)", "", ""},
      {kRead<PerfResult>,
       R"({"host":"h","os":"linux","interval_secs":2,"samples":-1,"summary":{}})",
       "invalid value: integer `-1`, expected usize", "", ""},
      {kRead<PerfResult>, R"({"host":"h","os":"linux","interval_secs":2,"samples":1,"summary":[]})",
       "invalid type: sequence, expected a map", "", ""},
      {kRead<PerfResult>,
       R"({"host":"h","os":"linux","interval_secs":2,"samples":1,"summary":{},"series":null})",
       "invalid type: null, expected a sequence", "", ""},
      {kRead<Observation>,
       R"({"session":"s","output":"","state":"quiet","current_line":"","events":null})",
       "invalid type: null, expected a sequence", "", ""},
      {kRead<Observation>,
       R"({"session":"s","output":"","state":"quiet","current_line":"","id":"x","matched":true,"groups":["a",null]})",
       "ok", "", ""},
      {kRead<Observation>, R"({"session":"s","output":"","state":"quiet"})",
       "missing field `current_line`", "", ""},
      // Pairs and text lists inside the request records.
      {kRead<ExecParams>, R"({"host":"h","command":"c","env":[["A"]]})",
       "invalid length 1, expected a tuple of size 2", "", ""},
      {kRead<ExecParams>, R"({"host":"h","command":"c","env":[{"A":"1"}]})",
       "invalid type: map, expected a tuple of size 2", "", ""},
      {kRead<ExecParams>, R"({"host":"h","command":"c","env":[["A","1","2"]]})",
       "trailing characters", "invalid length 3, expected fewer elements in array",
       "invalid length 3, expected 2 elements in sequence"},
      {kRead<ExecParams>, R"({"host":"h","command":"c","env_secrets":[["A",null]]})",
       "invalid type: null, expected a string", "", ""},
      {kRead<CopyOptions>, R"({"exclude":[5]})", "invalid type: integer `5`, expected a string", "",
       ""},
      {kRead<CopyOptions>, R"({"exclude":{}})", "invalid type: map, expected a sequence", "", ""},
  };
  for (const Case& c : cases) {
    // All three forms are read before the first check, so a mismatch in one doesn't hide the
    // outcome of the others.
    const Outcomes got = c.read(c.input);
    // EXPECT lets the loop go on to later rows. The input is printed to identify the row, but the
    // record type isn't: "[]" stands in the table for both Sample and Endpoint, and there the
    // struct name in the expected message tells them apart.
    EXPECT_EQ(got.text, c.text) << c.input;
    // For the repeated code key the value column says "ok", so that is compared; for most rows it
    // is empty and the text outcome has to match here too.
    EXPECT_EQ(got.value, c.value.empty() ? c.text : c.value) << c.input;
    EXPECT_EQ(got.content, c.content.empty() ? c.text : c.content) << c.input;
  }
}

}  // namespace
}  // namespace vorn
