// The in-memory name index and the name matching over it.
//
// Per namespace, the index holds the normalised names of every object and
// folder row the catalogue knows, in a process-wide registry. The name search
// arms a slot, loads the index on a thread of its own ("wexa-idx-load") and
// installs it with finish_load(); from then on the catalogue's write
// transactions hand every committed change of object rows to publish() as a
// NameDelta, on "wexa-db-writer" after their COMMIT. Removed names are only
// tombstoned; once tombstones pile up the index is rebuilt from the catalogue
// on a thread of its own ("wexa-idx-reload").
//
// Matching scans one index under the slot's read lock and ranks the hits by
// score, then name bytes, then id: a total order, so the first k of a ranking
// are the same whether the whole list is sorted or only the best k kept.
//
// Locks: the registry mutex before a slot's lock, never the other way round;
// the registry mutex is held only for a lookup, an insert or a removal.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "wexa/async.h"
#include "wexa/db.h"

namespace wexa::search {

// One object row inserted by a catalogue transaction.
struct NameRow {
  std::string name;  // as stored in objects.name, not normalised
  std::int64_t id = 0;
  std::int64_t dir = 0;  // the dirs row that holds it

  friend bool operator==(const NameRow&, const NameRow&) = default;
};

// The object rows one committed transaction inserted (updated rows are not
// listed) and the ids it deleted.
struct NameDelta {
  std::vector<NameRow> added;
  std::vector<std::int64_t> removed;
};

// The names of one namespace. Entries are only ever appended; a removed entry
// is tombstoned, a reused id zeroes its old entries.
//
// Invariants: offsets, ids, dir_ids and valid_utf8 have one element per entry; entry i's
// name runs from offsets[i] to the NUL before the next entry's offset (or the
// end of `text`); an entry is live when its id is neither 0 nor tombstoned.
struct NameIndex {
  std::string text;                     // each normalised name followed by one NUL byte
  std::vector<std::uint32_t> offsets;   // where each entry's name starts in `text`
  std::vector<std::int64_t> ids;        // object ids; 0 marks a dead entry
  std::vector<std::uint32_t> dir_ids;   // the dirs row of each entry
  std::unordered_set<std::int64_t> tombstones;  // ids removed since the load
  // Per entry: its name is valid UTF-8. Matching skips the others; kept here
  // so a query does not validate every name it hits.
  std::vector<bool> valid_utf8;

  // Offsets are 32-bit: once `text` holds this many bytes, nothing is appended.
  static constexpr std::uint64_t TEXT_LIMIT = std::uint64_t{1} << 32;

  // Appends one entry; does nothing once the text has reached TEXT_LIMIT.
  void append(std::int64_t id, std::uint32_t dir, std::string_view name);
  // Tombstones the removed ids, then appends each added row (normalised). An
  // added id that was tombstoned is untombstoned and its old entries die.
  // Rows whose folder id is outside 0..2^32-1 are dropped.
  void apply(NameDelta delta);

  // Entry i's name, without its NUL.
  std::string_view name_at(std::size_t i) const;
  bool live(std::size_t i) const { return ids[i] != 0 && !tombstones.contains(ids[i]); }
};

// The lock-protected state of one namespace.
struct Inner {
  NameIndex index;
  std::vector<NameDelta> pending;  // deltas that arrived before the index was ready
  std::uint64_t generation = 0;    // the load that armed this slot
  bool ready = false;              // set once a loaded index is installed; never unset
};

// One namespace's entry in the registry; shared by the registry and by every
// operation or rebuild thread working on it.
struct Slot {
  Slot(Db db_handle, std::uint64_t load_generation) : db(std::move(db_handle)) {
    inner.generation = load_generation;
  }
  Slot(const Slot&) = delete;
  Slot& operator=(const Slot&) = delete;

  const Db db;                          // for rebuilds
  std::shared_mutex lock;               // the reader-writer lock over `inner`
  Inner inner;                          // GUARDED_BY(lock)
  std::atomic<std::uint64_t> version{0};  // +1 per delta applied to the ready index
  std::atomic<bool> reload_scheduled{false};  // a rebuild thread is scheduled or running
};

// The process-wide registry, REG: namespace id to slot.
struct Registry {
  std::mutex mu;
  std::unordered_map<std::int64_t, std::shared_ptr<Slot>> slots;  // GUARDED_BY(mu)
};

// REG, created on first use and never destroyed: the catalogue's writer may
// still publish while the process exits.
Registry& registry();

// The slot registered for `ns`, or null.
std::shared_ptr<Slot> clone_slot(std::int64_t ns);

// Hands one committed transaction's delta to the namespace's index. Never
// fails. A delta with both lists empty, or for a namespace without a slot, is
// dropped (the next load reads the catalogue anyway). While the slot's load
// runs the delta waits in `pending`; once ready it is applied at once, and a
// rebuild is scheduled when 5 x tombstones exceeds the entry count.
// Runs on "wexa-db-writer", after the COMMIT.
void publish(std::int64_t ns, NameDelta delta);

// Starts the rebuild thread for `slot` unless one is scheduled already. A
// thread that cannot be started is skipped silently.
void schedule_reload(std::shared_ptr<Slot> slot, std::int64_t ns);

// The rebuild thread's body: loads the namespace through the slot's reader
// queue until no delta was applied meanwhile, then swaps the index in. A
// failure leaves the old index and prints "search index reload failed: ".
void reload_loop(std::shared_ptr<Slot> slot, std::int64_t ns);

// Reads every object name of `ns` into a new index. Throws the database error;
// the count's failure carries "counting names".
NameIndex load(db::Conn& conn, std::int64_t ns);

// The form in which names are indexed and queries compared: Unicode NFC, then
// the full default lower-case mapping (not case folding: "ß" stays, U+0130
// becomes "i" + U+0307, a final capital sigma becomes U+03C2). ASCII text is
// only lower-cased. Text that is not valid UTF-8 is lower-cased in its ASCII
// letters and otherwise kept as it is.
std::string normalize_name(std::string_view s);

// ---------------------------------------------------------------------------
// Loading, as the name search drives it: indexed_len() to decide, then arm(),
// load_background(), and finish_load() on success or disarm() on failure.
// These run on "wexa-io" workers.

// Registers a new, not yet ready slot for `ns` carrying `generation`,
// replacing any slot registered before (which lives on with its holders).
// Deltas published from now on wait in the slot until finish_load().
void arm(std::int64_t ns, Db db, std::uint64_t generation);

// Loads the namespace's index on a thread of its own ("wexa-idx-load") with a
// read-only connection of its own, so the shared reader stays free. Never
// blocks the calling worker. Throws "database reader stopped", "search
// database has no file path" (the catalogue is not a file), the system's
// error when the thread cannot start, SQLite's open or load error, or
// "search load worker stopped" when the thread ended without an answer.
awaitable<NameIndex> load_background(Db db, std::int64_t ns);

// Installs `index` in the slot armed with `generation`, after replaying the
// deltas that waited meanwhile: removed ids are tombstoned, added rows the
// load already read are dropped, the others applied once. Does nothing (and
// drops `index`) when no slot is registered or a later load re-armed it.
void finish_load(std::int64_t ns, std::uint64_t generation, NameIndex index);

// Removes the slot of `ns` when it still carries `generation`; a slot armed
// by a later load is left alone.
void disarm(std::int64_t ns, std::uint64_t generation);

struct IndexedLen {
  bool ready = false;       // a loaded index is installed
  std::size_t entries = 0;  // its entries, dead ones included
  friend bool operator==(const IndexedLen&, const IndexedLen&) = default;
};
// The state of the slot of `ns`; {false, 0} without one.
IndexedLen indexed_len(std::int64_t ns);

// ---------------------------------------------------------------------------
// Matching and ranking.

// The score of a hit; `name` and `query` are normalised and `pos` is the byte
// offset of the query's first occurrence in the name. 1.0 for the whole name,
// 0.95 for the name up to its last "." (not at byte 0), 0.9 for a prefix,
// else 0.5 + 0.3 x (1 - pos / length), each step a 32-bit float operation.
float score_name(std::string_view name, std::string_view query, std::size_t pos);

// One hit of a ranking.
struct Ranked {
  std::int64_t id = 0;  // objects.id
  float score = 0;
  friend bool operator==(const Ranked&, const Ranked&) = default;
};

// The folders a search is limited to: the dirs ids of one subtree. Folder ids
// outside 32 bits never match an index entry, so only those below 2^32 are
// kept, as a bitmap or, when the ids are sparse, as a sorted list.
class ScopeMap {
 public:
  // The folders with these ids; negative ids are ignored.
  explicit ScopeMap(std::vector<std::int64_t> ids);

  bool contains(std::uint32_t dir) const {
    if (!bits_.empty() || sparse_.empty()) return dir < bits_.size() && bits_[dir];
    return std::binary_search(sparse_.begin(), sparse_.end(), dir);
  }
  // The largest id given plus one; 1 when none was given.
  std::uint64_t length() const { return length_; }

 private:
  std::uint64_t length_ = 1;
  std::vector<bool> bits_;             // dense: bits_[dir] for dir < bits_.size()
  std::vector<std::uint32_t> sparse_;  // sorted; used when bits_ is empty
};

// The folder row at `path` and every folder below it ("photos/" covers the
// paths from "photos/" up to, not including, "photos0"); the empty path is
// the whole namespace. Runs in a reader job; throws the database error.
ScopeMap scope_bitmap(db::Conn& conn, std::int64_t ns, std::string_view path);

// Every live entry of the namespace's ready index whose name holds the
// normalised query (NULs removed), best first: by score, then name bytes,
// then id. Only entries with valid UTF-8 names and, with a scope, in a folder
// of the scope qualify. Empty without a ready slot, for an empty query, and
// for a query that is not valid UTF-8. Never fails; never touches the
// database. Holds the slot's read lock while it scans and sorts.
std::vector<Ranked> matching_scores(std::int64_t ns, std::string_view query, const ScopeMap* scope);

// The first `limit` hits of matching_scores(), without sorting the rest: the
// ranking's order is total, so they are exactly the same. A caller that may
// drop some hits afterwards (trash, outside the mount) and needs more asks
// again with a larger limit.
std::vector<Ranked> matching_top(std::int64_t ns, std::string_view query, const ScopeMap* scope,
                                 std::size_t limit);
// The same over `slot`, registered or not: empty unless it is ready. A
// search keeps the slot its load made ready, so a later load that re-arms the
// namespace cannot empty the search's ranking half-way.
std::vector<Ranked> matching_top(Slot& slot, std::string_view query, const ScopeMap* scope,
                                 std::size_t limit);

// The catalogue row of one hit.
struct Detail {
  std::string name;  // as stored
  std::string dir;   // its folder's path: empty for the root, else ending in "/"
  bool is_dir = false;
  std::uint64_t size = 0;  // a negative stored size reads as 0
  std::optional<std::int64_t> modified;
  friend bool operator==(const Detail&, const Detail&) = default;
};

// The most ids one hydration statement binds.
inline constexpr std::size_t HYDRATE_BATCH = 500;

// The rows of the ranked ids, in the order given with their scores. Ids whose
// row is gone are skipped; a repeated id comes out at its first place only.
// Callers pass at most HYDRATE_BATCH ids; a longer list is read in statements
// of that many. Runs in a reader job; throws the database error, or an error
// naming a column whose stored type does not fit.
std::vector<std::pair<Detail, float>> hydrate_ranked(db::Conn& conn, std::span<const Ranked> ranked);

// ---------------------------------------------------------------------------
// Test hooks.

// Called with every delta handed to publish(), on the publishing thread,
// before anything else happens to it. An empty function removes it.
using PublishObserver = std::function<void(std::int64_t ns, const NameDelta& delta)>;
void TEST_set_publish_observer(PublishObserver observer);

// Called on "wexa-idx-load" before it opens its connection. A wexa::Error it
// throws is the load's error; anything else ends the thread abnormally. An
// empty function removes it.
using LoadHook = std::function<void(std::int64_t ns)>;
void TEST_set_load_hook(LoadHook hook);

}  // namespace wexa::search
