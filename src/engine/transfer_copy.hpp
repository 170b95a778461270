#pragma once
// The copy engine's own state between planning and carrying out (transfer*.cpp only).

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "engine/transfer_impl.hpp"

namespace vorn {

struct PlanContext {
  std::vector<Endpoint> srcs;
  Endpoint dst;
  CopyOptions opts;
  std::optional<std::uint32_t> mode;
  std::map<std::string, std::shared_ptr<HostContext>> contexts;
  Side dst_side = nullptr;
  Side current_src_side = nullptr;  // the side of the source being walked
  CopyPlan plan;

  Side side_of(const Endpoint& e) const {
    if (!e.host) return nullptr;
    auto it = contexts.find(*e.host);
    return it == contexts.end() ? nullptr : it->second.get();
  }
};

/// Steps 1-4 of a copy: sources, destination, root folders, the plan, the targets.
asio::awaitable<Result<void>> plan_copy(PlanContext& ctx, std::vector<std::string>& targets,
                                        std::size_t& top_folders);

/// The whole copy on prepared contexts: planning, comparison, dry run or execution.
asio::awaitable<Result<CopyResult>> copy_tree(std::shared_ptr<PlanContext> ctx);

}  // namespace vorn
