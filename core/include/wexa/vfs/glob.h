// Glob patterns over workspace paths, key ranges of folder subtrees, and the
// pieces the subtree scan, the glob and the name search share.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace wexa::vfs::glob {

// Whether `pattern` matches the whole of `path`, byte by byte: "*" matches a
// run of bytes without "/", "**" any run, "**/" also nothing at all, "?" one
// byte other than "/", and every other byte itself. Asterisks pair from the
// right: "***/" is "*" then "**/". No escapes, classes or alternatives. A dynamic programme: O(pattern x path) time, O(path) memory,
// whatever the pattern.
bool glob_match(std::string_view pattern, std::string_view path);

// The exclusive upper bound of the keys of folder `p`'s subtree: p <= k <
// subtree_upper(p). "a/b/" and "a/b" give "a/b0" ("0" follows "/"); the empty
// path gives U+10FFFF; a path of slashes only gives "0".
std::string subtree_upper(std::string_view p);

// Whether a page that resumes after the cursor `after` leaves `path` out: a
// cursor is given and `path` is at or before it in byte order.
bool at_or_before(std::string_view path, const std::optional<std::string>& after);

// How old the catalogue's index of a namespace is: the current Unix time
// (format::unix_now) minus `indexed_at`, saturating at the largest value;
// none when `indexed_at` is NULL.
std::optional<std::int64_t> index_age(std::optional<std::int64_t> indexed_at);

// Name-index load generations, process-wide: each load of the name search
// takes the current value and advances it (1, 2, 3, ...). The value tells a
// load's slot apart from a later load's (search::arm, finish_load, disarm).
extern std::atomic<std::uint64_t> GENERATION;

}  // namespace wexa::vfs::glob
