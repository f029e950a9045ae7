// The share tool: presigned read URLs.
#pragma once

#include <memory>
#include <string>

#include "wexa/agent/tools/tools.h"

namespace wexa::agent::tools::share {

// Grants the least of `ttl` (3600 when absent), the workspace's
// max_share_ttl and the seven days a presigned URL can live. Holds one
// backend permit throughout; throws ToolError only.
awaitable<Output> run(std::shared_ptr<State> state, std::string name, Args args);

}  // namespace wexa::agent::tools::share
