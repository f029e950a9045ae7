// The name-search cache of a Vfs. Private to the vfs module: the Vfs creates
// it, the name search (search.cc) is its only reader and writer.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "wexa/async.h"
#include "wexa/result.h"
#include "wexa/search.h"
#include "wexa/vfs/vfs.h"

namespace wexa::vfs {

// One running name-index load and the searches waiting for it. Each waiter
// gets the load's outcome: the slot the load made ready (null when a load
// from elsewhere re-armed the namespace meanwhile), or the load's error.
struct NameLoad {
  using Outcome = Result<std::shared_ptr<search::Slot>>;
  std::vector<OneshotSender<Outcome>> waiters;  // GUARDED_BY(NameCache::mu)
};

struct NameCache {
  struct Entry {
    std::optional<CachedNames> seen;   // none before the first completed load
    std::shared_ptr<NameLoad> running;  // null while no load of the namespace runs
  };

  // Held only to look at or update `by_key` (and register a waiter), never
  // across a wait, and never together with another lock.
  std::mutex mu;
  std::map<std::string, Entry> by_key;  // GUARDED_BY(mu); by namespace key, never shrinks
  std::function<std::chrono::steady_clock::time_point()> clock;  // GUARDED_BY(mu); test hook

  // REQUIRES: mu held.
  std::chrono::steady_clock::time_point now() const {
    return clock ? clock() : std::chrono::steady_clock::now();
  }
};

}  // namespace wexa::vfs
