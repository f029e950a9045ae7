// Listing of large prefixes.
//
// The sharded engine lists one prefix through up to eight concurrent
// listings, each over its own key range (a shard). It starts with one shard
// covering every key; whenever a shard has just delivered a full page and a
// pull slot is free, the rest of that shard's range is cut in two at a split
// point and both halves are listed at once. Only one capability of the
// storage service is needed: a listing that starts after a given key. A
// service that ignores it is caught (keys at or below a shard's lower bound
// are skipped) and splitting stops for the rest of that listing.
//
// Threading: an engine belongs to one executor that never runs two handlers
// at once (a strand, or an io_context run by one thread). Its driver, its
// page pulls and its destruction all run there, so its fields need no locks;
// the pulls overlap their storage requests but never run in parallel.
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

#include <asio.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <variant>
#include <vector>

#include "wexa/async.h"
#include "wexa/entry.h"
#include "wexa/result.h"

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

// ---------------------------------------------------------------------------
// The sharded engine.

// Page pulls in flight at once, at most.
inline constexpr std::size_t MAX_IN_FLIGHT = 8;
// Entries kept per page; a shard with a full page may be split.
inline constexpr std::size_t PAGE_SIZE = 1000;

// The key range of one shard.
struct KeyRange {
  std::optional<std::string> after{};  // exclusive lower bound; none: from the first key
  std::optional<std::string> until{};  // inclusive upper bound; none: to the last key
};

// One key range being listed. Move-only: it owns its open listing.
struct Shard {
  KeyRange range;
  std::optional<std::string> last;        // the last key kept, over all its pages
  std::optional<std::string> page_first;  // first key kept by the latest page; none if it kept none
  // Opened at the first page, starting after range.after, and kept across pages.
  std::unique_ptr<storage::Lister> lister;
  // What is left of the lister's latest chunk: a page stops at PAGE_SIZE
  // entries wherever the chunk ends.
  std::vector<storage::Entry> unread;
  std::size_t unread_pos = 0;
  std::uint32_t number = 0;  // 0 for the first shard; each split numbers the new one
};

// The result of one page pull.
struct Page {
  std::vector<storage::Entry> entries;  // at most PAGE_SIZE, in key order
  Shard shard;                          // last, page_first and the open listing brought up to date
  bool exhausted = false;               // the shard has nothing more to list
  bool overlap = false;                 // the listing gave keys at or below range.after
};

// One event of a sharded listing.
struct ListEvent {
  // A page kept at least one entry after folder de-duplication.
  struct Batch {
    std::uint32_t shard = 0;
    std::vector<storage::Entry> entries;  // never empty
    std::string last;                     // path of the last entry
  };
  // A shard was cut in two: it keeps the keys up to and including `after`.
  struct Split {
    std::uint32_t shard = 0;
    std::uint32_t new_shard = 0;
    std::string after;                 // the split point: the new shard's lower bound
    std::optional<std::string> until;  // the new shard's upper bound, the old shard's before
  };
  struct ShardDone {
    std::uint32_t shard = 0;
  };

  std::variant<Batch, Split, ShardDone> event;
};

// An event, or the error that ends the listing (always the last item).
using EventItem = Result<ListEvent>;

// The listing factory, shared by every pull of one engine.
using FactoryHandle = std::shared_ptr<const storage::ListerFactory>;

// The state of one sharded listing. Made by sharded_with(); lives in the task
// that drives it.
// Thread safety: none of its own. Everything (next(), destruction) happens on
// the executor it was made with, which must not run two handlers at once.
class Engine {
 public:
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;
  // Cancels every pull still in flight, with its open listing, and prints the
  // trace line when WEXA_LIST_TRACE is "1".
  // REQUIRES: no next() is suspended (cancel it first: it ends at once).
  ~Engine();

  // The driver: the next event, the error that ends the listing, or none at
  // the end. Batches come in the order their pulls complete: in key order
  // within a shard, not across shards. Pulls keep running between calls.
  // Cancelling a waiting next() leaves the engine fit only for destruction.
  awaitable<std::optional<EventItem>> next();

  std::uint64_t entries() const { return entries_; }
  std::uint64_t peak() const { return peak_; }
  std::uint64_t splits() const { return splits_; }

 private:
  friend std::unique_ptr<Engine> sharded_with(asio::any_io_executor ex, std::string prefix,
                                              storage::ListerFactory factory, KeyRange range,
                                              std::size_t max_in_flight);
  struct Hub;
  struct PullDone;

  Engine(asio::any_io_executor ex, std::string prefix, FactoryHandle factory,
         std::size_t max_in_flight);

  // Pulls the shard's next page at once when a slot is free, else queues it.
  void enqueue(Shard shard);
  // Starts the shard's next page pull.
  void spawn(Shard shard);
  void handle_page(Page page);
  // Cancels every pull in flight and abandons the queued shards.
  void cancel_all();

  // Constant after construction.
  const asio::any_io_executor ex_;  // runs the driver and every pull
  const std::string prefix_;        // a folder key ending in "/", or "/" for the root
  const FactoryHandle factory_;
  const std::size_t max_in_flight_;
  const std::chrono::steady_clock::time_point started_;

  // Used only on ex_ (by next(), pull completions and the destructor, never
  // two at once), so no lock.
  std::deque<Shard> queue_;       // shards waiting for a free pull slot
  std::deque<EventItem> events_;  // not yet handed out
  // Pulls whose result the driver has not taken, by pull id. A completion
  // whose id is missing here belongs to a cancelled pull and is dropped.
  std::map<std::uint64_t, std::shared_ptr<asio::cancellation_signal>> in_flight_;
  std::shared_ptr<Hub> hub_;  // where finished pulls leave their results
  std::unordered_set<SharedStr> seen_dirs_;  // folder paths already delivered
  std::uint64_t next_pull_ = 0;
  std::uint64_t entries_ = 0;  // entries delivered in batches
  std::uint64_t peak_ = 0;     // most pulls in flight at once
  std::uint64_t splits_ = 0;
  std::uint32_t next_shard_ = 1;
  bool no_split_ = false;  // the service ignored a start-after key: no more splits
  bool finished_ = false;  // no further pulls; the stream ends once events_ is empty
};

// An engine listing `range` under `prefix`, its shard 0 already pulling its
// first page. `ex` must not run two handlers at once (a strand, or an
// io_context run by one thread); the engine is driven and destroyed there.
// REQUIRES: called on `ex`.
std::unique_ptr<Engine> sharded_with(asio::any_io_executor ex, std::string prefix,
                                     storage::ListerFactory factory, KeyRange range,
                                     std::size_t max_in_flight);

// Lists every key under `prefix` (a folder key ending in "/", or "/" for the
// storage root) through an engine on its own strand of the runtime. The
// stream gives one batch per page that keeps entries, or the error that ends
// the listing as its last item. Dropping the stream stops the engine at once:
// its pulls and their open listings are cancelled. Not asynchronous: the
// listing starts in the background and the stream is returned at once.
storage::BatchStream sharded_batches(std::string prefix, storage::ListerFactory factory);

// Pulls the shard's next page: opens its listing on the first page, skips the
// entry for `prefix` itself and "/", skips (and reports as overlap) keys at or
// below range.after, and ends the shard at the first key above range.until.
// Throws what the factory or the listing throws; the shard is lost with it.
awaitable<Page> pull_page(std::string prefix, Shard shard, FactoryHandle factory);

// Drops from `entries` every folder whose path is in `seen_dirs`, and adds the
// folders kept. Files are always kept.
void dedup_dirs(std::vector<storage::Entry>& entries, std::unordered_set<SharedStr>& seen_dirs);

}  // namespace wexa::listing
