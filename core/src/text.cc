#include "wexa/text.h"

#include <utf8proc.h>

#include <cstdlib>
#include <memory>
#include <new>

namespace wexa::text {

namespace {

constexpr char32_t REPLACEMENT = 0xFFFD;

const utf8proc_uint8_t* bytes(std::string_view s) {
  return reinterpret_cast<const utf8proc_uint8_t*>(s.data());
}

// The scalar value at the start of `s` and its length in bytes; 0 bytes when
// the sequence there is invalid.
std::size_t next_char(std::string_view s, char32_t& c) {
  utf8proc_int32_t cp = 0;
  utf8proc_ssize_t n = utf8proc_iterate(bytes(s), static_cast<utf8proc_ssize_t>(s.size()), &cp);
  if (n <= 0) return 0;
  c = static_cast<char32_t>(cp);
  return static_cast<std::size_t>(n);
}

}  // namespace

bool valid_utf8(std::string_view s) {
  while (!s.empty()) {
    char32_t c;
    std::size_t n = next_char(s, c);
    if (n == 0) return false;
    s.remove_prefix(n);
  }
  return true;
}

std::u32string decode(std::string_view s) {
  std::u32string out;
  out.reserve(s.size());
  while (!s.empty()) {
    char32_t c;
    std::size_t n = next_char(s, c);
    if (n == 0) {
      out.push_back(REPLACEMENT);
      n = 1;
    } else {
      out.push_back(c);
    }
    s.remove_prefix(n);
  }
  return out;
}

void append_utf8(std::string& out, char32_t c) {
  utf8proc_uint8_t buf[4];
  utf8proc_ssize_t n = utf8proc_encode_char(static_cast<utf8proc_int32_t>(c), buf);
  if (n <= 0) n = utf8proc_encode_char(static_cast<utf8proc_int32_t>(REPLACEMENT), buf);
  out.append(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(n));
}

std::string encode(std::u32string_view chars) {
  std::string out;
  out.reserve(chars.size());
  for (char32_t c : chars) append_utf8(out, c);
  return out;
}

std::size_t utf8_length(std::u32string_view chars) {
  std::size_t n = 0;
  for (char32_t c : chars) n += c < 0x80 ? 1 : c < 0x800 ? 2 : c < 0x10000 ? 3 : 4;
  return n;
}

std::string nfc(std::string_view s) {
  // ASCII is its own normal form, and nearly every key is ASCII.
  if (is_ascii(s)) return std::string(s);
  std::string repaired;
  if (!valid_utf8(s)) {
    repaired = encode(decode(s));
    s = repaired;
  }
  utf8proc_uint8_t* out = nullptr;
  utf8proc_ssize_t n =
      utf8proc_map(bytes(s), static_cast<utf8proc_ssize_t>(s.size()), &out,
                   static_cast<utf8proc_option_t>(UTF8PROC_STABLE | UTF8PROC_COMPOSE));
  std::unique_ptr<utf8proc_uint8_t, decltype(&std::free)> owned(out, &std::free);
  // The input is valid here, so the only failure left is memory.
  if (n < 0) throw std::bad_alloc();
  return std::string(reinterpret_cast<const char*>(out), static_cast<std::size_t>(n));
}

bool is_white_space(char32_t c) {
  switch (c) {
    case 0x0009: case 0x000A: case 0x000B: case 0x000C: case 0x000D:
    case 0x0020: case 0x0085: case 0x00A0: case 0x1680:
    case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

std::string_view trim(std::string_view s) {
  while (!s.empty()) {
    char32_t c;
    std::size_t n = next_char(s, c);
    if (n == 0 || !is_white_space(c)) break;
    s.remove_prefix(n);
  }
  // Every white-space character takes at most three bytes. A sequence that
  // decodes whole starts with a lead byte, so it is a character of its own.
  for (bool trimmed = true; trimmed && !s.empty();) {
    trimmed = false;
    for (std::size_t len = 1; len <= 3 && len <= s.size(); ++len) {
      char32_t c;
      std::string_view tail = s.substr(s.size() - len);
      if (next_char(tail, c) == len && is_white_space(c)) {
        s.remove_suffix(len);
        trimmed = true;
        break;
      }
    }
  }
  return s;
}

}  // namespace wexa::text
