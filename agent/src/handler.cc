// The MCP handler: initialize, tools/list and tools/call.
#include "wexa/agent/handler.h"

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "wexa/agent/audit.h"
#include "wexa/agent/errors.h"
#include "wexa/agent/tools/tools.h"
#include "wexa/mcp/json_text.h"

namespace wexa::agent {

namespace {

using nlohmann::json;

// `text` is a string, or verbatim JSON text of one.
json text_block(json text) { return json{{"type", "text"}, {"text", std::move(text)}}; }

std::uint64_t audit_bytes(const json& data) {
  auto it = data.find("bytes");
  if (it == data.end()) return 0;
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  if (it->is_number_integer() && it->get<std::int64_t>() >= 0) return it->get<std::uint64_t>();
  return 0;
}

std::string text_or(const json& object, const char* key, const char* fallback) {
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string(fallback);
}

awaitable<mcp::CallAnswer> call_tool(std::shared_ptr<State> state, json params) {
  std::string name = text_or(params, "name", "");
  json arguments = json::object();
  if (auto it = params.find("arguments"); it != params.end() && it->is_object()) arguments = *it;

  // A job's status and cancel never wait for a permit: a cancel must not
  // queue behind calls that wait for the backend permit the job holds.
  std::optional<Semaphore::Permit> permit;
  if (name != "job") {
    Semaphore::Permit p = co_await state->request_permits.acquire();
    permit.emplace(std::move(p));
  }

  std::optional<tools::Output> output;
  std::optional<ToolError> failure;
  try {
    tools::Output out = co_await tools::dispatch(state, name, arguments);
    output.emplace(std::move(out));
  } catch (const std::exception& e) {
    failure.emplace(ToolError::from(e));
  }

  std::shared_ptr<const void> made_from = output ? std::move(output->made_from) : nullptr;
  AuditRow row;
  row.tool = name;
  row.paths = audit::paths(arguments);
  json result = output ? success_result(std::move(*output), row)
                       : failure_result(failure->redact(*state->vfs), row);
  row.workspace = state->workspace_name;
  {
    std::lock_guard lock(state->client_mu);
    row.client_name = state->client.name;
    row.client_version = state->client.version;
  }
  // Counted now, so the exit waits for it; queued once the answer is out.
  std::function<void()> queue_row = audit::record_later(state->db, std::move(row));
  permit.reset();
  // The output's sources are freed with the answer, after its line is written.
  co_return mcp::CallAnswer{std::move(result), [queue_row = std::move(queue_row), made_from = std::move(made_from)] {
    queue_row();
  }};
}

}  // namespace

json success_result(tools::Output output, AuditRow& row) {
  json content = json::array({text_block(output.text_json ? mcp::verbatim(std::move(*output.text_json))
                                                          : json(std::move(output.text)))});
  if (output.image) {
    content.push_back(json{{"type", "image"},
                           {"data", std::move(output.image->base64)},
                           {"mimeType", std::move(output.image->mime_type)}});
  }
  row.result = "Ok";
  row.bytes = audit_bytes(output.data);
  auto trash = output.data.find("trash");
  row.trash = trash != output.data.end() ? *trash : json::array();
  return json{{"content", std::move(content)},
              {"structuredContent", json{{"data", std::move(output.data)}, {"ok", true}}},
              {"isError", false}};
}

json failure_result(const ToolError& redacted, AuditRow& row) {
  const json& error = redacted.json();
  std::string code = text_or(error, "code", "BackendError");
  std::string message = text_or(error, "message", "operation failed");
  row.result = code;
  return json{{"content", json::array({text_block(code + ": " + message)})},
              {"structuredContent", json{{"error", error}, {"ok", false}}},
              {"isError", true}};
}

mcp::Handler mcp_handler(Agent agent) {
  std::shared_ptr<State> state = agent.state();
  mcp::Handler h;
  h.get_info = [] { return Agent::get_info(); };
  h.initialize = [state](const json& params) {
    ClientInfo info;
    if (auto it = params.find("clientInfo"); it != params.end() && it->is_object()) {
      info.name = text_or(*it, "name", "");
      info.version = text_or(*it, "version", "");
    }
    {
      std::lock_guard lock(state->client_mu);
      state->client = std::move(info);
    }
    return Agent::get_info();
  };
  h.list_tools = [](json) -> awaitable<json> {
    // The catalogue is built anew per request, in one page; a cursor is ignored.
    co_return json{{"tools", tools::definitions()}};
  };
  h.call_tool = [state](json params) { return call_tool(state, std::move(params)); };
  return h;
}

}  // namespace wexa::agent
