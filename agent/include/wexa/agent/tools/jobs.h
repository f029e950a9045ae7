// cp, mv, rm and job: copies, moves and deletions as background jobs of the
// file system, entered in the session's job table and read or cancelled
// through `job`.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include "wexa/agent/agent.h"
#include "wexa/agent/errors.h"
#include "wexa/agent/tools/tools.h"
#include "wexa/vfs/job.h"

namespace wexa::agent {

// One job of the table. Shared by the table, the call that started it and
// its waiting task.
struct JobState {
  struct Running {};
  struct Succeeded {};
  // Running, Succeeded, or the job's redacted error.
  using Outcome = std::variant<Running, Succeeded, ToolError>;

  std::optional<std::string> requested_path;  // `to` for cp and mv, `path` for rm, as written
  std::shared_ptr<vfs::Progress> progress;
  std::uint64_t count = 0;  // rm: the paths handed to the deletion; cp, mv: 0

  // Taken before the receipts' lock (output), never while the client's or the
  // receipts' lock is held (the waiting task releases both first).
  mutable std::mutex outcome_mu;
  Outcome outcome = Running{};    // GUARDED_BY(outcome_mu); set once by the waiting task

  // The status data of the job named `id`, as an Output.
  tools::Output output(const std::string& id) const;
};

}  // namespace wexa::agent

namespace wexa::agent::tools::jobs {

// The most jobs one process enters in its table.
inline constexpr std::size_t MAX_SESSION_JOBS = 1024;

// cp, mv, rm or job. Throws ToolError.
awaitable<Output> run(std::shared_ptr<State> state, std::string tool, Args args);

}  // namespace wexa::agent::tools::jobs
