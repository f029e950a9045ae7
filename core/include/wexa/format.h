// The catalogue's clock and the one way lines reach standard error.
//
// Standard error carries one line per message. Keys and namespace keys may
// hold any character, line feeds included, so every line goes through
// stderr_line(), which escapes them and writes the line in one piece.
//
// Thread safety: all functions may be called from any thread.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

namespace wexa::format {

// Whole seconds since the Unix epoch, the fraction dropped; 0 when the clock
// reads earlier than the epoch.
std::int64_t unix_now();

// `text` with a backslash written as two backslashes, a line feed as "\n" and
// a carriage return as "\r" (a backslash and a letter each).
std::string escape_line(std::string_view text);

// Whether the listing trace lines are wanted: WEXA_LIST_TRACE is exactly
// "1". Read at every call, so a test can switch it on and off.
bool list_trace_enabled();

// Writes the pieces, escaped, followed by one line feed, to standard error
// with a single write where the system allows it. Never fails.
void stderr_line(std::initializer_list<std::string_view> pieces);

}  // namespace wexa::format
