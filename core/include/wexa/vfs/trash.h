// The trash: where removed and overwritten objects are copied first.
//
// Layout: "{prefix}.jorvo-trash/{stamp}/{relative key}" directly below the
// mount's normalised prefix, one stamp folder per copy. A stamp is the wall
// clock in milliseconds since the Unix epoch, raised past every stamp handed
// out before in this process, so no two copies share one, whatever the
// threads or the clock do. Copying is Vfs::trash, receipts Vfs::trash_path.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>

namespace wexa::vfs::trash {

// The reserved folder name.
inline constexpr std::string_view TRASH_NAME = ".jorvo-trash";

// The last stamp handed out in this process; 0 before the first. Only ever
// grows; not kept across restarts.
extern std::atomic<std::uint64_t> LAST_STAMP;

// A new stamp from the wall clock. Throws when the clock is before the Unix
// epoch. Thread-safe.
std::uint64_t take_stamp();

// The stamp for a clock reading of `now_ms`: `now_ms` when that exceeds
// LAST_STAMP, else LAST_STAMP + 1; stored in LAST_STAMP. Thread-safe.
std::uint64_t take_stamp_at(std::uint64_t now_ms);

// The trash key of the object `relative_key` (its backend key without
// `prefix`, a folder marker keeping its "/") under the normalised `prefix`.
std::string trash_key(std::string_view prefix, std::uint64_t stamp, std::string_view relative_key);

// Whether one of the "/"-separated segments of `path` is exactly TRASH_NAME.
bool is_trash(std::string_view path);

}  // namespace wexa::vfs::trash
