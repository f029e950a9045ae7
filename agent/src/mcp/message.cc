#include "mcp/message.h"

#include <array>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <cstdio>
#include <utility>

#include "wexa/mcp/json_text.h"
#include "wexa/text.h"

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

}  // namespace wexa::mcp::detail

namespace wexa::mcp {
namespace {

using nlohmann::json;

// Bytes a JSON string carries as they are: printable ASCII but the quote and
// the backslash. Bytes from 0x80 are checked as UTF-8 once per string.
constexpr auto PLAIN = [] {
  std::array<bool, 256> plain{};
  for (int c = 0x20; c < 0x80; ++c) plain[c] = c != '"' && c != '\\';
  return plain;
}();

// Eight bytes at a time: true when none of them needs a look of its own
// (a control byte, a quote, a backslash or one from 0x80).
bool plain_word(const char* at) {
  constexpr std::uint64_t ones = 0x0101010101010101ULL;
  constexpr std::uint64_t highs = 0x8080808080808080ULL;
  std::uint64_t x;
  std::memcpy(&x, at, sizeof x);
  std::uint64_t quote = x ^ (ones * '"');
  std::uint64_t backslash = x ^ (ones * '\\');
  // (v - ones) & ~v & highs is non-zero when some byte of v is zero; with no
  // byte from 0x80, (x - 0x20 each) & ~x & highs when some byte is below 0x20.
  std::uint64_t special = ((x - ones * 0x20) & ~x) | ((quote - ones) & ~quote) | ((backslash - ones) & ~backslash);
  return ((special | x) & highs) == 0;
}

constexpr std::uint8_t VERBATIM_SUBTYPE = 0x4a;

bool is_verbatim(const json& value) {
  return value.is_binary() && value.get_binary().has_subtype() &&
         value.get_binary().subtype() == VERBATIM_SUBTYPE;
}

}  // namespace

void append_string(std::string& out, std::string_view text) {
  const std::size_t start = out.size();
  bool utf8_checked = false;
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t plain = i;
    while (i + 8 <= text.size() && plain_word(text.data() + i)) i += 8;
    while (i < text.size() && PLAIN[static_cast<unsigned char>(text[i])]) ++i;
    out.append(text.data() + plain, i - plain);
    if (i == text.size()) break;
    auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x80) {
      if (!utf8_checked && !text::valid_utf8(text)) {
        // Invalid UTF-8 is replaced the library's way, character by character.
        out.resize(start);
        std::string quoted = json(std::string(text)).dump(-1, ' ', false, json::error_handler_t::replace);
        out.append(quoted, 1, quoted.size() - 2);
        return;
      }
      utf8_checked = true;
      std::size_t from = i;
      while (i < text.size() && static_cast<unsigned char>(text[i]) >= 0x80) ++i;
      out.append(text.data() + from, i - from);
      continue;
    }
    ++i;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default: {
        char escape[8];
        std::snprintf(escape, sizeof escape, "\\u%04x", static_cast<unsigned>(c));
        out += escape;
      }
    }
  }
}

json verbatim(std::string text) {
  // From bytes of the container's own type, so the copy is one memmove.
  const auto* data = reinterpret_cast<const std::uint8_t*>(text.data());
  json::binary_t::container_type bytes(data, data + text.size());
  return json::binary(std::move(bytes), VERBATIM_SUBTYPE);
}

void expand_verbatim(json& value) {
  if (is_verbatim(value)) {
    const json::binary_t& bytes = value.get_binary();
    value = json::parse(bytes.begin(), bytes.end());
    return;
  }
  if (value.is_object() || value.is_array()) {
    for (json& member : value) expand_verbatim(member);
  }
}

void append_compact(std::string& out, const json& value) {
  switch (value.type()) {
    case json::value_t::object: {
      out.push_back('{');
      bool first = true;
      for (const auto& [key, member] : value.get_ref<const json::object_t&>()) {
        if (!first) out.push_back(',');
        first = false;
        out.push_back('"');
        append_string(out, key);
        out += "\":";
        append_compact(out, member);
      }
      out.push_back('}');
      return;
    }
    case json::value_t::array: {
      out.push_back('[');
      bool first = true;
      for (const json& item : value.get_ref<const json::array_t&>()) {
        if (!first) out.push_back(',');
        first = false;
        append_compact(out, item);
      }
      out.push_back(']');
      return;
    }
    case json::value_t::string:
      out.push_back('"');
      append_string(out, value.get_ref<const std::string&>());
      out.push_back('"');
      return;
    case json::value_t::number_integer:
      append_integer(out, value.get<std::int64_t>());
      return;
    case json::value_t::number_unsigned:
      append_integer(out, value.get<std::uint64_t>());
      return;
    case json::value_t::boolean:
      out += value.get<bool>() ? "true" : "false";
      return;
    case json::value_t::null:
      out += "null";
      return;
    case json::value_t::binary:
      if (is_verbatim(value)) {
        const json::binary_t& bytes = value.get_binary();
        out.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
        return;
      }
      [[fallthrough]];
    default:  // floating point, other binary, discarded: rare, the library's text
      out += value.dump(-1, ' ', false, json::error_handler_t::replace);
      return;
  }
}

}  // namespace wexa::mcp

namespace wexa::mcp::detail {

namespace {

// About the length of `value` as compact text, so a line of tens of
// kilobytes is written into one buffer: the text it holds plus a little per
// value.
std::size_t size_hint(const json& value) {
  switch (value.type()) {
    case json::value_t::object: {
      std::size_t n = 2;
      for (const auto& [key, member] : value.get_ref<const json::object_t&>()) n += key.size() + 4 + size_hint(member);
      return n;
    }
    case json::value_t::array: {
      std::size_t n = 2;
      for (const json& item : value.get_ref<const json::array_t&>()) n += 1 + size_hint(item);
      return n;
    }
    case json::value_t::string:
      return value.get_ref<const std::string&>().size() + 2;
    case json::value_t::binary:
      return value.get_binary().size();
    default:
      return 8;
  }
}

}  // namespace

std::string result_line(const json& id, const json& result) {
  // The members in the order a sorted object dumps them. The result is only
  // read: its owner may free it after the line is written.
  std::string line;
  // Escapes may make it longer; then the buffer grows once or twice.
  std::size_t hint = size_hint(result) + size_hint(id) + 64;
  line.reserve(hint + hint / 8);
  line += "{\"id\":";
  append_compact(line, id);
  line += ",\"jsonrpc\":\"2.0\",\"result\":";
  append_compact(line, result);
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
