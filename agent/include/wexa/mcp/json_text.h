// Compact JSON text as the answers carry it, and JSON text carried whole
// inside a tree: a page of a listing is cheaper to write as text once than
// to build as a tree of objects and write from that.
#pragma once

#include <charconv>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace wexa::mcp {

// Appends `value` as compact JSON text, byte for byte what dump() with the
// replace error handler writes (verbatim values as their text), without its
// per-character UTF-8 decoding of strings that need none.
void append_compact(std::string& out, const nlohmann::json& value);

// Appends `text` as the inside of a JSON string, as dump() with the replace
// error handler writes it.
void append_string(std::string& out, std::string_view text);

// Appends an integer in decimal, as compact JSON text writes it.
template <class Integer>
void append_integer(std::string& out, Integer value) {
  char digits[24];
  auto [end, ec] = std::to_chars(digits, digits + sizeof digits, value);
  out.append(digits, end);
}

// A value that append_compact writes as `text`, which must be one compact
// JSON value as dump() would write it (the caller's promise). In the tree it
// is a binary value of its own subtype; dump() does not know it.
nlohmann::json verbatim(std::string text);

// `value` with every verbatim value in it parsed into a tree, for readers in
// this process.
void expand_verbatim(nlohmann::json& value);

}  // namespace wexa::mcp
