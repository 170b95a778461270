// Held forwards, hosts, facts, host tests, keys, connections and settings.

#include <gtest/gtest.h>

#include "codec_test_util.hpp"

namespace vorn {
namespace {

using test::expect_golden;
using test::outcome;

ForwardInfo local_forward() {
  return ForwardInfo{"f1",     "web1", Spec{ForwardKind::kLocal, "127.0.0.1", 8080, "db", 5432},
                     "t0",     3,      true,
                     "L 8080", 0,      std::nullopt,
                     0};
}

TEST(ForwardInfoJson, Golden) {
  expect_golden(
      local_forward(),
      R"({"id":"f1","host":"web1","spec":{"kind":"local","bind_addr":"127.0.0.1",)"
      R"("bind_port":8080,"target_host":"db","target_port":5432},"created_at":"t0",)"
      R"("connections":3,"alive":true,"description":"L 8080","failures":0,"reconnects":0})");
  ForwardInfo remote = local_forward();
  remote.spec = {ForwardKind::kDynamic, "::", 65535, "", 0};
  remote.failures = 2;
  remote.last_error = "refused";
  remote.reconnects = 18446744073709551615ULL;
  expect_golden(remote, R"({"id":"f1","host":"web1","spec":{"kind":"dynamic","bind_addr":"::",)"
                        R"("bind_port":65535,"target_host":"","target_port":0},"created_at":"t0",)"
                        R"("connections":3,"alive":true,"description":"L 8080","failures":2,)"
                        R"("last_error":"refused","reconnects":18446744073709551615})");
  std::vector<ForwardInfo> none;
  EXPECT_EQ(json::to_compact(list_to_value<ForwardInfo>(none)), "[]");
}

TEST(ForwardInfoJson, ReadingRules) {
  const std::string spec =
      R"({"kind":"local","bind_addr":"a","bind_port":1,"target_host":"b","target_port":2})";
  auto obj = [&](std::string extra) {
    return R"({"id":"f","host":"h","spec":)" + spec +
           R"(,"created_at":"t","connections":0,"alive":false,"description":"d")" + extra + "}";
  };
  const std::string seven = R"(["f","h",)" + spec + R"(,"t",0,false,"d"])";
  const std::pair<std::string, std::string> cases[] = {
      {obj(""), "ok"},
      {obj(R"(,"last_error":null,"newer":{"x":[1]})"), "ok"},
      {seven, "ok"},
      {R"(["f","h",)" + spec + R"(,"t",0,false])",
       "invalid length 6, expected struct ForwardInfo with 10 elements"},
      {R"(["f","h",)" + spec + R"(,"t",0,false,"d",0,null,0,1])",
       "invalid length 11, expected fewer elements in array"},
      {R"({"id":"f","host":"h","spec":)" + spec +
           R"(,"created_at":"t","connections":0,"alive":true})",
       "missing field `description`"},
      {obj(R"(,"connections":-1)"), "invalid value: integer `-1`, expected u64"},
      {R"({"id":"f","connections":1.5})", "invalid type: floating point `1.5`, expected u64"},
      {R"({"spec":{"kind":"tunnel"}})",
       "unknown variant `tunnel`, expected one of `local`, `remote`, `dynamic`"},
      {R"({"spec":{"kind":"local"}})", "missing field `bind_addr`"},
      {R"({"spec":["local","a",1,"b"]})", "invalid length 4, expected struct Spec with 5 elements"},
      {R"({"spec":["local","a",1,"b",2,3]})", "invalid length 6, expected fewer elements in array"},
      {"null", "invalid type: null, expected struct ForwardInfo"},
  };
  for (const auto& [text, expected] : cases) {
    EXPECT_EQ(outcome(test::read_value<ForwardInfo>(text)), expected) << text;
  }
  // A repeated key is refused where one can stand: in the text.
  EXPECT_EQ(outcome(test::read_stream<ForwardInfo>(obj(R"(,"alive":true)"))),
            "duplicate field `alive`");
  ForwardInfo read = *test::read_value<ForwardInfo>(seven);
  EXPECT_EQ(read.failures, 0U);
  EXPECT_EQ(read.last_error, std::nullopt);
}

TEST(HostJson, Golden) {
  Host bare;
  bare.alias = "web1";
  bare.host = "10.0.0.1";
  bare.user = "deploy";
  expect_golden(bare, R"({"alias":"web1","host":"10.0.0.1","port":22,"user":"deploy"})");

  Host full = bare;
  full.port = 2222;
  full.key = "~/.ssh/id";
  full.key_name = "k";
  full.jump = "bastion";
  full.tags = {"prod"};
  full.note = "n";
  full.encoding = "gbk";
  full.facts = Facts{};
  full.proxy_command = "nc %h %p";
  full.identity_files = {"a", "b"};
  full.certificate = "c";
  full.identities_only = false;
  full.host_key_alias = "hka";
  full.host_key_policy = "strict";
  full.known_hosts_files = {"kh"};
  full.legacy_algos = true;
  full.algorithms = {{"macs", "hmac-sha2-256"}, {"ciphers", "aes128-ctr"}};
  full.config_errors = {"e"};
  full.config_warnings = {"w"};
  full.compression = true;
  full.expires = "2025-01-01T00:00:00+00:00";
  expect_golden(
      full,
      R"({"alias":"web1","host":"10.0.0.1","port":2222,"user":"deploy","key":"~/.ssh/id",)"
      R"("key_name":"k","jump":"bastion","tags":["prod"],"note":"n","encoding":"gbk","facts":{},)"
      R"("proxy_command":"nc %h %p","identity_files":["a","b"],"certificate":"c",)"
      R"("identities_only":false,"host_key_alias":"hka","host_key_policy":"strict",)"
      R"("known_hosts_files":["kh"],"legacy_algos":true,)"
      R"("algorithms":{"ciphers":"aes128-ctr","macs":"hmac-sha2-256"},"config_errors":["e"],)"
      R"("config_warnings":["w"],"compression":true,"expires":"2025-01-01T00:00:00+00:00"})");
  EXPECT_EQ(json::to_compact(list_to_value(std::span<const Host>(&bare, 1))),
            R"([{"alias":"web1","host":"10.0.0.1","port":22,"user":"deploy"}])");

  Facts facts;
  expect_golden(facts, "{}");
  facts.os = "linux";
  facts.utf8_locale = "C.UTF-8";
  expect_golden(facts, R"({"os":"linux","utf8_locale":"C.UTF-8"})");
}

TEST(ConnectionRecordsJson, Golden) {
  HostTestResult test{"web1", true, "agent", 12, Facts{}, std::nullopt, std::nullopt};
  expect_golden(test, R"({"host":"web1","ok":true,"auth":"agent","connect_ms":12,"facts":{}})");
  test.facts.kernel = "6.1";
  test.host_key = "SHA256:x";
  test.banner = "hi";
  expect_golden(test, R"({"host":"web1","ok":true,"auth":"agent","connect_ms":12,)"
                      R"("facts":{"kernel":"6.1"},"host_key":"SHA256:x","banner":"hi"})");

  expect_golden(KeyInfo{"k", "ed25519", "SHA256:f", "ssh-ed25519 AAAA k", "/home/keys/k"},
                R"({"name":"k","algorithm":"ed25519","fingerprint":"SHA256:f",)"
                R"("public_key":"ssh-ed25519 AAAA k","path":"/home/keys/k"})");

  expect_golden(ConnInfo{"web1", "publickey", 5, 1, 1},
                R"({"alias":"web1","auth":"publickey","age_secs":5,"idle_secs":1})");
  expect_golden(ConnInfo{"web1", "password", 5, 1, 0},
                R"({"alias":"web1","auth":"password","age_secs":5,"idle_secs":1,"conns":0})");
  expect_golden(ConnInfo{"web1", "password", 5, 1, 2},
                R"({"alias":"web1","auth":"password","age_secs":5,"idle_secs":1,"conns":2})");
}

TEST(ConfigJson, Golden) {
  const std::string defaults =
      R"({"max_output_bytes":16000,"output_file_max_bytes":1073741824,"exec_concurrency":32,)"
      R"("exec_queue_limit":128,"exec_per_host":8,"exec_queue_timeout_secs":30,"operation_limit":128,)"
      R"("exec_timeout_secs":100,"connect_timeout_secs":15,"keepalive_secs":30,)"
      R"("daemon_idle_exit_secs":3600,"session_idle_close_secs":3600,"connection_idle_secs":900,)"
      R"("session_cols":200,"session_rows":50,"host_key_policy":"tofu","use_system_known_hosts":true,)"
      R"("use_agent":true,"use_default_keys":true,"compression":false,"responders":[],)"
      R"("outputs_retention_hours":48,)"
      R"("busy_patterns":["(?i)\\besc to (interrupt|cancel)\\b","(?i)\\bctrl\\+c to (interrupt|cancel|stop)\\b"],)"
      R"("backup_keep":20,"backup_retention_days":30,"job_retention_days":30,"event_log":true,)"
      R"("event_log_max_mb":32,"event_log_keep":10})";
  expect_golden(Config{}, defaults);
  EXPECT_EQ(to_value(Config{}).as_object().size(), 29U);

  Config changed;
  changed.responders = {{"p", "r", false}};
  changed.busy_patterns.clear();
  std::string text;
  serialize_json(changed, text);
  EXPECT_NE(text.find(R"("responders":[{"pattern":"p","reply":"r","enter":false}])"),
            std::string::npos);
  EXPECT_NE(text.find(R"("busy_patterns":[])"), std::string::npos);
}

}  // namespace
}  // namespace vorn
