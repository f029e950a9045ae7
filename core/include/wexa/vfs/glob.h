// Glob patterns over workspace paths, and key ranges of folder subtrees.
#pragma once

#include <string>
#include <string_view>

namespace wexa::vfs::glob {

// Whether `pattern` matches the whole of `path`, byte by byte: "*" matches a
// run of bytes without "/", "**" any run, "**/" also nothing at all, "?" one
// byte other than "/", and every other byte itself. No escapes, classes or
// alternatives. A dynamic programme: O(pattern x path) time, O(path) memory,
// whatever the pattern.
bool glob_match(std::string_view pattern, std::string_view path);

// The exclusive upper bound of the keys of folder `p`'s subtree: p <= k <
// subtree_upper(p). "a/b/" and "a/b" give "a/b0" ("0" follows "/"); the empty
// path gives U+10FFFF; a path of slashes only gives "0".
std::string subtree_upper(std::string_view p);

}  // namespace wexa::vfs::glob
