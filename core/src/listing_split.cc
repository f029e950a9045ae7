// Split points of the sharded listing (see listing.h).
#include "wexa/listing.h"

#include <algorithm>

#include "wexa/text.h"

namespace wexa::listing {

namespace {

constexpr char32_t TOP = 0xFFFF;
constexpr char32_t SURROGATE_FIRST = 0xD800, SURROGATE_LAST = 0xDFFF, PAST_SURROGATES = 0xE000;

// The exclusive upper bound of c's character class.
char32_t class_bound(char32_t c) {
  if (c >= U'0' && c <= U'9') return U':';
  if (c >= U'a' && c <= U'z') return U'{';
  if (c >= U'A' && c <= U'Z') return U'[';
  if (c <= 0x7F) return 0x7F;
  return TOP;
}

// The character halfway from l to m (l < m, m - l >= 2), moved past the
// surrogates, which are no scalar values; none when m leaves no room there.
std::optional<char32_t> halfway(char32_t l, char32_t m) {
  char32_t c = l + (m - l) / 2;
  if (c >= SURROGATE_FIRST && c <= SURROGATE_LAST) {
    if (m > PAST_SURROGATES) return PAST_SURROGATES;
    return std::nullopt;
  }
  return c;
}

// c moved halfway to the end of its class, or none when it is at the end.
std::optional<char32_t> bump(char32_t c) {
  char32_t bound = class_bound(c);
  if (c >= bound || bound - c < 2) return std::nullopt;
  return halfway(c, bound);
}

std::u32string default_high(std::string_view prefix) {
  std::u32string hi = text::decode(prefix);
  hi.push_back(TOP);
  return hi;
}

}  // namespace

std::optional<std::string> string_within_limit(std::u32string_view chars) {
  if (text::utf8_length(chars) > SPLIT_POINT_LIMIT) return std::nullopt;
  return text::encode(chars);
}

std::optional<std::string> midpoint(std::string_view low, std::optional<std::string_view> high,
                                    std::string_view prefix) {
  std::u32string hi = high ? text::decode(*high) : default_high(prefix);
  std::u32string lo = text::decode(low);
  std::u32string out;
  // Each round either answers or moves past at least one character of lo.
  for (;;) {
    std::size_t i = 0;
    for (;; ++i) {
      if (i >= hi.size()) return std::nullopt;  // lo equals hi, or has it as its prefix
      if (i >= lo.size() || lo[i] != hi[i]) break;
    }
    bool lo_has = i < lo.size();
    char32_t l = lo_has ? lo[i] : 0;
    char32_t m = hi[i];
    if (l > m) return std::nullopt;
    if (m - l >= 2) {
      std::optional<char32_t> c = halfway(l, m);
      if (!c) return std::nullopt;
      out.append(lo, 0, i);
      out.push_back(*c);
      return string_within_limit(out);
    }
    if (m - l == 1 && lo_has) {
      // Adjacent characters: keep lo's and bisect what follows it up to the top.
      out.append(lo, 0, i + 1);
      lo.erase(0, i + 1);
      hi = std::u32string(1, TOP);
      continue;
    }
    return std::nullopt;
  }
}

std::optional<std::string> bounded_midpoint(std::string_view low,
                                            std::optional<std::string_view> until,
                                            std::string_view prefix) {
  std::optional<std::string> m = midpoint(low, until, prefix);
  if (!m || !(std::string_view(*m) > low)) return std::nullopt;
  if (until && !(std::string_view(*m) < *until)) return std::nullopt;
  return m;
}

std::optional<std::string> split_point(std::string_view first, std::string_view last,
                                       std::optional<std::string_view> until,
                                       std::string_view prefix) {
  std::u32string l = text::decode(last);
  if (l.empty()) return bounded_midpoint(last, until, prefix);
  std::u32string f = text::decode(first);

  std::size_t d = 0;
  while (d < f.size() && d < l.size() && f[d] == l[d]) ++d;
  if (f == l) d = l.size() - 1;

  std::size_t start = std::min(d, l.size() - 1);
  std::size_t k = text::decode(prefix).size();
  if (start < k) return bounded_midpoint(last, until, prefix);

  // The page's keys vary from d on; each step towards the prefix gives up
  // precision for room.
  for (std::size_t i = start + 1; i-- > k;) {
    std::optional<char32_t> bumped = bump(l[i]);
    if (!bumped) continue;
    std::u32string chars = l.substr(0, i);
    chars.push_back(*bumped);
    std::optional<std::string> candidate = string_within_limit(chars);
    if (!candidate) continue;
    // Shorter positions only give larger candidates.
    if (until && !(std::string_view(*candidate) < *until)) return bounded_midpoint(last, until, prefix);
    if (std::string_view(*candidate) > last) return candidate;
  }
  return bounded_midpoint(last, until, prefix);
}

}  // namespace wexa::listing
