/*
 * Builds the keys of trash copies. take_stamp hands out millisecond stamps that strictly rise
 * across all callers in the process, and trash_key places a relative key under the prefix,
 * TRASH_NAME and that stamp. is_trash tells whether any slash-separated segment of a path is the
 * trash name.
 */
#include "wexa/vfs/trash.h"

#include <chrono>

#include "wexa/error.h"

namespace wexa::vfs::trash {

std::atomic<std::uint64_t> LAST_STAMP{0};

std::uint64_t take_stamp() {
  auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  if (since_epoch < std::chrono::system_clock::duration::zero()) {
    fail("the system clock is set before the Unix epoch");
  }
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch);
  return take_stamp_at(static_cast<std::uint64_t>(ms.count()));
}

std::uint64_t take_stamp_at(std::uint64_t now_ms) {
  std::uint64_t last = LAST_STAMP.load(std::memory_order_acquire);
  for (;;) {
    // Two calls in the same millisecond still get distinct stamps: with last 1000 and now 1000,
    // next is 1001; a clock that steps back also yields last + 1.
    std::uint64_t next = last + 1 <= now_ms ? now_ms : last + 1;
    // On failure compare_exchange_weak reloads last, so the loop recomputes next from the newer
    // value.
    if (LAST_STAMP.compare_exchange_weak(last, next, std::memory_order_acq_rel,
                                         std::memory_order_acquire)) {
      return next;
    }
  }
}

std::string trash_key(std::string_view prefix, std::uint64_t stamp, std::string_view relative_key) {
  std::string key;
  // 22 covers the two slashes plus the at most 20 digits of a 64-bit stamp.
  key.reserve(prefix.size() + TRASH_NAME.size() + 22 + relative_key.size());
  key += prefix;
  key += TRASH_NAME;
  key += '/';
  key += std::to_string(stamp);
  key += '/';
  key += relative_key;
  return key;
}

bool is_trash(std::string_view path) {
  std::size_t start = 0;
  for (;;) {
    std::size_t slash = path.find('/', start);
    std::string_view segment = path.substr(start, slash == std::string_view::npos ? slash : slash - start);
    if (segment == TRASH_NAME) return true;
    if (slash == std::string_view::npos) return false;
    start = slash + 1;
  }
}

}  // namespace wexa::vfs::trash
