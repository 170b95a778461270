// exec and the recoverable operations. The registry's calls that read or write record
// files run on the blocking pool.

#include "core/async/blocking_impl.hpp"
#include "core/duration.hpp"
#include "core/ipc/record_codec.hpp"
#include "core/ipc/result_values.hpp"
#include "engine/dispatch_arms.hpp"
#include "engine/engine.hpp"

namespace vorn {
namespace {

json::Value record_value(const Record& r) { return to_value(r); }

asio::awaitable<Result<json::Value>> record_answer(Result<Record> r) {
  if (!r.ok()) co_return std::move(r).error();
  co_return record_value(*r);
}

}  // namespace

ArmResult arm_exec_watched(std::shared_ptr<Engine> engine, ExecParams params,
                           std::shared_ptr<OperationLive> client_gone) {
  VORN_CO_ASSIGN(auto results,
                 co_await engine->exec_hosts(std::move(params), std::move(client_gone)));
  co_return list_to_value<ExecResult>(results);
}

ArmResult arm_exec(std::shared_ptr<Engine> engine, ExecParams params) {
  return arm_exec_watched(std::move(engine), std::move(params), nullptr);
}

ArmResult arm_exec_start(std::shared_ptr<Engine> engine, req::ExecStart params) {
  auto registry = engine->operations();
  auto start = [&] {
    return registry->start(engine, std::move(params.id), std::move(params.params));
  };
  co_return co_await record_answer(co_await run_blocking(start));
}

ArmResult arm_operation_status(std::shared_ptr<Engine> engine, req::OperationStatus params) {
  auto registry = engine->operations();
  auto status = [&] { return registry->status(params.id); };
  co_return co_await record_answer(co_await run_blocking(status));
}

ArmResult arm_operation_wait(std::shared_ptr<Engine> engine, req::OperationWait params) {
  co_return co_await record_answer(co_await engine->operations()->wait(
      std::move(params.id), duration_from_ms(params.timeout_ms)));
}

ArmResult arm_operation_read(std::shared_ptr<Engine> engine, req::OperationRead params) {
  auto registry = engine->operations();
  auto read = [&] {
    return registry->read_output(params.id, params.host, params.stream, params.offset,
                                 params.limit);
  };
  co_return co_await run_blocking(read);
}

ArmResult arm_operation_cancel(std::shared_ptr<Engine> engine, req::OperationCancel params) {
  auto registry = engine->operations();
  co_return co_await record_answer(co_await registry->cancel(std::move(params.id)));
}

ArmResult arm_operation_list(std::shared_ptr<Engine> engine, req::OperationList) {
  auto registry = engine->operations();
  auto list = [&] { return registry->list(); };
  VORN_CO_ASSIGN(auto values, co_await run_blocking(list));
  co_return values_into_result(std::move(values));
}

}  // namespace vorn
