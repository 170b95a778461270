#include "core/ipc/request.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/ipc/wire_enums.hpp"

namespace vorn {
namespace {

// The variant's alternatives and the name table must stay in the same order:
// the index is the method on the wire.
TEST(RequestTable, VariantOrderMatchesNames) {
  struct Case {
    Request::Params params;
    std::string_view name;
  };
  const Case cases[] = {
      {req::Ping{}, "ping"},
      {req::DaemonStatus{}, "daemon_status"},
      {req::HostTrust{}, "host_trust"},
      {ExecParams{}, "exec"},
      {req::ExecStart{}, "exec_start"},
      {req::OperationList{}, "operation_list"},
      {OpenParams{}, "session_open"},
      {req::SessionList{}, "session_list"},
      {JobStartParams{}, "job_start"},
      {req::JobStatus{}, "job_status"},
      {req::Copy{}, "copy"},
      {req::Status{}, "status"},
      {req::ForwardList{}, "forward_list"},
      {req::ForwardStop{}, "forward_stop"},
  };
  for (const Case& c : cases) {
    Request r{c.params};
    EXPECT_EQ(r.method_name(), c.name);
    EXPECT_EQ(request_method_index(c.name), r.method());
  }
  EXPECT_EQ(request_method_index("Ping"), std::nullopt);
  EXPECT_EQ(request_method_index("ping "), std::nullopt);

  // The record names in messages ("unit variant Request::Ping") are the
  // method names in CamelCase.
  for (std::size_t i = 0; i < kRequestMethodCount; ++i) {
    std::string camel;
    bool upper = true;
    for (char c : kRequestMethodNames[i]) {
      if (c == '_') {
        upper = true;
        continue;
      }
      camel += upper ? static_cast<char>(c - 'a' + 'A') : c;
      upper = false;
    }
    EXPECT_EQ(kRequestVariantNames[i], camel) << i;
  }

  std::vector<std::size_t> units;
  for (std::size_t i = 0; i < kRequestMethodCount; ++i) {
    if (request_method_is_unit(i)) units.push_back(i);
  }
  EXPECT_EQ(units, (std::vector<std::size_t>{0, 1, 2, 13, 23, 43}));
}

TEST(WireEnums, NamesReadBackExactly) {
  for (std::size_t i = 0; i < WireNames<SessionState>::kNames.size(); ++i) {
    auto s = static_cast<SessionState>(i);
    EXPECT_EQ(enum_from_name<SessionState>(wire_name(s)), s);
  }
  EXPECT_EQ(wire_name(PromptKind::kInput), "input");
  EXPECT_EQ(wire_name(JobState::kKilled), "killed");
  EXPECT_EQ(wire_name(Severity::kCritical), "critical");
  EXPECT_EQ(wire_name(ForwardKind::kDynamic), "dynamic");
  EXPECT_EQ(wire_name(ErrorCode::kBusy), "BUSY");
  EXPECT_EQ(enum_from_name<JobState>("killed"), JobState::kKilled);
  EXPECT_EQ(enum_from_name<JobState>("kill"), std::nullopt);
  EXPECT_EQ(enum_from_name<SessionState>("Running"), std::nullopt);
  EXPECT_EQ(enum_from_name<SessionState>("running "), std::nullopt);
}

}  // namespace
}  // namespace vorn
