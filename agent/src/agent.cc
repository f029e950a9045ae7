/*
 * Builds the agent's shared state and the Agent that holds it. Agent::create checks the limits and
 * sets the Vfs's HTTP pool cap and concurrency to backend_concurrency, then wraps the Vfs, limits
 * and optional Db in one shared State. next_id draws job ids from that State's atomic counter.
 */
#include "wexa/agent/agent.h"

#include <utility>

namespace wexa::agent {

// Both permit pools start with backend_concurrency permits, so each is capped at the same 1..=64
// that validate enforces.
State::State(std::string workspace_name, std::shared_ptr<vfs::Vfs> vfs, Limits limits,
             std::optional<Db> db)
    : workspace_name(std::move(workspace_name)),
      vfs(std::move(vfs)),
      backend_permits(limits.backend_concurrency),
      limits(limits),
      db(std::move(db)),
      request_permits(limits.backend_concurrency) {}

std::string next_id(State& state) {
  // Relaxed order is enough because only distinct values are needed: concurrent callers get 0, 1,
  // 2 and so on, each value once.
  std::uint64_t id = state.job_counter.fetch_add(1, std::memory_order_relaxed);
  return std::to_string(id);
}

Agent Agent::create(std::string workspace_name, std::shared_ptr<vfs::Vfs> vfs, Limits limits,
                    std::optional<Db> db) {
  // Out-of-range limits are refused here, before the Vfs is changed.
  limits.validate();
  // The Vfs is still ours alone here: both settings must be in place before
  // any request shares it.
  vfs->pool().limit_http(limits.backend_concurrency);
  vfs->concurrency = limits.backend_concurrency;
  return Agent(std::make_shared<State>(std::move(workspace_name), std::move(vfs), limits, std::move(db)));
}

nlohmann::json Agent::get_info() {
  return nlohmann::json{
      {"capabilities", {{"tools", nlohmann::json::object()}}},
      {"serverInfo", {{"name", "wexa-agent"}, {"version", "0.1.0"}}},
      {"instructions", "Workspace paths are /<mount>/<key>; call mounts first to see mounts, modes and limits."},
  };
}

}  // namespace wexa::agent
