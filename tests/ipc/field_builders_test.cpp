// The field builders of JSON values, the compact field writers and the
// indented entries of persistent.json.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "core/ipc/field_writers.hpp"
#include "core/ipc/pretty_fields.hpp"
#include "core/ipc/value_fields.hpp"
#include "core/json/writer.hpp"

namespace vorn {
namespace {

std::string one(void (*put)(json::Object&)) {
  json::Object o;
  put(o);
  return json::to_compact(json::Value(std::move(o)));
}

TEST(ValueBuilders, NumberKindsNullsAndKeys) {
  static constexpr double inf = std::numeric_limits<double>::infinity();
  struct Case {
    void (*put)(json::Object&);
    const char* json;
  };
  const Case cases[] = {
      {[](json::Object& o) { value_put_f64(o, "v", std::nan("")); }, R"({"v":null})"},
      {[](json::Object& o) { value_put_f64(o, "v", inf); }, R"({"v":null})"},
      {[](json::Object& o) { value_put_f64(o, "v", -inf); }, R"({"v":null})"},
      {[](json::Object& o) { value_put_f64(o, "v", 0.0); }, R"({"v":0.0})"},
      {[](json::Object& o) { value_put_f64(o, "v", -0.0); }, R"({"v":-0.0})"},
      {[](json::Object& o) { value_put_f64(o, "v", 1e-310); }, R"({"v":1e-310})"},
      {[](json::Object& o) { value_put_f64(o, "v", std::numeric_limits<double>::max()); },
       R"({"v":1.7976931348623157e308})"},
      {[](json::Object& o) { value_put_f64(o, "v", 12); }, R"({"v":12.0})"},
      {[](json::Object& o) { value_put_u16(o, "v", 12); }, R"({"v":12})"},
      {[](json::Object& o) { value_put_exit_code(o, -1); }, R"({"exit_code":-1})"},
      {[](json::Object& o) { value_put_exit_code(o, 255); }, R"({"exit_code":255})"},
      {[](json::Object& o) { value_put_exit_code(o, std::nullopt); }, R"({"exit_code":null})"},
      {[](json::Object& o) { value_put_str_list(o, "v", {}); }, R"({"v":[]})"},
      {[](json::Object& o) { value_put_opt_str(o, "v", std::nullopt); }, R"({"v":null})"},
      {[](json::Object& o) {
         value_put_ports(o, std::vector<Port>{{"a", 1, std::nullopt}});
       },
       R"({"ports":[{"addr":"a","port":1}]})"},
      {[](json::Object& o) { value_put_series(o, std::vector<Sample>{Sample{}}); },
       R"({"series":[{"t":0.0}]})"},
      {[](json::Object& o) { value_put_truncated(o, "stdout", Truncated{}); },
       R"({"stdout":{"text":"","truncated":false,"total_bytes":0,"saved_bytes":0,"dropped_bytes":0}})"},
      {[](json::Object& o) {
         value_put_algorithms(o,
                              {{"macs", "m"}, {"kexalgorithms", "k"}, {"hostkeyalgorithms", "h"}});
       },
       R"({"algorithms":{"hostkeyalgorithms":"h","kexalgorithms":"k","macs":"m"}})"},
      {[](json::Object& o) { value_put_summary(o, {}); }, R"({"summary":{}})"},
      {[](json::Object& o) { value_put_proc_states(o, {}); }, R"({"proc_states":{}})"},
      {[](json::Object& o) { value_put_mem(o, std::nullopt); }, R"({"mem":null})"},
      {[](json::Object& o) { value_put_result(o, std::nullopt); }, R"({"result":null})"},
      {[](json::Object& o) { value_put_opt_error(o, std::nullopt); }, R"({"error":null})"},
      {[](json::Object& o) { value_put_opt_facts(o, std::nullopt); }, R"({"facts":null})"},
      {[](json::Object& o) { value_put_facts(o, Facts{}); }, R"({"facts":{}})"},
      {[](json::Object& o) {
         value_put_responders(o, std::vector<ResponderRule>{{"p", "r", false}});
       },
       R"({"responders":[{"pattern":"p","reply":"r","enter":false}]})"},
      {[](json::Object& o) {
         value_put_session_state(o, SessionState::kQuiet);
         value_put_u64(o, "n", 1);
         value_put_session_state(o, SessionState::kExited);
       },
       R"({"state":"exited","n":1})"},
      {[](json::Object& o) {
         value_put_job_state(o, JobState::kLost);
         value_put_prompt_kind(o, PromptKind::kPager);
         value_put_duration_ms(o, 5);
       },
       R"({"state":"lost","prompt":"pager","duration_ms":5})"},
  };
  for (const Case& c : cases) EXPECT_EQ(one(c.put), c.json);
}

TEST(CompactFieldWriters, Forms) {
  std::string out;
  json::ObjectWriter w(out);
  json_write_str_field(w, "a", "x\"y");
  json_write_opt_str_field(w, "b", std::nullopt);
  json_write_opt_u16_field(w, "cols", 65535);
  json_write_opt_u64_field(w, "c", std::nullopt);
  json_write_u64_field(w, "d", 18446744073709551615ULL);
  json_write_f64_field(w, "e", std::nan(""));
  json_write_exit_code_field(w, -2);
  json_write_env_pairs_field(w, "env", {});
  json_write_job_state_field(w, JobState::kExited);
  json_write_facts_field(w, std::nullopt);
  json_write_algorithms_field(w, {});
  json_write_error_field(w, Error(ErrorCode::kIo, "m"));
  json_write_wait_field(w, WaitSpec{});
  json_write_object_end(w);
  EXPECT_EQ(out, R"({"a":"x\"y","b":null,"cols":65535,"c":null,"d":18446744073709551615,"e":null,)"
                 R"("exit_code":-2,"env":[],"state":"exited","facts":null,"algorithms":{},)"
                 R"("error":{"code":"IO","message":"m"},"wait":{}})");
  std::string list;
  json_write_str_array(list, std::vector<std::string>{});
  json_write_str_array(list, std::vector<std::string>{"a", "b"});
  EXPECT_EQ(list, R"([]["a","b"])");
}

TEST(PersistentJsonPieces, IndentedRecord) {
  std::string out;
  json::PrettyWriter w(out);
  w.begin_array();
  w.element();
  w.begin_object();
  pretty_json_write_key(w, "id");
  json::write_string(w.out(), "s1");
  pretty_json_write_opt_str_value(w, "name", std::nullopt);
  pretty_json_write_opt_str_value(w, "tmux", "a\nb");
  pretty_json_write_u16_value(w, "cols", 65535);
  pretty_json_write_key(w, "no_autofill");
  json::write_bool(w.out(), false);
  w.end_object();
  w.end_array();
  EXPECT_EQ(out,
            "[\n  {\n    \"id\": \"s1\",\n    \"name\": null,\n    \"tmux\": \"a\\nb\",\n"
            "    \"cols\": 65535,\n    \"no_autofill\": false\n  }\n]");
  std::string empty;
  json::PrettyWriter e(empty);
  e.begin_array();
  e.end_array();
  EXPECT_EQ(empty, "[]");
}

}  // namespace
}  // namespace vorn
