// The Agent: the MCP handler object, one shared pointer to the State of the
// served workspace, which every request and every tool task shares.
//
// Thread safety: the State's constant fields are read without a lock; `client`
// and `session_jobs` are under their own mutexes, held only for a copy, a
// replacement, a size check, an insertion or a lookup, never across a wait.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "wexa/agent/config.h"
#include "wexa/async.h"
#include "wexa/db.h"
#include "wexa/vfs/vfs.h"

namespace wexa::agent {

// One copy, move or delete job of the job table (defined with the job tools).
struct JobState;

struct ClientInfo {
  std::string name = "unknown";
  std::string version;
};

struct State {
  State(std::string workspace_name, std::shared_ptr<vfs::Vfs> vfs, Limits limits,
        std::optional<Db> db);

  const std::string workspace_name;
  const std::shared_ptr<vfs::Vfs> vfs;
  const Semaphore backend_permits;  // FIFO; held by a tool while it works on storage
  const Limits limits;
  const std::optional<Db> db;

  std::mutex client_mu;
  ClientInfo client;  // GUARDED_BY(client_mu); replaced by initialize

  std::mutex jobs_mu;
  std::map<std::string, std::shared_ptr<JobState>> session_jobs;  // GUARDED_BY(jobs_mu)

  std::atomic<std::uint64_t> job_counter{1};
  const Semaphore request_permits;  // FIFO; one per tools/call
};

// The next job id: "1", "2", ...
std::string next_id(State& state);

class Agent {
 public:
  // Validates the limits, sets the HTTP limit and the Vfs concurrency to
  // backend_concurrency and builds the State. (Named create because `new`
  // is a C++ keyword.)
  static Agent create(std::string workspace_name, std::shared_ptr<vfs::Vfs> vfs, Limits limits,
                      std::optional<Db> db);

  // The server information of the initialize answer: capabilities,
  // serverInfo and instructions (the MCP layer adds protocolVersion).
  static nlohmann::json get_info();

  const std::shared_ptr<State>& state() const { return state_; }

 private:
  explicit Agent(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

}  // namespace wexa::agent
