// The agent's side of the MCP layer: the handshake, the tool list and the
// tool calls, each call under a request permit, its error redacted and its
// audit row handed on before the permit goes back.
#pragma once

#include <nlohmann/json.hpp>

#include "wexa/agent/agent.h"
#include "wexa/agent/audit.h"
#include "wexa/agent/errors.h"
#include "wexa/agent/tools/tools.h"
#include "wexa/mcp/server.h"

namespace wexa::agent {

// The handler operations over `agent`'s State. Every operation only reads the
// State or changes it under its locks, so the layer may run any number of
// requests at once. A tool failure is a result with isError true, never a
// JSON-RPC error; nothing here throws.
mcp::Handler mcp_handler(Agent agent);

// The result of a successful call (a text block, an image block when there
// is an image, structuredContent {data, ok: true}); sets the row's result,
// bytes (the data's non-negative integer `bytes`, else 0) and trash (the
// data's `trash` as it is, else []).
nlohmann::json success_result(tools::Output output, AuditRow& row);

// The result of a failed call from its redacted error ("{code}: {message}",
// structuredContent {error, ok: false}); sets the row's result to the code.
nlohmann::json failure_result(const ToolError& redacted, AuditRow& row);

}  // namespace wexa::agent
