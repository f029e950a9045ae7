// The grep tool: a regular expression over the text of one file or of every
// file below a folder, under the workspace's grep budgets, resumable through
// its cursor.
#pragma once

#include <memory>

#include "wexa/agent/agent.h"
#include "wexa/agent/tools/tools.h"
#include "wexa/async.h"

namespace wexa::agent::tools::grep {

// The largest compiled program a pattern may have, in bytes.
inline constexpr std::int64_t MAX_PROGRAM_BYTES = 2097152;

// Checks the arguments (before any storage work), lists the candidates under
// one backend permit, selects what fits the budgets, reads the selection with
// one permit per read (at most backend_concurrency at once) and matches the
// files in path order. Keeps nothing between calls: the cursor is the whole
// position. Throws ToolError for every failure; an unreadable or non-text
// file is counted, not an error.
awaitable<Output> run(std::shared_ptr<State> state, Args args);

}  // namespace wexa::agent::tools::grep
