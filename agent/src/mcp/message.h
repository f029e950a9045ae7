// Reading one input line as a JSON-RPC 2.0 message, and building the
// response lines. Pure functions: no I/O, no state.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "wexa/mcp/server.h"

namespace wexa::mcp::detail {

// Deeper nesting of arrays and objects is refused before the parser sees it,
// so that no input can exhaust a stack.
inline constexpr int MAX_NESTING = 64;

inline constexpr int PARSE_ERROR = -32700;
inline constexpr int INVALID_REQUEST = -32600;
inline constexpr int METHOD_NOT_FOUND = -32601;
inline constexpr int INVALID_PARAMS = -32602;
inline constexpr int INTERNAL_ERROR = -32603;

struct Message {
  // Blank: nothing to answer, which includes a response sent by the client.
  enum class Kind { Blank, Request, Notification, Invalid };
  Kind kind = Kind::Blank;
  // Request: its id (a string or an integer). Invalid: the id when it could
  // be read, else null.
  nlohmann::json id;
  std::string method;     // Request, Notification
  nlohmann::json params;  // Request, Notification; null when absent
  RpcError error;         // Invalid: the answer
};

// Reads one line without its "\n"; a trailing "\r" is dropped.
Message read_message(std::string_view line);

// The answer to a line longer than MAX_LINE_BYTES, which is never read.
Message too_long();

// Whether arrays and objects nest deeper than `limit` anywhere in `text`,
// counting brackets outside strings. Stops at the first level past it.
bool nesting_exceeds(std::string_view text, int limit);

// The response lines, "\n" included.
std::string result_line(const nlohmann::json& id, const nlohmann::json& result);
std::string error_line(const nlohmann::json& id, const RpcError& error);

}  // namespace wexa::mcp::detail
