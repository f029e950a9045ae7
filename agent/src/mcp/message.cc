#include "mcp/message.h"

#include <utility>

namespace wexa::mcp::detail {
namespace {

using nlohmann::json;

bool is_blank(std::string_view line) {
  return line.find_first_not_of(" \t") == std::string_view::npos;
}

Message invalid(int code, const char* text, json id = nullptr) {
  Message m;
  m.kind = Message::Kind::Invalid;
  m.id = std::move(id);
  m.error = RpcError{code, text};
  return m;
}

std::string to_line(const json& message) {
  std::string line = message.dump(-1, ' ', false, json::error_handler_t::replace);
  line.push_back('\n');
  return line;
}

}  // namespace

bool nesting_exceeds(std::string_view text, int limit) {
  int depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (in_string) {
      if (c == '\\') ++i;
      else if (c == '"') in_string = false;
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > limit) return true;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return false;
}

Message read_message(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  if (is_blank(line)) return Message{};
  // The parser would take a NUL for the end of its input and accept what
  // came before it.
  if (line.find('\0') != std::string_view::npos) return invalid(PARSE_ERROR, "parse error");
  if (nesting_exceeds(line, MAX_NESTING)) return invalid(PARSE_ERROR, "parse error");
  json j = json::parse(line, nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded()) return invalid(PARSE_ERROR, "parse error");
  if (!j.is_object()) return invalid(INVALID_REQUEST, "invalid request");

  // A response (to a request we never send) gets no answer, as JSON-RPC says.
  if (!j.contains("method") && (j.contains("result") || j.contains("error"))) return Message{};

  auto id = j.find("id");
  bool has_id = id != j.end();
  // is_number_integer() holds for both the signed and the unsigned 64-bit
  // forms, which the parser keeps apart, so either extreme is echoed exactly.
  bool id_ok = has_id && (id->is_string() || id->is_number_integer());
  json readable_id = id_ok ? *id : json(nullptr);
  auto version = j.find("jsonrpc");
  auto method = j.find("method");
  if (version == j.end() || *version != "2.0" || method == j.end() || !method->is_string() ||
      (has_id && !id_ok)) {
    return invalid(INVALID_REQUEST, "invalid request", std::move(readable_id));
  }

  Message m;
  m.kind = has_id ? Message::Kind::Request : Message::Kind::Notification;
  m.id = std::move(readable_id);
  m.method = method->get<std::string>();
  auto params = j.find("params");
  if (params != j.end()) m.params = std::move(*params);
  return m;
}

Message too_long() { return invalid(INVALID_REQUEST, "line too long"); }

std::string result_line(const json& id, const json& result) {
  // The members in the order a sorted object dumps them. The result is only
  // read: its owner may free it after the line is written.
  std::string line = "{\"id\":";
  line += id.dump(-1, ' ', false, json::error_handler_t::replace);
  line += ",\"jsonrpc\":\"2.0\",\"result\":";
  line += result.dump(-1, ' ', false, json::error_handler_t::replace);
  line += "}\n";
  return line;
}

std::string error_line(const json& id, const RpcError& error) {
  json message = json::object();
  message["jsonrpc"] = "2.0";
  message["id"] = id;
  message["error"] = json{{"code", error.code}, {"message", error.message}};
  return to_line(message);
}

}  // namespace wexa::mcp::detail
