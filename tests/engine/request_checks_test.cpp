// Values no handler can serve as asked are refused before anything is looked up or
// sent: a NUL byte in a command, path or environment text, and an exec timeout of 0.

#include "engine/request_checks.hpp"

#include <gtest/gtest.h>

#include "env/engine_env.hpp"

namespace vorn::test {
namespace {

// The length of 3 is needed: built from the literal alone, the string would end at the NUL and
// hold just "a", and no case below would carry the byte it tests.
const std::string kNul("a\0b", 3);

// The whole error is built here, so the cases compare the full message and not only its code.
// `field` has to match the engine's wording exactly, as in "the value of B in env contains a NUL
// byte, ...".
Error nul_in(const std::string& field) {
  return Error::usage(field + " contains a NUL byte, which a remote command or path cannot carry");
}

TEST(RequestChecks, NulBytesAreRefusedNamingTheField) {
  ExecParams exec = exec_on("web1", "true");
  // Each case changes a fresh copy of the valid `exec`, so the one altered field is the sole
  // reason for a refusal.
  auto exec_with = [&](auto change) {
    ExecParams p = exec;
    change(p);
    return p;
  };
  JobStartParams job{.host = "web1", .command = "true"};
  req::Logs logs{.host = "web1"};
  logs.grep = kNul;
  const std::pair<Request, std::string> cases[] = {
      {Request{exec_with([](ExecParams& p) { p.command = "echo " + kNul; })}, "command"},
      {Request{exec_with([](ExecParams& p) { p.cwd = "/tmp/" + kNul; })}, "cwd"},
      {Request{exec_with([](ExecParams& p) {
         // The sound entry A comes along so that the error must pick out B as the variable at
         // fault.
         p.env = {{"A", "1"}, {"B", kNul}};
       })},
       "the value of B in env"},
      {Request{exec_with([](ExecParams& p) {
         // A bad name is not repeated in the expected text, unlike a bad value, which is reported
         // under its variable's name.
         p.env = {{kNul, "1"}};
       })},
       "a name in env"},
      {Request{exec_with([](ExecParams& p) {
         p.env_secrets = {{"T", kNul}};
       })},
       "the secret name of T in env_secrets"},
      {Request{req::ExecStart{"op1", exec_with([](ExecParams& p) { p.command = kNul; })}},
       "command"},
      {Request{JobStartParams{.host = "web1", .command = kNul}}, "command"},
      {Request{JobStartParams{.host = "web1", .command = "true", .cwd = kNul}}, "cwd"},
      {Request{JobStartParams{.host = "web1", .command = "true", .env = {{"X", kNul}}}},
       "the value of X in env"},
      {Request{req::SessionRun{.id = "s1", .command = kNul}}, "command"},
      {Request{req::FileRead{.host = "web1", .path = kNul}}, "path"},
      {Request{req::FileWrite{.host = "web1", .path = kNul}}, "path"},
      {Request{req::FileEdit{.host = "web1", .path = kNul}}, "path"},
      {Request{req::FileLs{.host = "web1", .path = kNul}}, "path"},
      {Request{req::FileStat{.host = "web1", .path = kNul}}, "path"},
      {Request{
           req::Copy{.srcs = {{std::nullopt, "a"}, {"web1", kNul}}, .dst = {std::nullopt, "."}}},
       "a source path"},
      {Request{req::Copy{.srcs = {{std::nullopt, "a"}}, .dst = {"web1", kNul}}},
       "the destination path"},
      {Request{logs}, "grep"},
  };
  EngineEnv env;
  for (const auto& [request, field] : cases) {
    SCOPED_TRACE(field + " of " + std::string(request.method_name()));
    // The check is called directly first, which pins its own result apart from the engine's.
    EXPECT_EQ(check_request_values(request).error(), nul_in(field));
    // Through the engine: refused before the host is looked up (none is saved).
    Answer a = env.call(request);
    // Fatal, because the next line reads an error that an accepted request would not have.
    ASSERT_FALSE(a.ok());
    EXPECT_EQ(a.error(), nul_in(field));
  }
  // The same texts without the NUL pass; a NUL where texts are data does too.
  EXPECT_TRUE(check_request_values(Request{exec}).ok());
  EXPECT_TRUE(check_request_values(Request{job}).ok());
  // Session input and the text an edit looks for are content rather than a command or path, so the
  // same three bytes pass here.
  EXPECT_TRUE(check_request_values(Request{req::SessionSend{.id = "s1", .text = kNul}}).ok());
  EXPECT_TRUE(
      check_request_values(Request{req::FileEdit{.host = "h", .path = "/p", .old = kNul}}).ok());
}

TEST(RequestChecks, AnExecTimeoutOfZeroIsRefused) {
  // Code, message and hint are all compared, so a change to any of these texts in the engine must
  // be repeated here.
  const Error zero(ErrorCode::kUsage,
                   "timeout_ms must be at least 1; 0 would stop the command as soon as it "
                   "started",
                   "leave the timeout out for the default, or give one such as `--timeout 30s`");
  ExecParams p = exec_on("web1", "true");
  p.timeout_ms = 0;
  EngineEnv env;
  // No host is saved in this `env`, so getting the timeout error also shows that it comes before
  // the host lookup.
  EXPECT_EQ(env.call(Request{p}).error(), zero);
  EXPECT_EQ(env.call(Request{req::ExecStart{"op1", p}}).error(), zero);
  // 1 is the smallest accepted value, which pins the boundary right next to the refused 0.
  p.timeout_ms = 1;
  EXPECT_TRUE(check_request_values(Request{p}).ok());
  // An unset timeout is distinct from 0 and passes.
  p.timeout_ms.reset();
  EXPECT_TRUE(check_request_values(Request{p}).ok());
  // A wait of 0 asks once without waiting: meaningful, so left alone.
  EXPECT_TRUE(check_request_values(Request{req::JobWait{"jabc234", 0, 0}}).ok());
  EXPECT_TRUE(check_request_values(Request{req::OperationWait{"op1", 0}}).ok());
}

}  // namespace
}  // namespace vorn::test
