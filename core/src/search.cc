#include "wexa/search.h"

#include <pthread.h>
#include <utf8proc.h>

#include <algorithm>
#include <cstring>
#include <system_error>
#include <thread>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "sql.h"
#include "wexa/format.h"
#include "wexa/text.h"

namespace wexa::search {

// ---------------------------------------------------------------------------
// Name normal form.
namespace {

bool in_ranges(char32_t c, std::initializer_list<std::pair<char32_t, char32_t>> ranges) {
  for (auto [lo, hi] : ranges) {
    if (c >= lo && c <= hi) return true;
  }
  return false;
}

// Unicode's Cased property: letters of categories Lu, Ll and Lt, plus
// Other_Lowercase and Other_Uppercase (PropList.txt).
bool is_cased(char32_t c) {
  switch (utf8proc_category(static_cast<utf8proc_int32_t>(c))) {
    case UTF8PROC_CATEGORY_LU:
    case UTF8PROC_CATEGORY_LL:
    case UTF8PROC_CATEGORY_LT:
      return true;
    default:
      break;
  }
  return in_ranges(c, {{0x00AA, 0x00AA}, {0x00BA, 0x00BA}, {0x02B0, 0x02B8}, {0x02C0, 0x02C1},
                       {0x02E0, 0x02E4}, {0x0345, 0x0345}, {0x037A, 0x037A}, {0x10FC, 0x10FC},
                       {0x1D2C, 0x1D6A}, {0x1D78, 0x1D78}, {0x1D9B, 0x1DBF}, {0x2071, 0x2071},
                       {0x207F, 0x207F}, {0x2090, 0x209C}, {0x2160, 0x217F}, {0x24B6, 0x24E9},
                       {0x2C7C, 0x2C7D}, {0xA69C, 0xA69D}, {0xA770, 0xA770}, {0xA7F2, 0xA7F4},
                       {0xA7F8, 0xA7F9}, {0xAB5C, 0xAB5F}, {0xAB69, 0xAB69}, {0x10780, 0x10780},
                       {0x10783, 0x10785}, {0x10787, 0x107B0}, {0x107B2, 0x107BA},
                       {0x1E030, 0x1E06D}, {0x1F130, 0x1F149}, {0x1F150, 0x1F169},
                       {0x1F170, 0x1F189}});
}

// Unicode's Case_Ignorable property: categories Mn, Me, Cf, Lm and Sk, plus the
// Word_Break values MidLetter, MidNumLet and Single_Quote.
bool is_case_ignorable(char32_t c) {
  switch (utf8proc_category(static_cast<utf8proc_int32_t>(c))) {
    case UTF8PROC_CATEGORY_MN:
    case UTF8PROC_CATEGORY_ME:
    case UTF8PROC_CATEGORY_CF:
    case UTF8PROC_CATEGORY_LM:
    case UTF8PROC_CATEGORY_SK:
      return true;
    default:
      break;
  }
  switch (c) {
    case 0x0027: case 0x002E: case 0x003A: case 0x00B7: case 0x0387: case 0x055F:
    case 0x05F4: case 0x2018: case 0x2019: case 0x2024: case 0x2027: case 0xFE13:
    case 0xFE52: case 0xFE55: case 0xFF07: case 0xFF0E: case 0xFF1A:
      return true;
    default:
      return false;
  }
}

// The Final_Sigma condition of SpecialCasing.txt for the sigma at `i`: a cased
// letter before it and none after it, skipping case-ignorable characters. A
// character that is both (modifier letters such as U+02B0) counts as the cased
// letter, as the condition's regular expressions read; implementations that
// skip ignorables first give sigma there.
bool is_final_sigma(const std::u32string& cps, std::size_t i) {
  bool cased_before = false;
  for (std::size_t j = i; j-- > 0;) {
    if (is_cased(cps[j])) {
      cased_before = true;
      break;
    }
    if (!is_case_ignorable(cps[j])) break;
  }
  if (!cased_before) return false;
  for (std::size_t k = i + 1; k < cps.size(); ++k) {
    if (is_cased(cps[k])) return false;
    if (!is_case_ignorable(cps[k])) break;
  }
  return true;
}

void append_ascii_lower(std::string& out, std::string_view s) {
  std::size_t at = out.size();
  out.append(s);
  for (std::size_t i = at; i < out.size(); ++i) {
    char c = out[i];
    if (c >= 'A' && c <= 'Z') out[i] = static_cast<char>(c - 'A' + 'a');
  }
}

// Appends the normal form of `s` to `out`; true when it is valid UTF-8 (it
// is exactly when `s` is).
bool normalize_into(std::string& out, std::string_view s) {
  if (text::is_ascii(s)) {
    append_ascii_lower(out, s);
    return true;
  }
  if (!text::valid_utf8(s)) {
    // There is no Unicode form to take, so only the ASCII letters change.
    append_ascii_lower(out, s);
    return false;
  }
  std::u32string cps = text::decode(text::nfc(s));
  // utf8proc maps code point by code point (UnicodeData's simple mapping);
  // the full mapping differs only in the two cases below (the language-
  // specific rules of SpecialCasing.txt are not part of the default).
  for (std::size_t i = 0; i < cps.size(); ++i) {
    char32_t c = cps[i];
    if (c == 0x0130) {  // LATIN CAPITAL LETTER I WITH DOT ABOVE
      out += 'i';
      text::append_utf8(out, 0x0307);
    } else if (c == 0x03A3) {  // GREEK CAPITAL LETTER SIGMA
      text::append_utf8(out, is_final_sigma(cps, i) ? 0x03C2 : 0x03C3);
    } else {
      text::append_utf8(out, static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(c))));
    }
  }
  return true;
}

bool is_valid_name(std::string_view name) { return text::is_ascii(name) || text::valid_utf8(name); }

}  // namespace

std::string normalize_name(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  normalize_into(out, s);
  return out;
}

// ---------------------------------------------------------------------------
// NameIndex.

void NameIndex::append(std::int64_t id, std::uint32_t dir, std::string_view name) {
  if (text.size() >= TEXT_LIMIT) return;
  offsets.push_back(static_cast<std::uint32_t>(text.size()));
  text.append(name);
  text.push_back('\0');
  ids.push_back(id);
  dir_ids.push_back(dir);
  valid_utf8.push_back(is_valid_name(name));
}

namespace {

// append(id, dir, normalize_name(raw)) without the temporary string: a load
// appends a million names, nearly all ASCII.
void append_normalized(NameIndex& index, std::int64_t id, std::uint32_t dir, std::string_view raw) {
  if (index.text.size() >= NameIndex::TEXT_LIMIT) return;
  std::size_t at = index.text.size();
  index.offsets.push_back(static_cast<std::uint32_t>(at));
  try {
    bool valid = normalize_into(index.text, raw);
    index.text.push_back('\0');
    index.ids.push_back(id);
    index.dir_ids.push_back(dir);
    index.valid_utf8.push_back(valid);
  } catch (...) {
    // Out of memory half-way: keep the lists in step.
    index.text.resize(at);
    index.offsets.resize(index.valid_utf8.size());
    index.ids.resize(index.valid_utf8.size());
    index.dir_ids.resize(index.valid_utf8.size());
    throw;
  }
}

bool fits_32_bits(std::int64_t dir) { return static_cast<std::uint64_t>(dir) < (std::uint64_t{1} << 32); }

}  // namespace

void NameIndex::apply(NameDelta delta) {
  for (std::int64_t id : delta.removed) tombstones.insert(id);
  for (NameRow& row : delta.added) {
    if (tombstones.erase(row.id) > 0) {
      for (std::int64_t& id : ids) {
        if (id == row.id) id = 0;
      }
    }
    if (fits_32_bits(row.dir)) append_normalized(*this, row.id, static_cast<std::uint32_t>(row.dir), row.name);
  }
}

std::string_view NameIndex::name_at(std::size_t i) const {
  std::size_t end = i + 1 < offsets.size() ? offsets[i + 1] : text.size();
  return std::string_view(text).substr(offsets[i], end - 1 - offsets[i]);
}

// ---------------------------------------------------------------------------
// Registry and publishing.
namespace {

struct Observer {
  std::mutex mu;
  std::shared_ptr<const PublishObserver> fn;  // GUARDED_BY(mu)
};

Observer& observer() {
  static Observer* o = new Observer();  // never destroyed, like the registry
  return *o;
}

}  // namespace

Registry& registry() {
  static Registry* reg = new Registry();
  return *reg;
}

std::shared_ptr<Slot> clone_slot(std::int64_t ns) {
  Registry& reg = registry();
  std::lock_guard lock(reg.mu);
  auto it = reg.slots.find(ns);
  return it == reg.slots.end() ? nullptr : it->second;
}

void TEST_set_publish_observer(PublishObserver fn) {
  Observer& o = observer();
  std::lock_guard lock(o.mu);
  o.fn = fn ? std::make_shared<const PublishObserver>(std::move(fn)) : nullptr;
}

void publish(std::int64_t ns, NameDelta delta) {
  {
    std::shared_ptr<const PublishObserver> fn;
    {
      Observer& o = observer();
      std::lock_guard lock(o.mu);
      fn = o.fn;
    }
    if (fn) (*fn)(ns, delta);
  }
  if (delta.added.empty() && delta.removed.empty()) return;
  std::shared_ptr<Slot> slot = clone_slot(ns);
  if (!slot) return;

  std::unique_lock lock(slot->lock);
  if (!slot->inner.ready) {
    slot->inner.pending.push_back(std::move(delta));
    return;
  }
  slot->inner.index.apply(std::move(delta));
  slot->version.fetch_add(1);
  std::size_t entries = slot->inner.index.ids.size();
  std::size_t tombstones = slot->inner.index.tombstones.size();
  lock.unlock();
  if (entries > 0 && 5 * tombstones > entries) schedule_reload(std::move(slot), ns);
}

// ---------------------------------------------------------------------------
// Rebuilds.

void schedule_reload(std::shared_ptr<Slot> slot, std::int64_t ns) {
  bool idle = false;
  if (!slot->reload_scheduled.compare_exchange_strong(idle, true)) return;
  try {
    std::thread t(
        [](std::shared_ptr<Slot> s, std::int64_t id) {
          pthread_setname_np(pthread_self(), "wexa-idx-reload");
          reload_loop(std::move(s), id);
        },
        slot, ns);
    t.detach();
  } catch (const std::system_error&) {
    slot->reload_scheduled.store(false);  // a later publish may try again
  }
}

namespace {

// Loads until no delta was applied during the load, then swaps the new index
// in. Throws the load's error.
void reload_until_current(Slot& slot, std::int64_t ns) {
  std::uint64_t seen = slot.version.load();
  for (;;) {
    NameIndex fresh = slot.db.read_blocking([ns](db::Conn& conn) { return load(conn, ns); });
    NameIndex old;  // dropped after the lock is released
    std::unique_lock lock(slot.lock);
    if (!slot.inner.ready) return;
    if (slot.version.load() == seen) {
      old = std::exchange(slot.inner.index, std::move(fresh));
      slot.inner.pending.clear();
      return;
    }
    lock.unlock();
    seen = slot.version.load();  // deltas arrived during the load: load again
  }
}

}  // namespace

void reload_loop(std::shared_ptr<Slot> slot, std::int64_t ns) {
  try {
    reload_until_current(*slot, ns);
  } catch (const Error& e) {
    format::stderr_line({"search index reload failed: ", e.text()});
  } catch (const std::exception& e) {
    // Out of memory, say: still a failed rebuild, and the flag must come down.
    format::stderr_line({"search index reload failed: ", e.what()});
  }
  slot->reload_scheduled.store(false);
}

NameIndex load(db::Conn& conn, std::int64_t ns) {
  std::int64_t count = with_context("counting names", [&] {
    db::Stmt count_rows(conn,
                        "SELECT COUNT(*) FROM objects o JOIN dirs d ON d.id = o.dir WHERE d.ns = ?1");
    count_rows.bind(1, ns);
    if (!count_rows.step()) throw Error("query returned no rows");
    return count_rows.i64(0);
  });
  NameIndex index;
  std::size_t hint = count > 0 ? static_cast<std::size_t>(count) : 0;
  index.offsets.reserve(hint);
  index.ids.reserve(hint);
  index.dir_ids.reserve(hint);
  index.valid_utf8.reserve(hint);

  db::Stmt rows(conn, "SELECT o.id, o.dir, o.name FROM objects o JOIN dirs d ON d.id = o.dir WHERE d.ns = ?1");
  rows.bind(1, ns);
  while (rows.step()) {
    std::int64_t id = rows.i64(0);
    std::int64_t dir = rows.i64(1);
    // SQLite reads a blob as its bytes and a number as its decimal text, and
    // another writer of the catalogue may store either: only NULL has no text.
    if (rows.is_null(2)) throw Error("an object name is not text");
    if (!fits_32_bits(dir)) continue;
    append_normalized(index, id, static_cast<std::uint32_t>(dir), rows.text(2));
  }
  return index;
}

// ---------------------------------------------------------------------------
// Loading for the name search.

void arm(std::int64_t ns, Db db, std::uint64_t generation) {
  auto slot = std::make_shared<Slot>(std::move(db), generation);
  std::shared_ptr<Slot> replaced;  // released after the registry's mutex
  Registry& reg = registry();
  std::lock_guard lock(reg.mu);
  replaced = std::exchange(reg.slots[ns], std::move(slot));
}

namespace {

struct LoadHookHolder {
  std::mutex mu;
  std::shared_ptr<const LoadHook> fn;  // GUARDED_BY(mu)
};

LoadHookHolder& load_hook() {
  static LoadHookHolder* h = new LoadHookHolder();  // never destroyed: load threads are detached
  return *h;
}

void run_load_hook(std::int64_t ns) {
  std::shared_ptr<const LoadHook> fn;
  {
    LoadHookHolder& h = load_hook();
    std::lock_guard lock(h.mu);
    fn = h.fn;
  }
  if (fn) (*fn)(ns);
}

// The catalogue's file as the reader connection sees it.
std::string main_file_name(db::Conn& conn) {
  const char* name = sqlite3_db_filename(conn.raw(), "main");
  if (!name || !*name || !text::valid_utf8(name)) throw Error("search database has no file path");
  return name;
}

// Reads the namespace through a read-only connection of its own, closed
// before the index is returned.
NameIndex load_from_file(const std::string& path, std::int64_t ns) {
  sqlite3* raw = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READONLY, nullptr);
  db::Conn conn(raw);  // closes the handle on every way out, a failed open included
  if (rc != SQLITE_OK) throw db::sqlite_error(raw, rc);
  rc = sqlite3_busy_timeout(raw, 5000);
  if (rc != SQLITE_OK) throw db::sqlite_error(raw, rc);
  return load(conn, ns);
}

// The body of "wexa-idx-load".
void load_thread(std::string path, std::int64_t ns, OneshotSender<Result<NameIndex>> tx) {
  pthread_setname_np(pthread_self(), "wexa-idx-load");
  try {
    Result<NameIndex> out = capture([&] {
      run_load_hook(ns);
      return load_from_file(path, ns);
    });
    tx.send(std::move(out));  // nobody listening: the index is dropped
  } catch (...) {
    // An abnormal end: `tx` goes unsent, so the waiting search learns that the
    // worker stopped instead of waiting for ever.
  }
}

}  // namespace

void TEST_set_load_hook(LoadHook fn) {
  LoadHookHolder& h = load_hook();
  std::lock_guard lock(h.mu);
  h.fn = fn ? std::make_shared<const LoadHook>(std::move(fn)) : nullptr;
}

awaitable<NameIndex> load_background(Db db, std::int64_t ns) {
  awaitable<std::string> ask = db.read(main_file_name);
  std::string path = co_await std::move(ask);

  OneshotPair<Result<NameIndex>> ch = oneshot<Result<NameIndex>>();
  try {
    std::thread t(load_thread, std::move(path), ns, std::move(ch.tx));
    t.detach();
  } catch (const std::system_error& e) {
    throw Error(os_message(e.code().value()));
  }
  awaitable<std::optional<Result<NameIndex>>> answer = ch.rx.recv();
  std::optional<Result<NameIndex>> out = co_await std::move(answer);
  if (!out) throw Error("channel closed").context("search load worker stopped");
  co_return std::move(*out).take();
}

namespace {

// Replays the deltas that arrived while the slot's load ran onto the loaded
// index. The load may or may not have read each of their rows: a removed id
// is tombstoned either way, an added row whose id the index already holds
// (and that is not tombstoned) was read and is dropped.
void replay_pending(NameIndex& index, std::vector<NameDelta> pending) {
  // The merge set S, restricted to the ids the replay asks about: the index
  // may hold millions of ids, the deltas only a handful.
  std::unordered_set<std::int64_t> asked;
  for (const NameDelta& delta : pending) {
    for (const NameRow& row : delta.added) asked.insert(row.id);
  }
  std::unordered_set<std::int64_t> seen;
  if (!asked.empty()) {
    for (std::int64_t id : index.ids) {
      if (asked.contains(id)) seen.insert(id);
    }
  }
  for (NameDelta& delta : pending) {
    for (std::int64_t id : delta.removed) index.tombstones.insert(id);
    for (NameRow& row : delta.added) {
      if (index.tombstones.contains(row.id)) {
        seen.insert(row.id);
      } else if (!seen.insert(row.id).second) {
        continue;  // the load already read it
      }
      NameDelta one;
      one.added.push_back(std::move(row));
      index.apply(std::move(one));
    }
  }
}

}  // namespace

void finish_load(std::int64_t ns, std::uint64_t generation, NameIndex index) {
  std::shared_ptr<Slot> slot = clone_slot(ns);
  if (!slot) return;
  NameIndex empty;  // the slot's placeholder, dropped after the lock is released
  std::unique_lock lock(slot->lock);
  if (slot->inner.generation != generation) return;  // a later load re-armed the slot
  std::vector<NameDelta> pending = std::exchange(slot->inner.pending, {});
  if (!pending.empty()) replay_pending(index, std::move(pending));
  empty = std::exchange(slot->inner.index, std::move(index));
  slot->inner.ready = true;
}

void disarm(std::int64_t ns, std::uint64_t generation) {
  std::shared_ptr<Slot> removed;  // released after the registry's mutex
  Registry& reg = registry();
  std::lock_guard lock(reg.mu);
  auto it = reg.slots.find(ns);
  if (it == reg.slots.end()) return;
  std::uint64_t armed;
  {
    std::shared_lock slot_lock(it->second->lock);
    armed = it->second->inner.generation;
  }
  if (armed != generation) return;  // armed by a later load: not ours to remove
  removed = std::move(it->second);
  reg.slots.erase(it);
}

IndexedLen indexed_len(std::int64_t ns) {
  std::shared_ptr<Slot> slot = clone_slot(ns);
  if (!slot) return {};
  std::shared_lock lock(slot->lock);
  return IndexedLen{slot->inner.ready, slot->inner.index.ids.size()};
}

// ---------------------------------------------------------------------------
// Matching.

namespace {

// The score of a match that starts after byte 0 of a name of `length` bytes.
// One 32-bit operation per statement; the build keeps them unfused.
inline float inner_match_score(std::size_t pos, std::size_t length) {
  float whole = static_cast<float>(std::max<std::size_t>(length, 1));
  float ratio = static_cast<float>(pos) / whole;
  float rest = 1.0f - ratio;
  float weighted = rest * 0.3f;
  return weighted + 0.5f;
}

// The score of a name that starts with a query of `q` bytes: the name before
// its last "." equals the query exactly when that "." is the byte right after
// the query (not at byte 0) and no "." follows it.
inline float prefix_score(std::string_view name, std::size_t q) {
  if (name.size() == q) return 1.0f;
  if (q > 0 && name[q] == '.' && std::memchr(name.data() + q + 1, '.', name.size() - q - 1) == nullptr) {
    return 0.95f;
  }
  return 0.9f;
}

}  // namespace

float score_name(std::string_view name, std::string_view query, std::size_t pos) {
  if (name.starts_with(query)) return prefix_score(name, query.size());
  return inner_match_score(pos, name.size());
}

ScopeMap::ScopeMap(std::vector<std::int64_t> ids) {
  std::int64_t largest = 0;
  std::vector<std::uint32_t> kept;
  kept.reserve(ids.size());
  for (std::int64_t id : ids) {
    largest = std::max(largest, id);
    if (fits_32_bits(id)) kept.push_back(static_cast<std::uint32_t>(id));
  }
  length_ = static_cast<std::uint64_t>(largest) + 1;
  if (kept.empty()) return;
  std::uint64_t top = *std::max_element(kept.begin(), kept.end());
  // A bitmap while it stays small next to the ids themselves; huge, sparse
  // folder ids would otherwise cost up to 512 MiB of bits.
  std::uint64_t bitmap_bytes = top / 8 + 1;
  if (bitmap_bytes <= std::max<std::uint64_t>(std::uint64_t{1} << 20, 32 * kept.size())) {
    bits_.assign(top + 1, false);
    for (std::uint32_t id : kept) bits_[id] = true;
    return;
  }
  std::sort(kept.begin(), kept.end());
  kept.erase(std::unique(kept.begin(), kept.end()), kept.end());
  sparse_ = std::move(kept);
}

ScopeMap scope_bitmap(db::Conn& conn, std::int64_t ns, std::string_view path) {
  std::vector<std::int64_t> ids;
  if (path.empty()) {
    db::Stmt q(conn, "SELECT id FROM dirs WHERE ns = ?1");
    q.bind(1, ns);
    while (q.step()) ids.push_back(q.i64(0));
    return ScopeMap(std::move(ids));
  }
  // Every path that starts with "photos/" sorts below "photos0".
  std::string upper(path);
  if (upper.back() == '/') {
    upper.back() = '0';
  } else {
    upper += '0';
  }
  db::Stmt q(conn, "SELECT id FROM dirs WHERE ns = ?1 AND path >= ?2 AND path < ?3");
  q.bind(1, ns).bind(2, path).bind(3, upper);
  while (q.step()) ids.push_back(q.i64(0));
  return ScopeMap(std::move(ids));
}

namespace {

constexpr std::size_t NPOS = std::string_view::npos;

// How common a byte is in normalised file names, roughly (per mille in
// English-like names; letters are lower case). Only the order matters: the
// finder keys on the two rarest bytes of the needle.
constexpr int byte_frequency(unsigned char b) {
  constexpr const char* LETTERS = "etaoinsrhdlcumwfgypbvkjxqz";  // most common first
  if (b >= 'a' && b <= 'z') {
    for (int i = 0; LETTERS[i] != '\0'; ++i) {
      if (static_cast<unsigned char>(LETTERS[i]) == b) return 130 - 5 * i;
    }
  }
  if (b == ' ' || b == '.' || b == '_' || b == '-') return 90;
  if (b >= '0' && b <= '9') return b <= '2' ? 60 : 35;
  if (b >= 0x80 && b <= 0xBF) return 20;  // continuation bytes
  if (b == 0xC3 || b == 0xCE || b == 0xCF || b == 0xD0 || b == 0xD1 || b == 0xE3) return 15;
  return 5;
}

// First-occurrence search for one needle, set up once per query and run many
// times. glibc's memmem builds a shift table on every call, which costs more
// than the search itself when most names match.
class Finder {
 public:
  // REQUIRES: `needle` is not empty.
  explicit Finder(std::string_view needle) : needle_(needle) {
    // The two rarest positions make the fewest false candidates.
    std::size_t k = needle.size();
    for (std::size_t i = 1; i < k; ++i) {
      if (rarer(i, first_)) first_ = i;
    }
    second_ = first_ == 0 ? 1 : 0;
    for (std::size_t i = 0; i < k; ++i) {
      if (i != first_ && rarer(i, second_)) second_ = i;
    }
  }

  // The first occurrence at or after `from`; NPOS when there is none.
  std::size_t find(std::string_view hay, std::size_t from) const {
    const std::size_t k = needle_.size();
    if (hay.size() < k || from > hay.size() - k) return NPOS;
    const char* s = hay.data();
    if (k == 1) {
      const void* hit = std::memchr(s + from, needle_[0], hay.size() - from);
      return hit ? static_cast<std::size_t>(static_cast<const char*>(hit) - s) : NPOS;
    }
    const std::size_t last_start = hay.size() - k;
    std::size_t i = from;
#if defined(__SSE2__)
    // Sixteen candidate starts at a time: those with both keyed bytes in
    // place; only they are compared in full. Loads stay inside `hay`.
    const __m128i one = _mm_set1_epi8(needle_[first_]);
    const __m128i two = _mm_set1_epi8(needle_[second_]);
    for (; i + 15 <= last_start; i += 16) {
      __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i + first_));
      __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i + second_));
      unsigned mask = static_cast<unsigned>(
          _mm_movemask_epi8(_mm_and_si128(_mm_cmpeq_epi8(a, one), _mm_cmpeq_epi8(b, two))));
      if (mask != 0 && k == 2) return i + static_cast<unsigned>(__builtin_ctz(mask));
      while (mask != 0) {
        std::size_t at = i + static_cast<unsigned>(__builtin_ctz(mask));
        if (std::memcmp(s + at, needle_.data(), k) == 0) return at;
        mask &= mask - 1;
      }
    }
#endif
    for (; i <= last_start; ++i) {
      if (s[i + first_] == needle_[first_] && s[i + second_] == needle_[second_] &&
          std::memcmp(s + i, needle_.data(), k) == 0) {
        return i;
      }
    }
    return NPOS;
  }

 private:
  bool rarer(std::size_t a, std::size_t b) const {
    return byte_frequency(static_cast<unsigned char>(needle_[a])) < byte_frequency(static_cast<unsigned char>(needle_[b]));
  }

  std::string_view needle_;
  std::size_t first_ = 0;   // the rarest byte's position
  std::size_t second_ = 1;  // the rarest of the others
};

// The entry whose bytes hold text position `at`: the last one starting at or
// before it. REQUIRES: offsets[from] <= at. Gallops forward from `from`, since
// a scan asks in increasing order and mostly about a near entry.
inline std::size_t entry_at(const std::vector<std::uint32_t>& offsets, std::size_t from, std::size_t at) {
  const std::size_t n = offsets.size();
  // Most often, with common queries, the next entry or the one after.
  if (from + 1 == n || offsets[from + 1] > at) return from;
  if (from + 2 == n || offsets[from + 2] > at) return from + 1;
  std::size_t lo = from + 2;
  std::size_t hi = lo + 1;
  std::size_t step = 1;
  while (hi < n && offsets[hi] <= at) {
    lo = hi;
    hi = lo + step;
    step *= 2;
  }
  hi = std::min(hi, n);
  auto after = std::upper_bound(offsets.begin() + static_cast<std::ptrdiff_t>(lo) + 1,
                                offsets.begin() + static_cast<std::ptrdiff_t>(hi), at);
  return static_cast<std::size_t>(after - offsets.begin()) - 1;
}

// Calls on_hit(entry, name, score) for every entry of `index`, in entry order,
// that holds `query` and is neither dead (id 0) nor of invalid UTF-8 nor out
// of `scope`. Tombstones are left to the caller, which may test them only for
// hits that can still make its ranking. One pass of the finder over the whole
// text: a match never spans two names, since the query holds no NUL.
template <class OnHit>
void scan(const NameIndex& index, std::string_view query, const ScopeMap* scope, OnHit&& on_hit) {
  const std::string_view text = index.text;
  const std::size_t entries = index.offsets.size();
  if (entries == 0) return;
  const Finder finder(query);
  std::size_t entry = 0;
  std::size_t from = 0;
  for (;;) {
    std::size_t at = finder.find(text, from);
    if (at == NPOS) return;
    entry = entry_at(index.offsets, entry, at);
    std::size_t start = index.offsets[entry];
    std::size_t end = entry + 1 < entries ? index.offsets[entry + 1] : text.size();
    from = end;  // only the first occurrence in a name counts
    if (index.ids[entry] == 0 || !index.valid_utf8[entry]) continue;
    if (scope && !scope->contains(index.dir_ids[entry])) continue;
    std::string_view name = text.substr(start, end - 1 - start);
    // `at` is the first occurrence, so the name starts with the query exactly
    // when it is at byte 0: score_name() without comparing again.
    std::size_t pos = at - start;
    on_hit(entry, name, pos == 0 ? prefix_score(name, query.size()) : inner_match_score(pos, name.size()));
  }
}

struct Hit {
  float score;
  std::int64_t id;
  std::string_view name;  // into the index's text: valid under the slot's lock
};

// The ranking's order: score (highest first), then name bytes, then id. It is
// total, so any selection of the best k agrees with a full sort.
bool ranks_before(const Hit& a, const Hit& b) {
  if (a.score != b.score) return a.score > b.score;  // scores are finite: IEEE order
  int c = a.name.compare(b.name);                      // unsigned bytes
  if (c != 0) return c < 0;
  return a.id < b.id;
}

// The query as names are stored; empty when it cannot match anything.
std::string query_form(std::string_view query) {
  std::string q = normalize_name(query);
  std::erase(q, '\0');
  // An invalid query could match the middle of a character of a valid name.
  if (!is_valid_name(q)) q.clear();
  return q;
}

std::vector<Ranked> to_ranked(const std::vector<Hit>& hits) {
  std::vector<Ranked> out;
  out.reserve(hits.size());
  for (const Hit& h : hits) out.push_back(Ranked{h.id, h.score});
  return out;
}

}  // namespace

std::vector<Ranked> matching_scores(std::int64_t ns, std::string_view query, const ScopeMap* scope) {
  std::shared_ptr<Slot> slot = clone_slot(ns);
  if (!slot) return {};
  std::string q = query_form(query);
  if (q.empty()) return {};
  std::vector<Hit> hits;
  std::shared_lock lock(slot->lock);
  if (!slot->inner.ready) return {};
  const NameIndex& index = slot->inner.index;
  const bool tombstones = !index.tombstones.empty();
  scan(index, q, scope, [&](std::size_t entry, std::string_view name, float score) {
    std::int64_t id = index.ids[entry];
    if (tombstones && index.tombstones.contains(id)) return;
    hits.push_back(Hit{score, id, name});
  });
  std::sort(hits.begin(), hits.end(), ranks_before);
  lock.unlock();
  return to_ranked(hits);
}

std::vector<Ranked> matching_top(std::int64_t ns, std::string_view query, const ScopeMap* scope,
                                 std::size_t limit) {
  if (limit == 0) return {};
  std::shared_ptr<Slot> slot = clone_slot(ns);
  if (!slot) return {};
  return matching_top(*slot, query, scope, limit);
}

std::vector<Ranked> matching_top(Slot& slot, std::string_view query, const ScopeMap* scope,
                                 std::size_t limit) {
  if (limit == 0) return {};
  std::string q = query_form(query);
  if (q.empty()) return {};
  // A heap of the best `limit` so far, the worst of them on top.
  std::vector<Hit> best;
  best.reserve(std::min<std::size_t>(limit, 4096));
  std::shared_lock lock(slot.lock);
  if (!slot.inner.ready) return {};
  const NameIndex& index = slot.inner.index;
  const bool tombstones = !index.tombstones.empty();
  scan(index, q, scope, [&](std::size_t entry, std::string_view name, float score) {
    const bool full = best.size() == limit;
    if (full && score < best.front().score) return;  // the common case, decided on the score alone
    Hit hit{score, index.ids[entry], name};
    if (full && !ranks_before(hit, best.front())) return;
    if (tombstones && index.tombstones.contains(hit.id)) return;
    if (full) {
      std::pop_heap(best.begin(), best.end(), ranks_before);
      best.back() = hit;
    } else {
      best.push_back(hit);
    }
    std::push_heap(best.begin(), best.end(), ranks_before);
  });
  std::sort_heap(best.begin(), best.end(), ranks_before);
  lock.unlock();
  return to_ranked(best);
}

// ---------------------------------------------------------------------------
// Hydration.
namespace {

constexpr const char* HYDRATE_HEAD =
    "SELECT o.id, o.name, o.is_dir, o.size, o.modified, d.path\n"
    "         FROM objects o JOIN dirs d ON d.id = o.dir WHERE o.id IN (";

// A statement prepared for one call, finalised at the end of the scope.
class OneStatement {
 public:
  OneStatement(db::Conn& conn, const std::string& sql) : raw_(conn.raw()) {
    int rc = sqlite3_prepare_v2(raw_, sql.c_str(), static_cast<int>(sql.size()), &stmt_, nullptr);
    if (rc != SQLITE_OK) {
      sqlite3_finalize(stmt_);
      throw db::sqlite_error(raw_, rc);
    }
  }
  ~OneStatement() { sqlite3_finalize(stmt_); }
  OneStatement(const OneStatement&) = delete;
  OneStatement& operator=(const OneStatement&) = delete;

  void bind(int i, std::int64_t v) {
    int rc = sqlite3_bind_int64(stmt_, i, v);
    if (rc != SQLITE_OK) throw db::sqlite_error(raw_, rc);
  }
  bool step() {
    int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    throw db::sqlite_error(raw_, rc);
  }
  std::int64_t integer(int col, const char* name) const {
    if (sqlite3_column_type(stmt_, col) != SQLITE_INTEGER) throw Error(std::string("column ") + name + " is not an integer");
    return sqlite3_column_int64(stmt_, col);
  }
  std::optional<std::int64_t> optional_integer(int col, const char* name) const {
    if (sqlite3_column_type(stmt_, col) == SQLITE_NULL) return std::nullopt;
    return integer(col, name);
  }
  // Any value but NULL reads as text, a blob byte for byte, as the load reads
  // the names: a name the index holds must hydrate.
  std::string text(int col, const char* name) const {
    if (sqlite3_column_type(stmt_, col) == SQLITE_NULL) throw Error(std::string("column ") + name + " is not text");
    const unsigned char* p = sqlite3_column_text(stmt_, col);
    int n = sqlite3_column_bytes(stmt_, col);
    return std::string(reinterpret_cast<const char*>(p), static_cast<std::size_t>(n));
  }

 private:
  sqlite3* raw_;
  sqlite3_stmt* stmt_ = nullptr;
};

void read_details(db::Conn& conn, std::span<const Ranked> batch,
                  std::unordered_map<std::int64_t, Detail>& rows) {
  std::string sql = HYDRATE_HEAD;
  for (std::size_t i = 0; i < batch.size(); ++i) sql += i == 0 ? "?" : ",?";
  sql += ')';
  OneStatement q(conn, sql);
  for (std::size_t i = 0; i < batch.size(); ++i) q.bind(static_cast<int>(i + 1), batch[i].id);
  while (q.step()) {
    std::int64_t id = q.integer(0, "id");
    Detail d;
    d.name = q.text(1, "name");
    d.is_dir = q.integer(2, "is_dir") != 0;
    d.size = static_cast<std::uint64_t>(std::max<std::int64_t>(q.integer(3, "size"), 0));
    d.modified = q.optional_integer(4, "modified");
    d.dir = q.text(5, "path");
    rows.insert_or_assign(id, std::move(d));
  }
}

}  // namespace

std::vector<std::pair<Detail, float>> hydrate_ranked(db::Conn& conn, std::span<const Ranked> ranked) {
  std::vector<std::pair<Detail, float>> out;
  if (ranked.empty()) return out;
  std::unordered_map<std::int64_t, Detail> rows;
  for (std::size_t at = 0; at < ranked.size(); at += HYDRATE_BATCH) {
    read_details(conn, ranked.subspan(at, std::min(HYDRATE_BATCH, ranked.size() - at)), rows);
  }
  out.reserve(rows.size());
  for (const Ranked& r : ranked) {
    auto it = rows.find(r.id);
    if (it == rows.end()) continue;  // deleted since the index saw it, or already emitted
    out.emplace_back(std::move(it->second), r.score);
    rows.erase(it);
  }
  return out;
}

}  // namespace wexa::search
