// The status record, its sub-records and findings.

#include "core/ipc/probe_codec.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "codec_test_util.hpp"

namespace vorn {
namespace {

using test::expect_golden;
using test::outcome;

constexpr const char* kOs =
    R"({"kind":"Linux","kernel":"6.1","arch":"x86_64","hostname":"h","uptime_secs":5})";

Status minimal() {
  Status s;
  s.host = "web1";
  s.os = {"Linux", std::nullopt, "6.1", "x86_64", "h", 5};
  s.collected_at = "2025-03-01T14:05:09.123+01:00";
  s.duration_ms = 9;
  return s;
}

TEST(StatusJson, Golden) {
  Status bare = minimal();
  expect_golden(bare,
                std::string(R"({"host":"web1","os":)") + kOs +
                    R"(,"services_checked":false,"collected_at":"2025-03-01T14:05:09.123+01:00",)"
                    R"("duration_ms":9})");

  Status window = bare;
  window.oom_window = "24h";
  window.services_checked = true;
  expect_golden(window, std::string(R"({"host":"web1","os":)") + kOs +
                            R"(,"services_checked":true,"oom_window":"24h","collected_at":)"
                            R"("2025-03-01T14:05:09.123+01:00","duration_ms":9})");

  Status full = bare;
  full.os.name = "Debian GNU/Linux 12";
  full.cpu = Cpu{4, 12, 8, 4, std::nullopt, std::nullopt, 88};
  full.load = LoadAvg{0.5, 1, 1.25};
  full.mem = Mem{12, 6, 6, 50, 0, 0};
  full.disks = {{"/", "ext4", 100, 40, 60, 40, 3.5},
                {"/boot", "vfat", 1, 0.5, 0.5, 50, std::nullopt}};
  full.disk_io = {{"sda", 1, 2, 3}};
  full.net = {{"eth0", 1.5, 2, 300, 400}};
  full.top_cpu = {{4242, "www", 99.5, 1, 10, 3600, "R", "nginx"}};
  full.top_mem = full.top_cpu;
  full.proc_states = {{"R", 1}, {"S", 120}};
  full.ports = {{"0.0.0.0", 22, "sshd"}, {"::", 80, std::nullopt}};
  full.failed_units = {"x.service"};
  full.containers = {{"db", "Up 2 hours", "postgres:16"}};
  full.pressure = {"cpu some avg10=0.00"};
  full.oom_events = {"Killed process 1"};
  full.oom_window = "boot";
  full.findings = {{Severity::kInfo, "ok", std::nullopt}};
  full.notes = {"n"};
  expect_golden(
      full,
      R"({"host":"web1","os":{"kind":"Linux","name":"Debian GNU/Linux 12","kernel":"6.1",)"
      R"("arch":"x86_64","hostname":"h","uptime_secs":5},)"
      R"("cpu":{"cores":4,"usage_pct":12.0,"user_pct":8.0,"system_pct":4.0,"idle_pct":88.0},)"
      R"("load":[0.5,1.0,1.25],)"
      R"("mem":{"total_mb":12,"used_mb":6,"available_mb":6,"used_pct":50.0,"swap_total_mb":0,"swap_used_mb":0},)"
      R"("disks":[{"mount":"/","fs":"ext4","size_gb":100.0,"used_gb":40.0,"avail_gb":60.0,"used_pct":40.0,)"
      R"("inodes_used_pct":3.5},{"mount":"/boot","fs":"vfat","size_gb":1.0,"used_gb":0.5,"avail_gb":0.5,)"
      R"("used_pct":50.0}],)"
      R"("disk_io":[{"device":"sda","read_kbs":1.0,"write_kbs":2.0,"util_pct":3.0}],)"
      R"("net":[{"iface":"eth0","rx_kbs":1.5,"tx_kbs":2.0,"rx_total_mb":300.0,"tx_total_mb":400.0}],)"
      R"("top_cpu":[{"pid":4242,"user":"www","cpu_pct":99.5,"mem_pct":1.0,"rss_mb":10.0,)"
      R"("elapsed_secs":3600,"stat":"R","command":"nginx"}],)"
      R"("top_mem":[{"pid":4242,"user":"www","cpu_pct":99.5,"mem_pct":1.0,"rss_mb":10.0,)"
      R"("elapsed_secs":3600,"stat":"R","command":"nginx"}],)"
      R"("proc_states":{"R":1,"S":120},)"
      R"("ports":[{"addr":"0.0.0.0","port":22,"process":"sshd"},{"addr":"::","port":80}],)"
      R"("failed_units":["x.service"],"services_checked":false,)"
      R"("containers":[{"name":"db","status":"Up 2 hours","image":"postgres:16"}],)"
      R"("pressure":["cpu some avg10=0.00"],"oom_events":["Killed process 1"],"oom_window":"boot",)"
      R"("findings":[{"severity":"info","message":"ok"}],"notes":["n"],)"
      R"("collected_at":"2025-03-01T14:05:09.123+01:00","duration_ms":9})");
}

std::string with(std::string_view extra) {
  return std::string(R"({"host":"web1","os":)") + kOs + R"(,"collected_at":"t","duration_ms":9)" +
         std::string(extra) + "}";
}

TEST(StatusJson, ReadingRules) {
  std::string array22 =
      std::string(R"(["web1",)") + kOs +
      R"(,null,null,null,[],[],[],[],[],{},[],[],false,[],[],[],null,[],[],"t",9])";
  std::string array21 = array22.substr(0, array22.size() - 3) + "]";
  std::string array23 = array22.substr(0, array22.size() - 1) + ",0]";
  const std::pair<std::string, std::string> cases[] = {
      {with(""), "ok"},
      {array22, "ok"},
      {array21, "invalid length 21, expected struct Status with 22 elements"},
      {array23, "invalid length 23, expected fewer elements in array"},
      {std::string(R"({"os":)") + kOs + R"(,"collected_at":"t"})", "missing field `host`"},
      {std::string(R"({"host":"a","os":)") + kOs + R"(,"duration_ms":1})",
       "missing field `collected_at`"},
      {with(R"(,"future":{"x":[1,{"y":null}]})"), "ok"},
      {with(R"(,"cpu":null,"mem":null,"load":null,"oom_window":null)"), "ok"},
      {with(R"(,"disks":null)"), "invalid type: null, expected a sequence"},
      {with(R"(,"load":[1,2])"), "invalid length 2, expected an array of length 3"},
      {with(R"(,"load":[1,2,3,4])"), "invalid length 4, expected fewer elements in array"},
      {with(R"(,"proc_states":{"R":-1})"), "invalid value: integer `-1`, expected u64"},
      {with(R"(,"top_cpu":[{"pid":4294967296}])"),
       "invalid value: integer `4294967296`, expected u32"},
      {with(R"(,"ports":[{"addr":"a","port":65536}])"),
       "invalid value: integer `65536`, expected u16"},
      {with(R"(,"cpu":{"cores":4.0})"), "invalid type: floating point `4.0`, expected u32"},
      {with(R"(,"cpu":[4,1,1,1,null,null])"),
       "invalid length 6, expected struct Cpu with 7 elements"},
      {with(R"(,"disks":[["/","ext4",1,1,1,1]])"), "ok"},
      {"[]", "invalid length 0, expected struct Status with 22 elements"},
      {"true", "invalid type: boolean `true`, expected struct Status"},
  };
  for (const auto& [text, expected] : cases) {
    EXPECT_EQ(outcome(test::read_value<Status>(text)), expected) << text;
  }
  Status read = *test::read_value<Status>(
      with(R"(,"load":[1,2,3],"top_cpu":[[1,"u",1,2,3,4,"S","c"]],"ports":[["::1",22]])"));
  EXPECT_EQ(read.load, (LoadAvg{1.0, 2.0, 3.0}));
  EXPECT_EQ(read.top_cpu[0].rss_mb, 3.0);
  EXPECT_EQ(read.ports[0], (Port{"::1", 22, std::nullopt}));
  EXPECT_FALSE(read.cpu || read.mem || read.oom_window);
  EXPECT_FALSE(read.services_checked);
}

// A value that could not be measured (NaN or infinite) is written as null; the
// record must still read back, with NaN in its place.
TEST(StatusJson, NonFiniteFloatsReadBack) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  Status s = minimal();
  s.cpu = Cpu{2, nan, 1, 1, inf, std::nullopt, 0};
  s.load = LoadAvg{nan, 1, -inf};
  s.mem = Mem{1, 1, 0, inf, 0, 0};
  s.disks = {{"/", "ext4", nan, 1, 1, 1, nan}};
  std::string text = json::to_compact(to_value(s));
  EXPECT_NE(text.find(R"("usage_pct":null)"), std::string::npos);
  EXPECT_NE(text.find(R"("load":[null,1.0,null])"), std::string::npos);

  auto back = test::read_value<Status>(text);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_TRUE(std::isnan(back->cpu->usage_pct));
  EXPECT_TRUE(std::isnan(back->mem->used_pct));
  EXPECT_TRUE(std::isnan((*back->load)[0]) && std::isnan((*back->load)[2]));
  EXPECT_TRUE(std::isnan(back->disks[0].size_gb));
  // In an optional float, null stays "not measured".
  EXPECT_EQ(back->cpu->iowait_pct, std::nullopt);
  EXPECT_EQ(back->disks[0].inodes_used_pct, std::nullopt);
}

// The diag report embeds a partial status: only some keys, absent records as
// null and empty lists as []. It reads with the missing fields defaulted.
TEST(StatusJson, PartialStatusOfDiagReads) {
  Status s = minimal();
  s.mem = Mem{8, 4, 4, 50, 0, 0};
  s.failed_units = {"a.service"};
  json::Object partial;
  partial.insert("os", to_value(s.os));
  partial.insert("cpu", to_value(s.cpu));
  partial.insert("load", load_to_value(s.load));
  partial.insert("mem", to_value(s.mem));
  partial.insert("disks", list_to_value<Disk>(s.disks));
  partial.insert("top_cpu", list_to_value<Proc>(s.top_cpu));
  partial.insert("top_mem", list_to_value<Proc>(s.top_mem));
  partial.insert("failed_units", json::Value(json::Array{json::Value("a.service")}));
  const json::Value value(std::move(partial));
  EXPECT_EQ(json::to_compact(value),
            std::string(R"({"os":)") + kOs +
                R"(,"cpu":null,"load":null,"mem":{"total_mb":8,"used_mb":4,"available_mb":4,)"
                R"("used_pct":50.0,"swap_total_mb":0,"swap_used_mb":0},"disks":[],"top_cpu":[],)"
                R"("top_mem":[],"failed_units":["a.service"]})");

  EXPECT_EQ(outcome(from_value<Status>(json::Value(value))), "missing field `host`");
  auto read = partial_status_from_value(json::Value(value));
  ASSERT_TRUE(read) << read.error().message();
  Status expected = s;
  expected.host.clear();
  expected.collected_at.clear();
  expected.duration_ms = 0;
  EXPECT_EQ(*read, expected);
  // Wrong values are still refused.
  EXPECT_EQ(outcome(partial_status_from_value(*json::parse_value(R"({"disks":null})"))),
            "invalid type: null, expected a sequence");
}

TEST(FindingsJson, ListReading) {
  const std::pair<const char*, const char*> cases[] = {
      {"[]", "ok"},
      {R"([{"severity":"warning","message":"m","suggestion":null,"extra":[1]}])", "ok"},
      {R"([["critical","m"]])", "ok"},
      {R"([["critical","m","s"]])", "ok"},
      {R"([["critical"]])", "invalid length 1, expected struct Finding with 3 elements"},
      {R"([["critical","m","s",1]])", "invalid length 4, expected fewer elements in array"},
      {R"([{"severity":"info"}])", "missing field `message`"},
      {R"([{"severity":"fatal","message":"m"}])",
       "unknown variant `fatal`, expected one of `info`, `warning`, `critical`"},
      {R"([{"severity":{"info":null},"message":"m"}])", "ok"},
      {R"([{"severity":"info","message":"m","suggestion":5}])",
       "invalid type: integer `5`, expected a string"},
      {R"({})", "invalid type: map, expected a sequence"},
      {R"([1])", "invalid type: integer `1`, expected struct Finding"},
  };
  for (const auto& [text, expected] : cases) {
    EXPECT_EQ(outcome(list_from_value<Finding>(*json::parse_value(text))), expected) << text;
  }
  std::vector<Finding> list = *list_from_value<Finding>(
      *json::parse_value(R"([{"severity":"warning","message":"m","suggestion":null}])"));
  EXPECT_EQ(list[0], (Finding{Severity::kWarning, "m", std::nullopt}));
  EXPECT_EQ(json::to_compact(list_to_value<Finding>(list)),
            R"([{"severity":"warning","message":"m"}])");
}

// Endpoint, Proc and Port as their readers take them from a JSON value.
TEST(SmallRecordReaders, Shapes) {
  struct Case {
    const char* text;
    std::string (*read)(const char*);
    const char* expected;
  };
  auto endpoint = [](const char* t) {
    return outcome(from_value<Endpoint>(*json::parse_value(t)));
  };
  auto procs = [](const char* t) { return outcome(list_from_value<Proc>(*json::parse_value(t))); };
  auto ports = [](const char* t) { return outcome(list_from_value<Port>(*json::parse_value(t))); };
  const Case cases[] = {
      {R"({"path":"/x"})", endpoint, "ok"},
      {R"({"host":null,"path":"/x","mode":"0644"})", endpoint, "ok"},
      {R"(["web1","/x"])", endpoint, "ok"},
      {R"([null,"/x"])", endpoint, "ok"},
      {"[]", endpoint, "invalid length 1, expected struct Endpoint with 2 elements"},
      {R"(["/x"])", endpoint, "invalid length 1, expected struct Endpoint with 2 elements"},
      {R"(["a","/x",1])", endpoint, "invalid length 3, expected fewer elements in array"},
      {R"({"host":"a"})", endpoint, "missing field `path`"},
      {R"("a")", endpoint, R"(invalid type: string "a", expected struct Endpoint)"},
      {R"([{"pid":1,"stat":"S"}])", procs, "missing field `user`"},
      {R"([{"pid":-1}])", procs, "invalid value: integer `-1`, expected u32"},
      // A wrong value is reported before a missing field: fields are checked as they come.
      {R"([{"user":5}])", procs, "invalid type: integer `5`, expected a string"},
      {R"([{"pid":1.5,"user":"u"}])", procs, "invalid type: floating point `1.5`, expected u32"},
      {R"([[1,"u",1,1,1,1,"S"]])", procs, "invalid length 7, expected struct Proc with 8 elements"},
      {R"([{"pid":1,"user":"u","cpu_pct":5,"mem_pct":1,"rss_mb":1,"elapsed_secs":1,"stat":"S","command":"c"}])",
       procs, "ok"},
      {R"([["a",22]])", ports, "ok"},
      {R"([{"addr":"a","port":70000}])", ports, "invalid value: integer `70000`, expected u16"},
      {R"(["a"])", ports, R"(invalid type: string "a", expected struct Port)"},
      {R"({"a":1})", ports, "invalid type: map, expected a sequence"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.read(c.text), c.expected) << c.text;
  EXPECT_EQ(*from_value<Endpoint>(*json::parse_value(R"([null,"/x"])")),
            (Endpoint{std::nullopt, "/x"}));
}

}  // namespace
}  // namespace vorn
