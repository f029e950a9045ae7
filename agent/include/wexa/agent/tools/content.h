// Fetched bytes as text, shared by read, grep and edit.
#pragma once

#include <optional>
#include <string_view>

namespace wexa::agent::tools::content {

// The text of `bytes`, or none when they are not text: a NUL byte anywhere,
// or invalid UTF-8. With `truncated` (the bytes stop before the object's
// end) a character cut off at the very end is dropped instead of refused.
// The result views `bytes`.
std::optional<std::string_view> text_bytes(std::string_view bytes, bool truncated);

}  // namespace wexa::agent::tools::content
