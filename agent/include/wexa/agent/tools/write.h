// The tools that change one object: write (a whole text, create-only unless
// told otherwise), edit (exact replacement under an If-Match guard on the
// etag it read) and mkdir (a folder marker).
#pragma once

#include <memory>
#include <string>

#include "wexa/agent/agent.h"
#include "wexa/agent/tools/tools.h"
#include "wexa/async.h"

namespace wexa::agent::tools::write {

// `name` is "write", "mkdir" or anything else for edit. Holds one backend
// permit for the whole call; every check runs before the one storage change.
// Throws ToolError for every failure.
awaitable<Output> run(std::shared_ptr<State> state, std::string name, Args args);

}  // namespace wexa::agent::tools::write
