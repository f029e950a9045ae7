#include "wexa/agent/tools/content.h"

#include <string>

#include "wexa/text.h"

namespace wexa::agent::tools::content {
namespace {

// The length of the sequence that lead byte `b` starts, 0 for no lead byte.
std::size_t sequence_length(unsigned char b) {
  if (b >= 0xC2 && b <= 0xDF) return 2;
  if (b >= 0xE0 && b <= 0xEF) return 3;
  if (b >= 0xF0 && b <= 0xF4) return 4;
  return 0;
}

// Whether `tail` (shorter than its lead byte promises) can still be completed
// to a valid character: complete it with the smallest allowed bytes and test.
bool completable(std::string_view tail) {
  auto lead = static_cast<unsigned char>(tail[0]);
  std::size_t need = sequence_length(lead);
  if (need == 0 || tail.size() >= need) return false;
  std::string whole(tail);
  while (whole.size() < need) {
    unsigned char next = 0x80;
    if (whole.size() == 1 && lead == 0xE0) next = 0xA0;  // no overlong forms
    if (whole.size() == 1 && lead == 0xF0) next = 0x90;
    whole.push_back(static_cast<char>(next));
  }
  return text::valid_utf8(whole);
}

}  // namespace

std::optional<std::string_view> text_bytes(std::string_view bytes, bool truncated) {
  if (bytes.find('\0') != std::string_view::npos) return std::nullopt;
  if (text::valid_utf8(bytes)) return bytes;
  if (!truncated) return std::nullopt;
  // A cut character is at most three bytes of a four-byte sequence.
  for (std::size_t back = 1; back <= 3 && back <= bytes.size(); ++back) {
    std::size_t start = bytes.size() - back;
    auto b = static_cast<unsigned char>(bytes[start]);
    if ((b & 0xC0) == 0x80) continue;  // a continuation byte: look further back
    std::string_view head = bytes.substr(0, start);
    if (completable(bytes.substr(start)) && text::valid_utf8(head)) return head;
    return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace wexa::agent::tools::content
