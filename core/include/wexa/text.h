// Small Unicode helpers over UTF-8 text, shared by workspace paths, the
// provider detection, the split points of listings and the name index.
//
// Every function is pure and safe on any bytes: invalid UTF-8 never crashes,
// it is either reported (valid_utf8) or read as U+FFFD.
#pragma once

#include <string>
#include <string_view>

namespace wexa::text {

// Whether `s` is well-formed UTF-8 (no overlong forms, no surrogates).
bool valid_utf8(std::string_view s);
// Whether every byte of `s` is below 0x80. ASCII text is valid UTF-8 and its
// own NFC form, which lets callers skip the Unicode work. Inline: it runs
// once per name on the name index's hot paths.
inline bool is_ascii(std::string_view s) {
  for (char ch : s) {
    if (static_cast<unsigned char>(ch) >= 0x80) return false;
  }
  return true;
}

// `s` in Unicode normalisation form C. Invalid sequences are first replaced by
// U+FFFD; callers that must refuse such input check valid_utf8 first.
std::string nfc(std::string_view s);

// The Unicode scalar values of `s`; each invalid byte reads as U+FFFD.
std::u32string decode(std::string_view s);

// Appends the UTF-8 form of `c` (a scalar value) to `out`.
void append_utf8(std::string& out, char32_t c);
std::string encode(std::u32string_view chars);
// The length of the UTF-8 form of `chars`, in bytes.
std::size_t utf8_length(std::u32string_view chars);

// Unicode White_Space (tab to carriage return, space, NEL, NBSP, the Zs
// spaces, the line and paragraph separators).
bool is_white_space(char32_t c);

// `s` without leading and trailing Unicode white space.
std::string_view trim(std::string_view s);
// Empty, or only white space.
inline bool is_blank(std::string_view s) { return trim(s).empty(); }

}  // namespace wexa::text
