// The agent's side of the MCP layer: the handshake, the tool list and the
// tool calls, each call under a request permit, its error redacted and its
// audit row handed on before the permit goes back.
#pragma once

#include "wexa/agent/agent.h"
#include "wexa/mcp/server.h"

namespace wexa::agent {

// The handler operations over `agent`'s State. Every operation only reads the
// State or changes it under its locks, so the layer may run any number of
// requests at once. A tool failure is a result with isError true, never a
// JSON-RPC error; nothing here throws.
mcp::Handler mcp_handler(Agent agent);

}  // namespace wexa::agent
