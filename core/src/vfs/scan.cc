// Subtree scans and globs: every object below a folder, from the catalogue
// or live from storage, and the objects whose workspace path matches a
// pattern, from the catalogue alone. Both end in Vfs::listing_page.
#include <iterator>
#include <map>

#include "../sql.h"
#include "wexa/storage.h"
#include "wexa/store.h"
#include "wexa/text.h"
#include "wexa/vfs/glob.h"
#include "wexa/vfs/trash.h"
#include "wexa/vfs/vfs.h"

namespace wexa::vfs {

namespace {

// U+10FFFF: appended to a key, it bounds every longer key that starts with it.
constexpr std::string_view TOP = "\xF4\x8F\xBF\xBF";

// What a catalogue job gathered: entries (backend keys) in key order and the
// namespace's index time.
struct Gathered {
  std::vector<storage::Entry> entries;
  std::optional<std::int64_t> indexed_at;
};

std::optional<std::int64_t> read_indexed_at(db::Conn& conn, std::int64_t ns) {
  db::Stmt q(conn, "SELECT indexed_at FROM namespaces WHERE id = ?1");
  q.bind(1, ns);
  if (!q.step()) return std::nullopt;
  return q.opt_i64(0);
}

// The entry of one object row; `key` is its full backend key.
storage::Entry row_entry(std::string key, const db::Stmt& row) {
  storage::Entry e;
  e.path = SharedStr(std::move(key));
  e.name = SharedStr(row.text(1));
  e.is_dir = row.i64(2) != 0;
  std::int64_t size = row.i64(3);
  e.size = size > 0 ? static_cast<std::uint64_t>(size) : 0;
  e.modified = row.opt_i64(4);
  if (std::optional<std::string_view> etag = row.opt_text(5)) e.etag = SharedStr(*etag);
  return e;
}

constexpr const char* SCAN_SQL =
    "SELECT d.path || o.name || CASE WHEN o.is_dir THEN '/' ELSE '' END, o.name, o.is_dir, "
    "o.size, o.modified, o.etag FROM dirs d JOIN objects o ON o.dir = d.id WHERE d.ns = ?1 AND "
    "d.path >= ?2 AND d.path < ?3 AND d.path || o.name || CASE WHEN o.is_dir THEN '/' ELSE '' "
    "END > ?4 ORDER BY 1";

// The scan's reader job: none when the catalogue holds no complete index of
// the namespace, else the first limit + 1 entries below `folder` after
// `resume`, trash and keys that make no workspace path left out (the page
// would otherwise come up short and pass for the last). A namespace row
// alone is no index: one listed folder or one write makes it, and files put
// into the bucket by anything else would then never be seen.
std::optional<Gathered> scan_catalogue(db::Conn& conn, const Mount& mount, const std::string& folder,
                                       const std::string& resume, std::size_t limit) {
  std::optional<std::int64_t> ns = store::find_namespace(conn, mount.namespace_key());
  if (!ns) return std::nullopt;
  Gathered out;
  out.indexed_at = read_indexed_at(conn, *ns);
  if (!out.indexed_at) return std::nullopt;
  const std::string upper = folder + std::string(TOP);
  db::Stmt rows(conn, SCAN_SQL);
  rows.bind(1, *ns).bind(2, folder).bind(3, upper).bind(4, resume);
  while (out.entries.size() <= limit && rows.step()) {
    std::string_view key = rows.text(0);
    if (trash::is_trash(key) || !mount.find_virtual_path(key)) continue;
    out.entries.push_back(row_entry(std::string(key), rows));
  }
  return out;
}

// What a live scan kept, and the first key it met that makes no workspace
// path.
struct Scanned {
  std::vector<storage::Entry> entries;
  std::optional<std::string> unnamed;
};

// The whole subtree below `folder`, listed live; only the first limit + 1
// entries after the cursor are kept. Every listed item counts towards
// MAX_LIVE_ENTRIES: trash, the folder's own marker, keys that make no
// workspace path and the storage-root cache folder included. This reads the
// client's own lister rather than storage::list_tree, which hides the cache
// folder and the marker: a scan must show a removal everything it would
// really delete, and name what it cannot show.
awaitable<Scanned> scan_live(StorageClient client, Mount mount, std::string folder,
                             std::optional<std::string> after, std::size_t limit) {
  s3::ListOptions options;
  options.recursive = true;
  s3::Lister lister = client.list(folder.empty() ? "/" : folder, std::move(options));
  std::map<SharedStr, storage::Entry> kept;  // by backend key: the same order as workspace paths
  std::optional<std::string> unnamed;
  std::size_t listed = 0;
  for (;;) {
    std::optional<std::vector<storage::BackendEntry>> page = co_await lister.next();
    if (!page) break;
    for (const storage::BackendEntry& b : *page) {
      if (++listed > MAX_LIVE_ENTRIES) fail_with(VfsError::limit_reached());
      if (trash::is_trash(b.path) || b.path == folder) continue;
      std::optional<VPath> named = mount.find_virtual_path(b.path);
      if (!named) {
        if (!unnamed) unnamed = b.path;
        continue;
      }
      if (glob::at_or_before(named->str(), after)) continue;
      storage::Entry e = storage::Entry::from_backend(b);
      SharedStr key = e.path;
      kept.insert_or_assign(std::move(key), std::move(e));
      if (kept.size() - 1 > limit) kept.erase(std::prev(kept.end()));
    }
  }
  Scanned out;
  out.entries.reserve(kept.size());
  for (auto& [key, e] : kept) out.entries.push_back(std::move(e));
  out.unnamed = std::move(unnamed);
  co_return out;
}

// A glob pattern, with the bytes every path it matches ends with: those
// after its last wildcard. A glob of a whole namespace meets every row, and
// most fail this test, which is far cheaper than the match.
struct Pattern {
  explicit Pattern(std::string_view p) : text(p) {
    std::size_t last = p.find_last_of("*?");
    tail = last == std::string_view::npos ? p : p.substr(last + 1);
    // "**/" may match nothing, its "/" included.
    if (last != std::string_view::npos && last > 0 && p[last] == '*' && p[last - 1] == '*' &&
        tail.starts_with('/')) {
      tail.remove_prefix(1);
    }
  }
  bool matches(std::string_view path) const {
    return path.ends_with(tail) && glob::glob_match(text, path);
  }
  std::string_view text;
  std::string_view tail;
};

// The workspace path text of `key` when it makes one and matches `pattern`.
//
// Mount::virtual_path validates and normalises, which costs more than the
// match itself. For an ASCII key, NFC changes nothing, so the text it would
// give is known beforehand: only a key whose text matches is validated. So
// for any key when the mount's name is in NFC (`name_as_is`): a key that NFC
// would change is refused, so an accepted key gives the mount root and the
// key after the prefix, byte for byte. The answer is the same.
std::optional<std::string> matching_path(const Mount& mount, bool name_as_is, std::string_view prefix,
                                         const Pattern& pattern, std::string_view key) {
  std::string_view rest = key;
  while (rest.starts_with('/')) rest.remove_prefix(1);
  if (!rest.starts_with(prefix)) return std::nullopt;
  if (name_as_is || text::is_ascii(rest)) {
    rest.remove_prefix(prefix.size());
    if (!pattern.matches(path::join(mount.name, rest))) return std::nullopt;
  }
  std::optional<VPath> path = mount.find_virtual_path(key);
  if (!path) return std::nullopt;  // no valid workspace path: never matched
  std::string shown = path->str();
  if (!pattern.matches(shown)) return std::nullopt;
  return shown;
}

// The stored entry of a row the walk met: its size, time and etag are read
// only for the rows that are kept. The row is there: the walk and this read
// share one snapshot.
storage::Entry walked_entry(db::Conn& conn, const store::SubtreeRow& row) {
  // The columns row_entry reads, from 1 on.
  db::Stmt details(conn, "SELECT id, name, is_dir, size, modified, etag FROM objects WHERE id = ?1");
  details.bind(1, row.id);
  if (!details.step()) throw Error("catalogue row " + std::to_string(row.id) + " vanished within its snapshot");
  return row_entry(std::string(row.key), details);
}

// A stretch of keys the glob walks: from `from`, up to `to` (exclusive)
// when given.
struct Stretch {
  std::string from;
  std::optional<std::string> to;
};

// The stretches of keys that can hold entries after the cursor, in key
// order. Below the mount root a workspace path is the root followed by the
// key without the mount's prefix, so the two orders agree and the walk can
// start at the cursor's key; keys that start with "/" lose their slashes on
// the way and must be walked wherever the cursor lies. Empty when the cursor
// lies past every path of the mount.
std::vector<Stretch> stretches_after(std::string s, const std::string& root, const std::string& prefix,
                                     const std::optional<std::string>& after) {
  if (!after || !after->starts_with(root)) {
    if (after && *after > root) return {};
    return {Stretch{std::move(s), std::nullopt}};
  }
  std::string resume = prefix + after->substr(root.size());  // keys up to here come at or before it
  if (resume <= s) return {Stretch{std::move(s), std::nullopt}};
  const std::string slashed = "/";
  const std::string past_slashed = "0";  // the byte after "/"
  if (s > slashed || resume <= slashed) return {Stretch{std::move(resume), std::nullopt}};
  if (resume <= past_slashed) return {Stretch{slashed, std::nullopt}};
  return {Stretch{slashed, past_slashed}, Stretch{std::move(resume), std::nullopt}};
}

// The glob's reader job: the first limit + 1 entries below `base` whose
// workspace path matches `pattern` (a full pattern, from the workspace root),
// after the cursor. Empty, without an index time, when the catalogue has no
// such namespace.
//
// The rows come from a walk in key order that sorts nothing, so a page reads
// only as far as its last entry, wherever the pattern's wildcards start.
Gathered glob_catalogue(db::Conn& conn, const std::string& ns_key, const std::string& pattern,
                        const Mount& mount, const std::string& base,
                        const std::optional<std::string>& after, std::size_t limit) {
  Gathered out;
  // The namespace row and every step of the walk from one snapshot.
  db::Transaction tx(conn, db::Transaction::Begin::Deferred);
  std::optional<std::int64_t> ns = store::find_namespace(conn, ns_key);
  if (!ns) return out;
  out.indexed_at = read_indexed_at(conn, *ns);

  // Every matching key starts with S: the mount's prefix and the pattern's
  // literal head below the mount root. Its folder part narrows the folder
  // range when it lies inside the scope.
  std::string_view literal = std::string_view(pattern).substr(0, pattern.find_first_of("*?"));
  const std::string root = path::join(mount.name, "");
  std::string_view relative = literal.starts_with(root) ? literal.substr(root.size()) : "";
  const std::string prefix = path::prefix(mount.prefix);
  const std::string s = prefix + std::string(relative);
  std::size_t slash = s.rfind('/');
  std::string d = slash == std::string::npos ? std::string() : s.substr(0, slash + 1);
  const std::string lo = d.starts_with(base) ? d : base;
  const std::string hi = glob::subtree_upper(lo);
  const std::string s_top = s + std::string(TOP);

  const Pattern matcher(pattern);
  const bool name_as_is = text::nfc(mount.name) == mount.name;
  bool more = true;
  auto take = [&](const store::SubtreeRow& row) {
    std::string_view key = row.key;
    if (key > s && !key.starts_with(s)) return false;  // so is every key after it
    std::string_view joined = row.is_dir ? key.substr(0, key.size() - 1) : key;
    if (joined < s || joined >= s_top) return true;
    if (!key.starts_with(s) || trash::is_trash(key)) return true;
    std::optional<std::string> shown = matching_path(mount, name_as_is, prefix, matcher, key);
    if (!shown || glob::at_or_before(*shown, after)) return true;
    out.entries.push_back(walked_entry(conn, row));
    return out.entries.size() <= limit;
  };
  for (const Stretch& stretch : stretches_after(s, root, prefix, after)) {
    store::walk_subtree(conn, *ns, lo, hi, stretch.from, [&](const store::SubtreeRow& row) {
      if (stretch.to && row.key >= *stretch.to) return false;
      more = take(row);
      return more;
    });
    if (!more) break;
  }
  tx.commit();
  return out;
}

// g++ 12 takes Asio's frame allocation (aligned_alloc) and its sized member
// operator delete for a mismatch once both are inlined into a large
// coroutine's ramp. They match; the warning is off for these two.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

awaitable<Listing> scan_folder(const Vfs* vfs, VPath path, std::optional<std::string> after,
                               std::size_t limit, bool live) {
  Resolved target = vfs->resolve(path, /*write=*/false, /*full=*/false);
  if (limit == 0) fail("limit must be positive");
  std::string folder = path::folder_key(target.key);

  if (!live && vfs->db()) {
    std::string resume;
    if (after) resume = target.mount->backend_key(VPath::parse(*after));
    auto job = [mount = *target.mount, folder, resume, limit](db::Conn& c) {
      return scan_catalogue(c, mount, folder, resume, limit);
    };
    awaitable<std::optional<Gathered>> reading = vfs->db()->read(std::move(job));
    std::optional<Gathered> found = co_await std::move(reading);
    if (found) {
      awaitable<Listing> paging =
          vfs->listing_page(*target.mount, folder, std::move(found->entries),
                            glob::index_age(found->indexed_at), std::move(after), limit,
                            /*live=*/false);
      Listing listing = co_await std::move(paging);
      co_return listing;
    }
  }

  awaitable<Scanned> listing = scan_live(target.client, *target.mount, folder, after, limit);
  Scanned scanned = co_await std::move(listing);
  awaitable<Listing> paging = vfs->listing_page(*target.mount, folder, std::move(scanned.entries),
                                                std::nullopt, std::move(after), limit,
                                                /*live=*/true);
  Listing result = co_await std::move(paging);
  result.unnamed = std::move(scanned.unnamed);
  co_return result;
}

awaitable<Listing> glob_folder(const Vfs* vfs, VPath scope, std::string pattern,
                               std::optional<std::string> after, std::size_t limit) {
  Resolved target = vfs->resolve(scope, /*write=*/false, /*full=*/false);
  std::string base = path::folder_key(target.key);
  if (!vfs->db()) fail_with(VfsError::index_unavailable());
  if (limit == 0) fail("limit must be positive");

  std::string full = pattern;
  if (!pattern.starts_with('/')) {
    full = scope.str();
    while (full.ends_with('/')) full.pop_back();
    full += '/';
    full += pattern;
  }
  auto job = [ns_key = target.mount->namespace_key(), full, mount = *target.mount, base, after,
              limit](db::Conn& c) { return glob_catalogue(c, ns_key, full, mount, base, after, limit); };
  awaitable<Gathered> reading = vfs->db()->read(std::move(job));
  Gathered found = co_await std::move(reading);
  awaitable<Listing> paging =
      vfs->listing_page(*target.mount, base, std::move(found.entries),
                        glob::index_age(found.indexed_at), std::move(after), limit,
                        /*live=*/false);
  Listing listing = co_await std::move(paging);
  co_return listing;
}

#pragma GCC diagnostic pop

}  // namespace

awaitable<Listing> Vfs::scan(VPath path, std::optional<std::string> after, std::size_t limit,
                             bool live) const {
  return scan_folder(this, std::move(path), std::move(after), limit, live);
}

awaitable<Listing> Vfs::glob(VPath scope, std::string pattern, std::optional<std::string> after,
                             std::size_t limit) const {
  return glob_folder(this, std::move(scope), std::move(pattern), std::move(after), limit);
}

}  // namespace wexa::vfs
