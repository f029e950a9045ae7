// Listing of large prefixes.
//
// Split points: when a shard of a listing has delivered a full page, it is
// split at a guessed key p with last < p (< until). Nothing is known about the
// keys still to come, so p is guessed from where the latest page's keys vary
// and from the character classes keys are usually made of (digits, lower- and
// upper-case letters, other ASCII, the rest), giving each half a similar share
// of the remaining key space. Keys are handled as Unicode scalar values and
// compared by their UTF-8 bytes, the order in which storage lists them. These
// functions are pure and may be called from any thread.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace wexa::listing {

// The longest split point, in UTF-8 bytes: the bound of backend keys.
inline constexpr std::size_t SPLIT_POINT_LIMIT = 1024;

// A key p with last < p, and p < until when there is an upper bound, or none
// when no such key can be guessed. `first` is the first key of the shard's
// latest page, `last` the last key it has listed, `prefix` the listing prefix.
// A character inside the prefix is never changed.
std::optional<std::string> split_point(std::string_view first, std::string_view last,
                                       std::optional<std::string_view> until,
                                       std::string_view prefix);

// A key strictly between `low` and `until` (without one: `prefix` followed by
// U+FFFF), or none.
std::optional<std::string> bounded_midpoint(std::string_view low,
                                            std::optional<std::string_view> until,
                                            std::string_view prefix);

// The raw midpoint between `low` and `high` (without one: `prefix` followed by
// U+FFFF) that bounded_midpoint checks; none where the two leave no room.
std::optional<std::string> midpoint(std::string_view low, std::optional<std::string_view> high,
                                    std::string_view prefix);

// `chars` as UTF-8 text, or none when that is over SPLIT_POINT_LIMIT bytes.
std::optional<std::string> string_within_limit(std::u32string_view chars);

}  // namespace wexa::listing
