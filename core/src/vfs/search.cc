// The name search: ranked names of one mount subtree, from the catalogue's
// in-memory name index, which is loaded on demand and again once the
// catalogue has moved on.
//
// Loads. A search that needs the namespace's index loaded starts one load
// and waits for it; a search that finds a load of the namespace running
// waits for that load instead of arming a slot of its own. (A second arm
// would replace the first load's slot with an empty one, and the first
// search would then match nothing and report success.) The load runs as a
// task of its own that holds the cache, not the Vfs, so a cancelled search
// does not fail the others, and it hands every waiter the same outcome: the
// slot it made ready, or its error. Its ticket fails the waiters when the
// task ends any other way, so that nobody waits for ever.
//
// A search matches against the slot it found ready or was handed, not against
// whatever the registry holds by then: a load that a later search starts
// cannot empty its answer either.
#include <algorithm>
#include <limits>
#include <shared_mutex>
#include <span>

#include "../sql.h"
#include "name_cache.h"
#include "wexa/runtime.h"
#include "wexa/search.h"
#include "wexa/store.h"
#include "wexa/vfs/glob.h"
#include "wexa/vfs/trash.h"
#include "wexa/vfs/vfs.h"

namespace wexa::vfs {

namespace glob {
std::atomic<std::uint64_t> GENERATION{1};
}  // namespace glob

namespace {

using search::Slot;
using Clock = std::chrono::steady_clock;

// While the namespace's listing generation and index time stand, a loaded
// index is reused this long although the change journal has grown: the
// program's own changes reach it through search::publish anyway.
constexpr std::chrono::seconds RELOAD_AFTER{30};

static_assert(sizeof(std::size_t) == sizeof(std::uint64_t), "offsets and limits share one width");
constexpr std::uint64_t U64_MAX = std::numeric_limits<std::uint64_t>::max();

// What the first reader job reads of a namespace.
struct NamespaceState {
  std::int64_t id = 0;
  std::int64_t gen = 0;
  std::optional<std::int64_t> indexed_at;
  std::int64_t last_change = 0;  // the highest change id, 0 for none
};

std::optional<NamespaceState> read_state(db::Conn& conn, const std::string& ns_key) {
  std::optional<std::int64_t> ns = store::find_namespace(conn, ns_key);
  if (!ns) return std::nullopt;
  db::Stmt q(conn,
             "SELECT gen, indexed_at, (SELECT COALESCE(MAX(id), 0) FROM changes WHERE ns = ?1) "
             "FROM namespaces WHERE id = ?1");
  q.bind(1, *ns);
  if (!q.step()) fail("namespace row missing");
  return NamespaceState{*ns, q.i64(0), q.opt_i64(1), q.i64(2)};
}

// Whether the last completed load saw the namespace as it stands now.
bool is_fresh(const std::optional<CachedNames>& seen, const NamespaceState& now_state,
              Clock::time_point now) {
  if (!seen) return false;
  if (seen->gen != now_state.gen || seen->indexed_at != now_state.indexed_at.value_or(0)) {
    return false;
  }
  return seen->last_change == now_state.last_change || now - seen->loaded_at < RELOAD_AFTER;
}

// The registered slot of `ns` when it is ready; null otherwise.
std::shared_ptr<Slot> ready_slot(std::int64_t ns) {
  std::shared_ptr<Slot> slot = search::clone_slot(ns);
  if (!slot) return nullptr;
  std::shared_lock lock(slot->lock);
  if (!slot->inner.ready) return nullptr;
  return std::shared_ptr<Slot>(slot);
}

// The right to end one running load. Ending it stores what the load saw (on
// success), takes the load out of the cache and hands its outcome to every
// waiter; a ticket dropped unended ends the load with an error.
class LoadTicket {
 public:
  LoadTicket(std::shared_ptr<NameCache> cache, std::string ns_key, std::shared_ptr<NameLoad> load)
      : cache_(std::move(cache)), ns_key_(std::move(ns_key)), load_(std::move(load)) {}
  LoadTicket(LoadTicket&&) noexcept = default;
  LoadTicket& operator=(LoadTicket&&) = delete;
  LoadTicket(const LoadTicket&) = delete;
  LoadTicket& operator=(const LoadTicket&) = delete;
  ~LoadTicket() {
    if (load_) end(Error("search load stopped"), std::nullopt);
  }

  void end(NameLoad::Outcome outcome, std::optional<CachedNames> seen) {
    std::vector<OneshotSender<NameLoad::Outcome>> waiters;
    {
      std::lock_guard lock(cache_->mu);
      NameCache::Entry& entry = cache_->by_key[ns_key_];
      if (seen) {
        seen->loaded_at = cache_->now();
        entry.seen = *seen;
      }
      if (entry.running == load_) entry.running.reset();
      waiters = std::move(load_->waiters);
    }
    load_.reset();
    for (OneshotSender<NameLoad::Outcome>& w : waiters) w.send(outcome);
  }

 private:
  std::shared_ptr<NameCache> cache_;
  std::string ns_key_;
  std::shared_ptr<NameLoad> load_;  // null once ended (or moved from)
};

// One load of namespace `ns`: arm a slot under a new generation, load on the
// load thread, install the index (or remove the slot), then end the ticket.
// `seen` is the namespace as the search that started the load read it.
awaitable<void> run_load(Db db, std::int64_t ns, CachedNames seen, LoadTicket ticket) {
  const std::uint64_t generation = glob::GENERATION.fetch_add(1);
  search::arm(ns, db, generation);
  std::shared_ptr<Slot> mine = search::clone_slot(ns);

  std::optional<search::NameIndex> index;
  std::optional<Error> failure;
  try {
    awaitable<search::NameIndex> loading = search::load_background(db, ns);
    search::NameIndex loaded = co_await std::move(loading);
    index.emplace(std::move(loaded));
  } catch (const Error& e) {
    failure = e;
  }
  if (failure) {
    search::disarm(ns, generation);
    ticket.end(std::move(*failure), std::nullopt);
    co_return;
  }
  search::finish_load(ns, generation, std::move(*index));

  // The slot armed above, now ready; none when a load from elsewhere re-armed
  // the namespace (its index was then discarded).
  std::shared_ptr<Slot> ready;
  if (mine) {
    std::shared_lock lock(mine->lock);
    if (mine->inner.generation == generation && mine->inner.ready) ready = mine;
  }
  // CachedNames is stored even when the index was discarded.
  ticket.end(std::move(ready), seen);
}

awaitable<std::shared_ptr<Slot>> wait_for(OneshotReceiver<NameLoad::Outcome> rx) {
  std::optional<NameLoad::Outcome> outcome = co_await rx.recv();
  if (!outcome) throw Error("search load stopped");
  co_return std::move(*outcome).take();
}

// The slot to match against: the registered one when the cache finds the
// namespace's last load fresh and that slot ready; otherwise the one that a
// load makes ready, the load running already or one started here. Null when
// a load from elsewhere superseded that load: then matching falls back to
// the registry, which may hold a slot not yet ready.
awaitable<std::shared_ptr<Slot>> ready_index(std::shared_ptr<NameCache> cache, Db db,
                                             std::string ns_key, NamespaceState state) {
  bool fresh = false;
  {
    std::lock_guard lock(cache->mu);
    const NameCache::Entry& entry = cache->by_key[ns_key];
    fresh = !entry.running && is_fresh(entry.seen, state, cache->now());
  }
  if (fresh) {
    std::shared_ptr<Slot> slot = ready_slot(state.id);
    if (slot) co_return slot;
  }

  OneshotPair<NameLoad::Outcome> ch = oneshot<NameLoad::Outcome>();
  std::shared_ptr<NameLoad> started;
  {
    std::lock_guard lock(cache->mu);
    NameCache::Entry& entry = cache->by_key[ns_key];
    if (!entry.running) {
      entry.running = std::make_shared<NameLoad>();
      started = entry.running;
    }
    entry.running->waiters.push_back(std::move(ch.tx));
  }
  if (started) {
    CachedNames seen{state.gen, state.indexed_at.value_or(0), state.last_change, {}};
    LoadTicket ticket(cache, ns_key, std::move(started));
    runtime::spawn(run_load(db, state.id, seen, std::move(ticket)));  // runs on without its handle
  }
  awaitable<std::shared_ptr<Slot>> waiting = wait_for(std::move(ch.rx));
  std::shared_ptr<Slot> slot = co_await std::move(waiting);
  if (!slot) slot = search::clone_slot(state.id);
  co_return slot;
}

// The offset a cursor names: an optional "+" and then only decimal digits, at
// least one, within 64 bits. None is offset 0.
std::uint64_t parse_offset(const std::optional<std::string>& cursor) {
  if (!cursor) return 0;
  std::string_view digits = *cursor;
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty()) fail_with(VfsError::invalid_argument());
  std::uint64_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') fail_with(VfsError::invalid_argument());
    if (__builtin_mul_overflow(value, 10, &value) ||
        __builtin_add_overflow(value, static_cast<std::uint64_t>(c - '0'), &value)) {
      fail_with(VfsError::invalid_argument());
    }
  }
  return value;
}

// The hits of `ranked` in order, at most `room` of them: trash, keys outside
// the mount and rows gone since the index saw them left out. Reads the rows
// in statements of at most HYDRATE_BATCH ids and stops once `room` hits are
// found. Runs in a reader job.
std::vector<NameHit> hydrate_hits(db::Conn& conn, std::span<const search::Ranked> ranked,
                                  const Mount& mount, std::size_t room) {
  std::vector<NameHit> out;
  for (std::size_t at = 0; at < ranked.size() && out.size() < room; at += search::HYDRATE_BATCH) {
    std::span<const search::Ranked> batch =
        ranked.subspan(at, std::min(search::HYDRATE_BATCH, ranked.size() - at));
    for (auto& [detail, score] : search::hydrate_ranked(conn, batch)) {
      std::string key = detail.dir + detail.name;
      if (detail.is_dir) key += '/';
      if (trash::is_trash(key)) continue;
      std::optional<VPath> path = mount.find_virtual_path(key);
      if (!path) continue;  // outside the mount's prefix, or no valid workspace path
      std::string shown = path->str();
      NameHit hit;
      hit.entry.path = SharedStr(std::move(shown));
      hit.entry.name = SharedStr(std::move(detail.name));
      hit.entry.is_dir = detail.is_dir;
      hit.entry.size = detail.size;
      hit.entry.modified = detail.modified;
      hit.score = score;
      out.push_back(std::move(hit));
      if (out.size() >= room) break;
    }
  }
  return out;
}

// The hits of ranks 0 to `need` - 1 as a full ranking would give them, fewer
// when the ranking runs out. matching_top() returns exactly the first k of
// the full order; when hydration drops some of them, the next round asks for
// twice as many and hydrates only the new ones, unless the index changed in
// between and the rankings disagree, in which case it starts over.
awaitable<std::vector<NameHit>> ranked_hits(Db db, std::shared_ptr<Slot> slot, std::string query,
                                            std::shared_ptr<const search::ScopeMap> scope,
                                            Mount mount, std::size_t need) {
  std::vector<NameHit> hits;
  std::vector<search::Ranked> ranked;  // the ranking `hits` came from
  std::size_t k = need;
  while (slot) {
    std::vector<search::Ranked> top = search::matching_top(*slot, query, scope.get(), k);
    std::size_t from = ranked.size();
    if (top.size() < from || !std::equal(ranked.begin(), ranked.end(), top.begin())) {
      hits.clear();
      from = 0;
    }
    if (top.size() > from) {
      std::vector<search::Ranked> fresh(top.begin() + static_cast<std::ptrdiff_t>(from), top.end());
      std::size_t room = need - hits.size();
      auto job = [fresh = std::move(fresh), mount, room](db::Conn& c) {
        return hydrate_hits(c, fresh, mount, room);
      };
      awaitable<std::vector<NameHit>> reading = db.read(std::move(job));
      std::vector<NameHit> more = co_await std::move(reading);
      hits.insert(hits.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
    }
    ranked = std::move(top);
    if (hits.size() >= need || ranked.size() < k) break;
    k = k > U64_MAX / 2 ? U64_MAX : 2 * k;
  }
  co_return hits;
}

awaitable<NamePage> search_in(const Vfs* vfs, std::shared_ptr<NameCache> cache, VPath scope,
                              std::string query, std::size_t limit,
                              std::optional<std::string> cursor) {
  Resolved target = vfs->resolve(scope, /*write=*/false, /*full=*/false);
  std::string folder = path::folder_key(target.key);
  if (!vfs->db()) fail_with(VfsError::index_unavailable());
  const Db db = *vfs->db();
  std::string ns_key = target.mount->namespace_key();

  awaitable<std::optional<NamespaceState>> reading =
      db.read([ns_key](db::Conn& c) { return read_state(c, ns_key); });
  std::optional<NamespaceState> state = co_await std::move(reading);
  if (!state) co_return NamePage{};

  awaitable<std::shared_ptr<Slot>> loading = ready_index(std::move(cache), db, ns_key, *state);
  std::shared_ptr<Slot> slot = co_await std::move(loading);

  std::int64_t ns = state->id;
  awaitable<search::ScopeMap> scoping =
      db.read([ns, folder](db::Conn& c) { return search::scope_bitmap(c, ns, folder); });
  search::ScopeMap scoped = co_await std::move(scoping);
  auto scope_map = std::make_shared<const search::ScopeMap>(std::move(scoped));

  std::uint64_t offset = parse_offset(cursor);
  if (limit == 0) fail("limit must be positive");
  std::uint64_t want = 0;
  if (__builtin_add_overflow(offset, std::uint64_t{limit}, &want)) want = U64_MAX;
  std::size_t need = want == U64_MAX ? U64_MAX : want + 1;

  awaitable<std::vector<NameHit>> ranking =
      ranked_hits(db, std::move(slot), std::move(query), std::move(scope_map), *target.mount, need);
  std::vector<NameHit> hits = co_await std::move(ranking);

  NamePage page;
  if (offset < hits.size()) {
    auto first = hits.begin() + static_cast<std::ptrdiff_t>(offset);
    auto last = first + static_cast<std::ptrdiff_t>(std::min<std::uint64_t>(limit, hits.size() - offset));
    page.hits.assign(std::make_move_iterator(first), std::make_move_iterator(last));
  }
  if (hits.size() > want) page.next = std::to_string(want);
  page.index_age = glob::index_age(state->indexed_at);
  co_return page;
}

}  // namespace

awaitable<NamePage> Vfs::search_names(VPath scope, std::string query, std::size_t limit,
                                      std::optional<std::string> cursor) const {
  return search_in(this, names_, std::move(scope), std::move(query), limit, std::move(cursor));
}

void Vfs::TEST_set_names_clock(std::function<Clock::time_point()> clock) const {
  std::lock_guard lock(names_->mu);
  names_->clock = std::move(clock);
}

std::size_t Vfs::TEST_load_waiters(const std::string& ns_key) const {
  std::lock_guard lock(names_->mu);
  auto it = names_->by_key.find(ns_key);
  if (it == names_->by_key.end() || !it->second.running) return 0;
  return it->second.running->waiters.size();
}

}  // namespace wexa::vfs
