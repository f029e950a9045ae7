#include "wexa/vfs/glob.h"

#include <limits>
#include <vector>

#include "wexa/format.h"

namespace wexa::vfs::glob {

bool glob_match(std::string_view pattern, std::string_view path) {
  const std::size_t n = path.size();
  // row[i]: the pattern suffix handled so far matches path[i..]. Rows are
  // built from the end of the pattern; `next` belongs to the suffix after the
  // current token, `after_slash` to the one after that (for "**/").
  std::vector<char> next(n + 1, 0), after_slash(n + 1, 0), row(n + 1, 0);
  next[n] = 1;
  std::size_t k = pattern.size();
  while (k > 0) {
    bool double_star = k >= 2 && pattern[k - 1] == '*' && pattern[k - 2] == '*';
    if (double_star) {
      k -= 2;
      // "**" takes any run path[i..j) and hands on to the suffix at j. "**/"
      // may also match nothing, "/" included: the suffix after that "/" then
      // starts at i itself. The run is carried apart from that case, which
      // holds at i only, or "**" would swallow bytes and then drop the "/".
      bool before_slash = k + 2 < pattern.size() && pattern[k + 2] == '/';
      bool run = false;
      for (std::size_t i = n + 1; i-- > 0;) {
        run = run || next[i];
        row[i] = run || (before_slash && after_slash[i]);
      }
    } else {
      --k;
      char c = pattern[k];
      if (c == '*') {
        row[n] = next[n];
        for (std::size_t i = n; i-- > 0;) row[i] = next[i] || (path[i] != '/' && row[i + 1]);
      } else {
        row[n] = 0;
        for (std::size_t i = 0; i < n; ++i) {
          bool one = c == '?' ? path[i] != '/' : path[i] == c;
          row[i] = one && next[i + 1];
        }
      }
    }
    // Rotate: the row just built is the suffix for the token before it.
    after_slash.swap(next);
    next.swap(row);
  }
  return next[0] != 0;
}

std::string subtree_upper(std::string_view p) {
  if (p.empty()) return "\xF4\x8F\xBF\xBF";
  while (!p.empty() && p.back() == '/') p.remove_suffix(1);
  std::string out(p);
  out += '0';
  return out;
}

bool at_or_before(std::string_view path, const std::optional<std::string>& after) {
  // std::string_view compares as unsigned bytes, like the catalogue's keys.
  return after && path <= std::string_view(*after);
}

std::optional<std::int64_t> index_age(std::optional<std::int64_t> indexed_at) {
  if (!indexed_at) return std::nullopt;
  std::int64_t age = 0;
  if (__builtin_sub_overflow(format::unix_now(), *indexed_at, &age)) {
    return std::numeric_limits<std::int64_t>::max();
  }
  return age;
}

}  // namespace wexa::vfs::glob
