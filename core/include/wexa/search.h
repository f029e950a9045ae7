// The in-memory name index: per namespace, the normalised names of every
// object and folder row the catalogue knows, kept in a process-wide registry.
//
// The catalogue's write transactions hand every committed change of object
// rows to publish() as a NameDelta, on "wexa-db-writer" after their COMMIT.
// Removed names are only tombstoned; once tombstones pile up the index is
// rebuilt from the catalogue on a thread of its own ("wexa-idx-reload").
//
// Locks: the registry mutex before a slot's lock, never the other way round;
// the registry mutex is held only for a lookup, an insert or a removal.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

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
// Invariants: offsets, ids and dir_ids have one element per entry; entry i's
// name runs from offsets[i] to the NUL before the next entry's offset (or the
// end of `text`); an entry is live when its id is neither 0 nor tombstoned.
struct NameIndex {
  std::string text;                     // each normalised name followed by one NUL byte
  std::vector<std::uint32_t> offsets;   // where each entry's name starts in `text`
  std::vector<std::int64_t> ids;        // object ids; 0 marks a dead entry
  std::vector<std::uint32_t> dir_ids;   // the dirs row of each entry
  std::unordered_set<std::int64_t> tombstones;  // ids removed since the load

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

// Test hook: called with every delta handed to publish(), on the publishing
// thread, before anything else happens to it. An empty function removes it.
using PublishObserver = std::function<void(std::int64_t ns, const NameDelta& delta)>;
void TEST_set_publish_observer(PublishObserver observer);

}  // namespace wexa::search
