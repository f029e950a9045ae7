#include "wexa/store.h"

#include <algorithm>
#include <limits>
#include <memory>
#include <unordered_set>

#include "sql.h"
#include "wexa/format.h"

namespace wexa::store {

using db::Stmt;
using db::Transaction;

namespace {

constexpr std::int64_t I64_MAX = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t I64_MIN = std::numeric_limits<std::int64_t>::min();

// Totals saturate instead of wrapping: a corrupt size must not turn into UB.
std::int64_t sat_add(std::int64_t a, std::int64_t b) {
  std::int64_t r;
  if (!__builtin_add_overflow(a, b, &r)) return r;
  return b > 0 ? I64_MAX : I64_MIN;
}
std::int64_t sat_sub(std::int64_t a, std::int64_t b) {
  std::int64_t r;
  if (!__builtin_sub_overflow(a, b, &r)) return r;
  return b < 0 ? I64_MAX : I64_MIN;
}

void add_to(TotalsDelta& acc, const TotalsDelta& d) {
  acc.bytes = sat_add(acc.bytes, d.bytes);
  acc.files = sat_add(acc.files, d.files);
  acc.folders = sat_add(acc.folders, d.folders);
}

std::int64_t cap_size(std::uint64_t size) {
  return size > static_cast<std::uint64_t>(I64_MAX) ? I64_MAX : static_cast<std::int64_t>(size);
}

[[noreturn]] void no_rows() { throw Error("query returned no rows"); }

bool ends_with_slash(std::string_view s) { return !s.empty() && s.back() == '/'; }

// A file key's folder path (up to and including its last "/") and name.
std::pair<std::string_view, std::string_view> split_file_key(std::string_view key) {
  std::size_t slash = key.rfind('/');
  if (slash == std::string_view::npos) return {std::string_view(), key};
  return {key.substr(0, slash + 1), key.substr(slash + 1)};
}

}  // namespace

// ---------------------------------------------------------------------------
// Path functions.

std::string object_path(std::string_view folder, std::string_view name, bool is_dir) {
  std::string out;
  out.reserve(folder.size() + name.size() + 1);
  out.append(folder).append(name);
  if (is_dir) out += '/';
  return out;
}

std::optional<std::string> parent_path(std::string_view path) {
  if (path.empty()) return std::nullopt;
  std::size_t end = path.find_last_not_of('/');
  if (end == std::string_view::npos) return std::string();
  std::size_t slash = path.rfind('/', end);
  if (slash == std::string_view::npos) return std::string();
  return std::string(path.substr(0, slash + 1));
}

std::optional<DirName> split_dir_name(std::string_view path) {
  std::size_t end = path.find_last_not_of('/');
  if (end == std::string_view::npos) return std::nullopt;  // empty, or only "/"
  std::string_view trimmed = path.substr(0, end + 1);
  std::size_t slash = trimmed.rfind('/');
  if (slash == std::string_view::npos) return DirName{std::string(), std::string(trimmed)};
  return DirName{std::string(trimmed.substr(0, slash + 1)), std::string(trimmed.substr(slash + 1))};
}

std::string subtree_upper(std::string_view folder) {
  std::string out(folder);
  if (ends_with_slash(out)) {
    out.back() = '0';
  } else {
    out += '0';
  }
  return out;
}

// ---------------------------------------------------------------------------
// Rows.

std::int64_t namespace_id(Conn& conn, std::string_view key) {
  Stmt(conn, "INSERT INTO namespaces (key) VALUES (?1) ON CONFLICT(key) DO NOTHING").bind(1, key).run();
  return with_context("reading the namespace id", [&] {
    std::optional<std::int64_t> id = find_namespace(conn, key);
    if (!id) no_rows();
    return *id;
  });
}

std::optional<std::int64_t> find_namespace(Conn& conn, std::string_view key) {
  Stmt read(conn, "SELECT id FROM namespaces WHERE key = ?1");
  read.bind(1, key);
  if (!read.step()) return std::nullopt;
  return read.i64(0);
}

IndexRecord index_record(Conn& conn, std::int64_t ns) {
  Stmt read(conn, "SELECT indexed_at, EXISTS(SELECT 1 FROM index_runs WHERE ns = ?1) FROM namespaces WHERE id = ?1");
  read.bind(1, ns);
  if (!read.step()) fail("namespace row vanished");
  IndexRecord out;
  switch (read.type(0)) {
    case SQLITE_NULL:
      break;
    case SQLITE_INTEGER:
      out.indexed_at = read.i64(0);
      break;
    default:
      fail("indexed_at is not an integer");
  }
  if (read.type(1) != SQLITE_INTEGER) fail("index run flag is not an integer");
  out.running = read.i64(1) != 0;
  return out;
}

std::int64_t namespace_generation(Conn& conn, std::int64_t ns) {
  return with_context("reading the namespace generation", [&] {
    Stmt read(conn, "SELECT gen FROM namespaces WHERE id = ?1");
    read.bind(1, ns);
    if (!read.step()) no_rows();
    return read.i64(0);
  });
}

std::int64_t ensure_dir(Conn& conn, DirIdCache& cache, std::int64_t ns, std::string_view path,
                        std::int64_t now, std::int64_t gen) {
  if (auto it = cache.find(path); it != cache.end()) return it->second;
  Stmt(conn,
       "INSERT INTO dirs (ns, path, listed_at, last_used, seen_gen) VALUES (?1, ?2, NULL, ?3, ?4) "
       "ON CONFLICT(ns, path) DO UPDATE SET last_used = excluded.last_used, seen_gen = excluded.seen_gen")
      .bind(1, ns).bind(2, path).bind(3, now).bind(4, gen).run();
  std::int64_t id = with_context("reading the directory id", [&] {
    std::optional<std::int64_t> found = dir_id_optional(conn, ns, path);
    if (!found) no_rows();
    return *found;
  });
  cache.emplace(std::string(path), id);
  return id;
}

std::optional<std::int64_t> dir_id_optional(Conn& conn, std::int64_t ns, std::string_view path) {
  Stmt read(conn, "SELECT id FROM dirs WHERE ns = ?1 AND path = ?2");
  read.bind(1, ns).bind(2, path);
  if (!read.step()) return std::nullopt;
  return read.i64(0);
}

std::optional<ObjectRow> object_row(Conn& conn, std::int64_t dir, std::string_view name, bool is_dir) {
  Stmt read(conn, "SELECT id, size FROM objects WHERE dir = ?1 AND name = ?2 AND is_dir = ?3");
  read.bind(1, dir).bind(2, name).bind(3, is_dir);
  if (!read.step()) return std::nullopt;
  return ObjectRow{read.i64(0), read.i64(1)};
}

Upsert upsert_object(Conn& conn, std::int64_t dir, std::string_view name, bool is_dir,
                     std::int64_t size, std::optional<std::int64_t> modified, std::int64_t gen,
                     EtagOnUpdate etag) {
  Upsert out;
  if (std::optional<ObjectRow> old = object_row(conn, dir, name, is_dir)) {
    const char* sql = etag == EtagOnUpdate::Keep
                          ? "UPDATE objects SET size = ?1, modified = ?2, seen_gen = ?3 WHERE id = ?4"
                          : "UPDATE objects SET size = ?1, modified = ?2, etag = NULL, seen_gen = ?3 "
                            "WHERE id = ?4";
    Stmt(conn, sql).bind(1, size).bind(2, modified).bind(3, gen).bind(4, old->id).run();
    if (!is_dir) out.delta.bytes = sat_sub(size, old->size);
    return out;
  }
  Stmt(conn,
       "INSERT INTO objects (dir, name, is_dir, size, modified, etag, seen_gen) "
       "VALUES (?1, ?2, ?3, ?4, ?5, NULL, ?6)")
      .bind(1, dir).bind(2, name).bind(3, is_dir).bind(4, size).bind(5, modified).bind(6, gen).run();
  out.inserted_id = sqlite3_last_insert_rowid(conn.raw());
  if (is_dir) {
    out.delta.folders = 1;
  } else {
    out.delta.bytes = size;
    out.delta.files = 1;
  }
  return out;
}

void apply_delta(Conn& conn, std::int64_t ns, std::string_view path, TotalsDelta delta) {
  if (delta.is_zero()) return;
  Stmt update(conn,
              "UPDATE dirs SET bytes = bytes + ?1, files = files + ?2, folders = folders + ?3 "
              "WHERE ns = ?4 AND path = ?5");
  std::string p(path);
  for (;;) {
    update.bind(1, delta.bytes).bind(2, delta.files).bind(3, delta.folders).bind(4, ns).bind(5, p);
    update.run();
    update.reset();
    if (p.empty()) break;
    p = *parent_path(p);
  }
  Stmt(conn, "UPDATE namespaces SET totals_stamp = totals_stamp + 1 WHERE id = ?1").bind(1, ns).run();
}

void ensure_prefix_dirs(Conn& conn, DirIdCache& cache, std::int64_t ns, std::string_view path,
                        std::int64_t now, std::int64_t gen, std::vector<search::NameRow>& added) {
  ensure_dir(conn, cache, ns, "", now, gen);
  std::size_t end = path.find_last_not_of('/');
  std::string_view rest = end == std::string_view::npos ? std::string_view() : path.substr(0, end + 1);
  std::string prefix;
  std::size_t pos = 0;
  while (pos < rest.size()) {
    std::size_t slash = rest.find('/', pos);
    if (slash == std::string_view::npos) slash = rest.size();
    std::string_view segment = rest.substr(pos, slash - pos);
    pos = slash + 1;
    if (segment.empty()) continue;
    std::string parent = prefix;
    prefix.append(segment).push_back('/');
    std::int64_t parent_id = ensure_dir(conn, cache, ns, parent, now, gen);
    ensure_dir(conn, cache, ns, prefix, now, gen);
    Upsert up = upsert_object(conn, parent_id, segment, /*is_dir=*/true, 0, std::nullopt, gen);
    if (up.inserted_id) added.push_back(search::NameRow{std::string(segment), *up.inserted_id, parent_id});
    apply_delta(conn, ns, parent, up.delta);
  }
}

void delete_subtree_in(Conn& conn, std::int64_t ns, std::string_view path,
                       std::vector<std::int64_t>& removed) {
  if (path.empty()) {
    Stmt ids(conn, "SELECT o.id FROM objects o JOIN dirs d ON d.id = o.dir WHERE d.ns = ?1");
    ids.bind(1, ns);
    while (ids.step()) removed.push_back(ids.i64(0));
    Stmt(conn, "DELETE FROM dirs WHERE ns = ?1").bind(1, ns).run();
    return;
  }

  TotalsDelta delta;
  {
    Stmt totals(conn, "SELECT bytes, files, folders FROM dirs WHERE ns = ?1 AND path = ?2");
    totals.bind(1, ns).bind(2, path);
    if (totals.step()) {
      delta = TotalsDelta{sat_sub(0, totals.i64(0)), sat_sub(0, totals.i64(1)), sat_sub(0, totals.i64(2))};
    }
  }
  std::optional<DirName> split = split_dir_name(path);
  if (split) {
    std::optional<std::int64_t> parent_id = dir_id_optional(conn, ns, split->parent);
    if (parent_id && object_row(conn, *parent_id, split->name, /*is_dir=*/true)) {
      delta.folders = sat_sub(delta.folders, 1);
    }
  }
  if (!delta.is_zero()) {
    std::optional<std::string> parent = parent_path(path);
    apply_delta(conn, ns, parent ? *parent : std::string(), delta);
  }

  std::string upper = subtree_upper(path);
  {
    Stmt ids(conn,
             "SELECT o.id FROM objects o JOIN dirs d ON d.id = o.dir "
             "WHERE d.ns = ?1 AND d.path >= ?2 AND d.path < ?3");
    ids.bind(1, ns).bind(2, path).bind(3, upper);
    while (ids.step()) removed.push_back(ids.i64(0));
  }
  if (split) {
    Stmt own(conn,
             "SELECT o.id FROM objects o WHERE o.dir = (SELECT id FROM dirs WHERE ns = ?1 AND path = ?2) "
             "AND o.name = ?3 AND o.is_dir = 1");
    own.bind(1, ns).bind(2, split->parent).bind(3, split->name);
    if (own.step()) removed.push_back(own.i64(0));
  }
  Stmt(conn, "DELETE FROM dirs WHERE ns = ?1 AND path >= ?2 AND path < ?3")
      .bind(1, ns).bind(2, path).bind(3, upper).run();
  if (split) {
    Stmt(conn,
         "DELETE FROM objects WHERE dir = (SELECT id FROM dirs WHERE ns = ?1 AND path = ?2) "
         "AND name = ?3 AND is_dir = 1")
        .bind(1, ns).bind(2, split->parent).bind(3, split->name).run();
  }
}

bool index_active(Conn& conn, std::int64_t ns) {
  Stmt read(conn, "SELECT EXISTS(SELECT 1 FROM index_runs WHERE ns = ?1)");
  read.bind(1, ns);
  return read.step() && read.i64(0) != 0;
}

// ---------------------------------------------------------------------------
// Whole listings.

namespace {

// A stored row while a save diffs.
struct Existing {
  std::int64_t id = 0;
  std::int64_t size = 0;
  std::optional<std::int64_t> modified;
  std::optional<std::string> etag;
};

// The diff's key: the name followed by one byte for the folder flag. The flag
// byte always ends the key, so names holding any byte cannot collide.
void make_key(std::string& key, std::string_view name, bool is_dir) {
  key.assign(name);
  key.push_back(is_dir ? '1' : '0');
}

bool same_etag(const std::optional<std::string>& stored, const std::optional<SharedStr>& fresh) {
  if (!stored || !fresh) return !stored && !fresh;
  return *stored == fresh->view();
}

}  // namespace

ListingStats save_listing(Conn& conn, std::int64_t ns, std::string_view folder,
                          const std::vector<storage::Entry>& entries, std::int64_t now) {
  ListingStats stats;
  if (entries.size() > MAX_SAVED_ENTRIES) {
    trace_stats(folder, stats);
    return stats;
  }

  Transaction tx(conn, Transaction::Begin::Immediate);
  std::int64_t gen = namespace_generation(conn, ns);
  DirIdCache cache;
  search::NameDelta delta;
  ensure_prefix_dirs(conn, cache, ns, folder, now, gen, delta.added);
  // The prefix dirs include the folder itself, so its row is in the cache
  // already: no second upsert and read. (Its seen_gen, which ensure_dir also
  // refreshes, is set below anyway.)
  std::int64_t dir = ensure_dir(conn, cache, ns, folder, now, gen);

  std::unordered_map<std::string, Existing> existing;
  {
    Stmt rows(conn, "SELECT id, name, is_dir, size, modified, etag FROM objects WHERE dir = ?1");
    rows.bind(1, dir);
    std::string key;
    while (rows.step()) {
      make_key(key, rows.text(1), rows.i64(2) != 0);
      Existing e{rows.i64(0), rows.i64(3), rows.opt_i64(4), std::nullopt};
      if (std::optional<std::string_view> etag = rows.opt_text(5)) e.etag.emplace(*etag);
      existing.emplace(key, std::move(e));
    }
  }

  TotalsDelta totals;
  {
    Stmt insert(conn,
                "INSERT INTO objects (dir, name, is_dir, size, modified, etag, seen_gen) "
                "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)");
    Stmt update(conn, "UPDATE objects SET size = ?1, modified = ?2, etag = ?3, seen_gen = ?4 WHERE id = ?5");
    std::string key;
    for (const storage::Entry& entry : entries) {
      std::string_view name = entry.name.view();
      std::int64_t size = cap_size(entry.size);
      make_key(key, name, entry.is_dir);
      auto it = existing.find(key);
      if (it == existing.end()) {
        insert.bind(1, dir).bind(2, name).bind(3, entry.is_dir).bind(4, size).bind(5, entry.modified);
        insert.bind(6, entry.etag).bind(7, gen);
        insert.run();
        insert.reset();
        std::int64_t id = sqlite3_last_insert_rowid(conn.raw());
        delta.added.push_back(search::NameRow{std::string(name), id, dir});
        ++stats.inserted;
        if (entry.is_dir) {
          add_to(totals, TotalsDelta{0, 0, 1});
        } else {
          add_to(totals, TotalsDelta{size, 1, 0});
        }
        continue;
      }
      const Existing& old = it->second;
      if (old.size == size && old.modified == entry.modified && same_etag(old.etag, entry.etag)) {
        ++stats.unchanged;
      } else {
        update.bind(1, size).bind(2, entry.modified).bind(3, entry.etag).bind(4, gen).bind(5, old.id);
        update.run();
        update.reset();
        ++stats.updated;
        if (!entry.is_dir) add_to(totals, TotalsDelta{sat_sub(size, old.size), 0, 0});
      }
      existing.erase(it);
    }
  }

  stats.deleted = existing.size();
  {
    Stmt remove(conn, "DELETE FROM objects WHERE id = ?1");
    for (const auto& [key, old] : existing) {
      std::string_view name(key.data(), key.size() - 1);
      if (key.back() == '1') {
        delete_subtree_in(conn, ns, object_path(folder, name, /*is_dir=*/true), delta.removed);
        continue;
      }
      remove.bind(1, old.id).run();
      remove.reset();
      delta.removed.push_back(old.id);
      add_to(totals, TotalsDelta{sat_sub(0, old.size), -1, 0});
    }
  }
  apply_delta(conn, ns, folder, totals);

  {
    Stmt subdir(conn,
                "INSERT INTO dirs (ns, path, listed_at, last_used, seen_gen) VALUES (?1, ?2, NULL, ?3, ?4) "
                "ON CONFLICT(ns, path) DO NOTHING");
    std::string path;
    for (const storage::Entry& entry : entries) {
      if (!entry.is_dir) continue;
      path = object_path(folder, entry.name.view(), /*is_dir=*/true);
      subdir.bind(1, ns).bind(2, path).bind(3, now).bind(4, gen).run();
      subdir.reset();
    }
  }

  if (index_active(conn, ns)) {
    Stmt(conn, "UPDATE objects SET seen_gen = ?1 WHERE dir = ?2 AND seen_gen < ?1")
        .bind(1, gen).bind(2, dir).run();
    Stmt(conn,
         "UPDATE dirs SET seen_gen = ?1 WHERE ns = ?2 AND seen_gen < ?1 "
         "AND path IN (SELECT ?3 || name || '/' FROM objects WHERE dir = ?4 AND is_dir = 1)")
        .bind(1, gen).bind(2, ns).bind(3, folder).bind(4, dir).run();
  }
  Stmt(conn, "UPDATE dirs SET listed_at = ?1, last_used = ?1, seen_gen = ?2 WHERE id = ?3")
      .bind(1, now).bind(2, gen).bind(3, dir).run();
  tx.commit();

  trace_stats(folder, stats);
  publish_names(ns, std::move(delta));
  return stats;
}

namespace {

// Whether the subfolder named `dir` (its key: dir + "/") sorts before the
// name `name` of the same folder, without building the key. A folder's key
// comes after the names that extend its own by a byte below "/"
// ("a-b", "a.txt" before "a/").
bool folder_key_before(std::string_view dir, std::string_view name) {
  if (!name.starts_with(dir)) return dir < name;
  return name.size() > dir.size() && static_cast<unsigned char>(name[dir.size()]) > '/';
}

// One stored row (name, is_dir, size, modified, etag) of `folder` as an entry.
storage::Entry stored_entry(std::string_view folder, const Stmt& row) {
  storage::Entry e;
  std::string_view name = row.text(0);
  e.is_dir = row.i64(1) != 0;
  e.path = SharedStr(object_path(folder, name, e.is_dir));
  e.name = SharedStr(name);
  std::int64_t size = row.i64(2);
  e.size = size < 0 ? 0 : static_cast<std::uint64_t>(size);
  e.modified = row.opt_i64(3);
  if (std::optional<std::string_view> etag = row.opt_text(4)) e.etag.emplace(*etag);
  return e;
}

}  // namespace

std::optional<StoredListing> load_listing(Conn& conn, std::int64_t ns, std::string_view folder) {
  Transaction tx(conn, Transaction::Begin::Deferred);  // the folder row and its entries from one snapshot
  StoredListing out;
  std::int64_t dir = 0;
  {
    Stmt read(conn, "SELECT id, listed_at FROM dirs WHERE ns = ?1 AND path = ?2");
    read.bind(1, ns).bind(2, folder);
    if (!read.step() || read.is_null(1)) return std::nullopt;  // rolled back: nothing was written
    dir = read.i64(0);
    out.listed_at = read.i64(1);
  }
  {
    Stmt rows(conn, "SELECT name, is_dir, size, modified, etag FROM objects WHERE dir = ?1 ORDER BY id");
    rows.bind(1, dir);
    while (rows.step()) out.entries.push_back(stored_entry(folder, rows));
  }
  tx.commit();
  return out;
}

namespace {

// The child folders of `folder` (id `dir`) that its listing holds, found by
// hopping over the subtree's dirs rows one child at a time: the folder's
// entries may be many files, its subtree many folders; only its child
// folders are visited.
std::vector<std::string> child_folders(Conn& conn, std::int64_t ns, std::string_view folder,
                                       std::int64_t dir) {
  // Every path below `folder` is at least folder + "\x01" and less than the
  // folder with its "/" raised to "0"; at the bucket root, less than "\xff",
  // which no UTF-8 text reaches.
  std::string upper = folder.empty() ? std::string("\xff") : std::string(folder);
  if (!folder.empty()) upper.back() = '0';
  Stmt next(conn, "SELECT path FROM dirs WHERE ns = ?1 AND path >= ?2 AND path < ?3 ORDER BY path LIMIT 1");
  Stmt listed(conn, "SELECT 1 FROM objects WHERE dir = ?1 AND name = ?2 AND is_dir = 1");
  std::vector<std::string> out;
  std::string from = std::string(folder) + '\x01';
  for (;;) {
    next.bind(1, ns).bind(2, from).bind(3, upper);
    if (!next.step()) break;
    std::string_view rest = next.text(0).substr(folder.size());
    std::string name(rest.substr(0, rest.find('/')));
    next.reset();
    listed.bind(1, dir).bind(2, name);
    if (listed.step()) out.push_back(object_path(folder, name, /*is_dir=*/true));
    listed.reset();
    from = std::string(folder) + name + '0';  // past everything below this child
  }
  return out;
}

}  // namespace

std::optional<ListingWalk> walk_listing(Conn& conn, std::int64_t ns, std::string_view folder,
                                        std::optional<std::string_view> after,
                                        const std::function<bool(storage::Entry)>& take) {
  Transaction tx(conn, Transaction::Begin::Deferred);  // the folder row and its entries from one snapshot
  ListingWalk out;
  std::int64_t dir = 0;
  {
    Stmt read(conn, "SELECT id, listed_at FROM dirs WHERE ns = ?1 AND path = ?2");
    read.bind(1, ns).bind(2, folder);
    if (!read.step() || read.is_null(1)) return std::nullopt;
    dir = read.i64(0);
    out.listed_at = read.i64(1);
  }
  {
    // Rows come in name order, on the (dir, name, is_dir) index. A folder's
    // path sorts after the names that extend its own by a byte below "/"
    // ("a-b", "a.txt" before "a/"), so folders wait on a stack, each name
    // extending the one below it, until a name beyond their path comes.
    Stmt rows(conn,
              "SELECT name, is_dir, size, modified, etag FROM objects "
              "WHERE dir = ?1 AND name >= ?2 ORDER BY name, is_dir");
    rows.bind(1, dir).bind(2, after ? *after : std::string_view(""));
    std::vector<storage::Entry> waiting;
    if (after) {
      // Folders named by `after` cut before a byte below "/" sort after it
      // ("a/" > "a-b") although their names come before: they start waiting.
      Stmt named(conn, "SELECT name, is_dir, size, modified, etag FROM objects "
                       "WHERE dir = ?1 AND name = ?2 AND is_dir = 1");
      for (std::size_t i = 0; i < after->size(); ++i) {
        if (static_cast<unsigned char>((*after)[i]) >= '/') continue;
        named.bind(1, dir).bind(2, after->substr(0, i));
        if (named.step()) waiting.push_back(stored_entry(folder, named));
        named.reset();
      }
    }
    bool more = true;
    auto hand_on = [&](storage::Entry e) {
      std::string_view rel = e.path.view().substr(folder.size());
      if (!after || rel > *after) more = take(std::move(e));
    };
    while (more && rows.step()) {
      std::string_view name = rows.text(0);
      while (more && !waiting.empty() && folder_key_before(waiting.back().name.view(), name)) {
        storage::Entry e = std::move(waiting.back());
        waiting.pop_back();
        hand_on(std::move(e));
      }
      if (!more) break;
      storage::Entry e = stored_entry(folder, rows);
      if (e.is_dir) {
        waiting.push_back(std::move(e));
      } else {
        hand_on(std::move(e));
      }
    }
    while (more && !waiting.empty()) {
      storage::Entry e = std::move(waiting.back());
      waiting.pop_back();
      hand_on(std::move(e));
    }
  }
  out.children = child_folders(conn, ns, folder, dir);
  tx.commit();
  return out;
}

namespace {

// One folder of a subtree walk: its object rows read off the (dir, name,
// is_dir) index a window at a time and handed on in key order. As in
// walk_listing, a subfolder's row waits until the names that extend its own
// by a byte below "/" have gone by.
class FolderRows {
 public:
  FolderRows(std::string folder, std::int64_t dir) : folder_(std::move(folder)), dir_(dir) {}

  // Moves to the first row whose key after the folder path is at or after
  // `rel`; false when there is none.
  bool start(Conn& conn, std::string_view rel) {
    after_name_ = std::string(rel);
    after_is_dir_ = -1;  // (name, is_dir) > (rel, -1): every row named rel or later
    // Subfolders named by `rel` cut before a byte below "/" sort at or after
    // it although their names come before; the deepest cut is the first due.
    Stmt named(conn, "SELECT id FROM objects WHERE dir = ?1 AND name = ?2 AND is_dir = 1");
    for (std::size_t i = 0; i < rel.size(); ++i) {
      unsigned char c = static_cast<unsigned char>(rel[i]);
      if (c > '/' || (c == '/' && i + 1 < rel.size())) continue;
      named.bind(1, dir_).bind(2, rel.substr(0, i));
      if (named.step()) waiting_.push_back(Row{std::string(rel.substr(0, i)), true, named.i64(0)});
      named.reset();
    }
    return advance(conn);
  }

  // Moves to the next row in key order; false when the folder has no more.
  bool advance(Conn& conn) {
    for (;;) {
      const Row* next = peek(conn);
      if (!waiting_.empty() && (!next || folder_key_before(waiting_.back().name, next->name))) {
        set_current(std::move(waiting_.back()));
        waiting_.pop_back();
        return true;
      }
      if (!next) return false;
      Row row = std::move(window_[pos_++]);
      if (row.is_dir) {
        waiting_.push_back(std::move(row));
        continue;
      }
      set_current(std::move(row));
      return true;
    }
  }

  const std::string& key() const { return key_; }
  SubtreeRow row() const { return SubtreeRow{key_, folder_, current_.name, current_.is_dir, current_.id}; }

 private:
  struct Row {
    std::string name;
    bool is_dir = false;
    std::int64_t id = 0;
  };
  // Rows read ahead per folder: the memory a walk holds is this many rows
  // for each folder it has open, one per level of depth.
  static constexpr std::int64_t WINDOW = 256;

  // The next row in index order, reading a new window when this one is spent.
  const Row* peek(Conn& conn) {
    if (pos_ == window_.size() && !read_all_) {
      window_.clear();
      pos_ = 0;
      Stmt rows(conn,
                "SELECT id, name, is_dir FROM objects WHERE dir = ?1 AND (name, is_dir) > (?2, ?3) "
                "ORDER BY name, is_dir LIMIT ?4");
      rows.bind(1, dir_).bind(2, after_name_).bind(3, after_is_dir_).bind(4, WINDOW);
      while (rows.step()) window_.push_back(Row{std::string(rows.text(1)), rows.i64(2) != 0, rows.i64(0)});
      read_all_ = static_cast<std::int64_t>(window_.size()) < WINDOW;
      if (!window_.empty()) {
        after_name_ = window_.back().name;
        after_is_dir_ = window_.back().is_dir ? 1 : 0;
      }
    }
    return pos_ < window_.size() ? &window_[pos_] : nullptr;
  }

  void set_current(Row row) {
    current_ = std::move(row);
    key_.assign(folder_);
    key_ += current_.name;
    if (current_.is_dir) key_ += '/';
  }

  const std::string folder_;
  const std::int64_t dir_;
  std::vector<Row> window_;
  std::size_t pos_ = 0;
  bool read_all_ = false;    // the index has no rows after the window
  std::string after_name_;   // where the next window starts: after (name, is_dir)
  std::int64_t after_is_dir_ = -1;
  std::vector<Row> waiting_;  // subfolders not yet due, each name extending the one below
  Row current_;
  std::string key_;  // current_'s full key
};

}  // namespace

void walk_subtree(Conn& conn, std::int64_t ns, std::string_view lo, std::string_view hi,
                  std::string_view from, const std::function<bool(const SubtreeRow&)>& take) {
  // Every key of a folder starts with its path. So the folders whose path
  // starts `start` hold its first keys, the folders before it hold none, and
  // each later folder opens once the walk reaches its path: a lazy merge in
  // which the open folders are one chain of ancestors.
  const std::string start(std::max(from, lo));
  std::vector<std::unique_ptr<FolderRows>> open;
  {
    Stmt find(conn, "SELECT id FROM dirs WHERE ns = ?1 AND path = ?2");
    for (std::size_t i = 0; i <= start.size(); ++i) {
      if (i > 0 && start[i - 1] != '/') continue;
      std::string_view path = std::string_view(start).substr(0, i);
      if (path < lo || path >= hi) continue;
      find.bind(1, ns).bind(2, path);
      std::optional<std::int64_t> dir;
      if (find.step()) dir = find.i64(0);
      find.reset();
      if (!dir) continue;
      auto folder = std::make_unique<FolderRows>(std::string(path), *dir);
      if (folder->start(conn, std::string_view(start).substr(i))) open.push_back(std::move(folder));
    }
  }
  Stmt dirs(conn, "SELECT id, path FROM dirs WHERE ns = ?1 AND path > ?2 AND path < ?3 ORDER BY path");
  dirs.bind(1, ns).bind(2, start).bind(3, hi);
  bool more_dirs = dirs.step();
  for (;;) {
    FolderRows* first = nullptr;
    for (const std::unique_ptr<FolderRows>& f : open) {
      if (!first || f->key() < first->key()) first = f.get();
    }
    if (more_dirs && (!first || dirs.text(1) <= first->key())) {
      auto folder = std::make_unique<FolderRows>(std::string(dirs.text(1)), dirs.i64(0));
      if (folder->start(conn, "")) open.push_back(std::move(folder));
      more_dirs = dirs.step();
      continue;
    }
    if (!first) return;
    if (!take(first->row())) return;
    if (!first->advance(conn)) {
      std::erase_if(open, [first](const std::unique_ptr<FolderRows>& f) { return f.get() == first; });
    }
  }
}

void trace_stats(std::string_view folder, const ListingStats& stats) {
  if (!format::list_trace_enabled()) return;
  std::string inserted = std::to_string(stats.inserted);
  std::string updated = std::to_string(stats.updated);
  std::string deleted = std::to_string(stats.deleted);
  std::string unchanged = std::to_string(stats.unchanged);
  format::stderr_line({"save_listing ", folder, ": inserted=", inserted, " updated=", updated,
                       " deleted=", deleted, " unchanged=", unchanged});
}

void publish_names(std::int64_t ns, search::NameDelta delta) {
  if (delta.added.empty() && delta.removed.empty()) return;
  search::publish(ns, std::move(delta));
}

// ---------------------------------------------------------------------------
// Incremental records.

void record_files(Conn& conn, std::int64_t ns, const std::vector<WrittenFile>& files, std::int64_t now) {
  Transaction tx(conn, Transaction::Begin::Immediate);
  std::int64_t gen = namespace_generation(conn, ns);
  DirIdCache cache;
  search::NameDelta delta;
  for (const WrittenFile& file : files) {
    if (file.key.empty() || ends_with_slash(file.key)) continue;
    auto [folder, name] = split_file_key(file.key);
    ensure_prefix_dirs(conn, cache, ns, folder, now, gen, delta.added);
    std::int64_t dir = ensure_dir(conn, cache, ns, folder, now, gen);
    // The object was replaced: the etag stored for the old one must go too.
    Upsert up = upsert_object(conn, dir, name, /*is_dir=*/false, cap_size(file.size), file.modified, gen,
                              EtagOnUpdate::Clear);
    if (up.inserted_id) delta.added.push_back(search::NameRow{std::string(name), *up.inserted_id, dir});
    apply_delta(conn, ns, folder, up.delta);
  }
  tx.commit();
  publish_names(ns, std::move(delta));
}

void record_folder(Conn& conn, std::int64_t ns, std::string_view key, std::int64_t now) {
  if (key.empty() || !ends_with_slash(key) || key == "/") return;
  Transaction tx(conn, Transaction::Begin::Immediate);
  std::int64_t gen = namespace_generation(conn, ns);
  DirIdCache cache;
  search::NameDelta delta;
  ensure_prefix_dirs(conn, cache, ns, key, now, gen, delta.added);
  tx.commit();
  publish_names(ns, std::move(delta));
}

void delete_entries(Conn& conn, std::int64_t ns, const std::vector<DeletedEntry>& entries) {
  Transaction tx(conn, Transaction::Begin::Immediate);
  search::NameDelta delta;
  for (const DeletedEntry& entry : entries) {
    if (entry.is_dir || ends_with_slash(entry.key)) {
      std::string folder = entry.key;
      if (!ends_with_slash(folder)) folder += '/';
      delete_subtree_in(conn, ns, folder, delta.removed);
      continue;
    }
    if (entry.key.empty()) continue;
    auto [folder, name] = split_file_key(entry.key);
    std::optional<std::int64_t> dir = dir_id_optional(conn, ns, folder);
    if (!dir) continue;
    std::optional<ObjectRow> row = object_row(conn, *dir, name, /*is_dir=*/false);
    if (!row) continue;
    Stmt(conn, "DELETE FROM objects WHERE id = ?1").bind(1, row->id).run();
    delta.removed.push_back(row->id);
    apply_delta(conn, ns, folder, TotalsDelta{sat_sub(0, row->size), -1, 0});
  }
  tx.commit();
  publish_names(ns, std::move(delta));
}

void mark_index_stale(Conn& conn, std::int64_t ns, std::int64_t now) {
  std::int64_t stale = sat_sub(now, 21600);  // six hours
  // A NULL index time stays NULL: nothing indexed the namespace, and a time
  // would make it look indexed to every reader of the state.
  Stmt(conn, "UPDATE namespaces SET indexed_at = ?1 WHERE id = ?2 AND indexed_at > ?1")
      .bind(1, stale).bind(2, ns).run();
}

// ---------------------------------------------------------------------------
// Totals.

namespace {

// A JSON string: quote and backslash escaped, C0 and C1 controls and DEL as
// \u00xx, everything else copied byte for byte.
void append_json_string(std::string& out, std::string_view s) {
  static constexpr char HEX[] = "0123456789abcdef";
  auto put_escape = [&out](unsigned code) {
    out += "\\u00";
    out += HEX[(code >> 4) & 0xF];
    out += HEX[code & 0xF];
  };
  out += '"';
  for (std::size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c == 0x7F) {
      put_escape(c);
    } else if (c == 0xC2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(s[i + 1]) <= 0x9F) {
      put_escape(static_cast<unsigned char>(s[i + 1]));  // U+0080..U+009F
      ++i;
    } else {
      out += static_cast<char>(c);
    }
  }
  out += '"';
}

}  // namespace

ListingTotals listing_totals(Conn& conn, std::int64_t ns, std::string_view folder,
                             const std::vector<std::string>& children) {
  ListingTotals out;
  out.exact = with_context("reading totals_exact", [&] {
    Stmt read(conn, "SELECT totals_exact FROM namespaces WHERE id = ?1");
    read.bind(1, ns);
    if (!read.step()) no_rows();
    return read.i64(0) != 0;
  });
  out.index = index_record(conn, ns);
  {
    Stmt read(conn, "SELECT EXISTS (SELECT 1 FROM totals_rebuild WHERE ns = ?1)");
    read.bind(1, ns);
    out.computing = out.index.running || (read.step() && read.i64(0) != 0);
  }

  std::string json = "[";
  append_json_string(json, folder);
  for (const std::string& child : children) {
    json += ',';
    append_json_string(json, child);
  }
  json += ']';
  std::unordered_set<std::string_view> wanted(children.begin(), children.end());

  Stmt rows(conn,
            "SELECT path, bytes, files, folders FROM dirs "
            "WHERE ns = ?1 AND path IN (SELECT value FROM json_each(?2))");
  rows.bind(1, ns).bind(2, json);
  while (rows.step()) {
    std::string_view path = rows.text(0);
    DirTotal total{rows.i64(1), rows.i64(2), rows.i64(3)};
    if (path == folder) out.total = total;
    if (wanted.contains(path)) out.children.emplace_back(std::string(path), total);
  }
  return out;
}

}  // namespace wexa::store
