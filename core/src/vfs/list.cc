// Folder listings: from the catalogue's stored listing or live from storage,
// stored after every live listing, and cut into pages.
#include <algorithm>
#include <limits>

#include "wexa/format.h"
#include "wexa/storage.h"
#include "wexa/store.h"
#include "wexa/vfs/trash.h"
#include "wexa/vfs/vfs.h"

namespace wexa::vfs {

namespace {

// now - listed_at, saturating at the largest value for a time far in the past.
std::int64_t age_of(std::int64_t listed_at) {
  std::int64_t age = 0;
  if (__builtin_sub_overflow(format::unix_now(), listed_at, &age)) {
    return std::numeric_limits<std::int64_t>::max();
  }
  return age;
}

// The workspace path text of a backend key, or none when it makes none
// (outside the prefix, or no valid path): left out, not an error.
std::optional<std::string> workspace_path(const Mount& mount, std::string_view key) {
  std::optional<VPath> path = mount.find_virtual_path(key);
  if (!path) return std::nullopt;
  return path->str();
}

// All of a live listing, the trash left out. Stops at the first error, and
// past MAX_LIVE_ENTRIES; trash entries count towards the bound although they
// are not shown. Returning drops the stream, which ends the listing task.
awaitable<std::vector<storage::Entry>> gather(storage::BatchStream stream) {
  std::vector<storage::Entry> entries;
  for (;;) {
    std::optional<storage::BatchItem> item = co_await stream.recv();
    if (!item) break;
    storage::Batch batch = std::move(*item).take();
    if (entries.size() + batch.size() > MAX_LIVE_ENTRIES) fail_with(VfsError::limit_reached());
    entries.insert(entries.end(), std::make_move_iterator(batch.begin()),
                   std::make_move_iterator(batch.end()));
  }
  std::erase_if(entries, [](const storage::Entry& e) { return trash::is_trash(e.path.view()); });
  co_return entries;
}

// Where a page after the workspace path `cursor` starts among the entries of
// a folder whose workspace path is `folder_path`: after that path relative to
// the folder, at the first entry (none), or past the last (nullopt).
// Every path of the folder starts with `folder_path`.
std::optional<std::optional<std::string>> relative_cursor(const std::optional<std::string>& cursor,
                                                          std::string_view folder_path) {
  if (!cursor) return std::optional<std::string>();
  if (cursor->starts_with(folder_path)) return std::optional<std::string>(cursor->substr(folder_path.size()));
  if (*cursor < folder_path) return std::optional<std::string>();
  return std::nullopt;
}

// A page of the catalogue's listing of `folder`, with its totals; none when
// the catalogue has no such namespace or no listing of the folder. Reads the
// entries only up to the page's end. Not a coroutine: g++ 12 warns falsely
// on its frame.
awaitable<std::optional<Listing>> stored_page(const Db& db, Mount mount, std::string folder,
                                              std::optional<std::string> after, std::size_t limit) {
  if (limit == 0) fail("limit must be positive");
  auto read = [mount, folder, after, limit](db::Conn& c) -> std::optional<Listing> {
    std::string ns_key = mount.namespace_key();
    std::optional<std::int64_t> ns = store::find_namespace(c, ns_key);
    if (!ns) return std::nullopt;
    std::string_view prefix_free = std::string_view(folder).substr(path::prefix(mount.prefix).size());
    std::string folder_path = path::join(mount.name, prefix_free);
    std::optional<std::optional<std::string>> from = relative_cursor(after, folder_path);
    Listing out;
    out.live = false;
    // A key that makes no workspace path is left out, as it would be from
    // the whole listing, and does not count: the page still ends where it
    // would have. A key that does make one makes folder_path + its path
    // relative to the folder, so the walk's order is the page's.
    auto take = [&](storage::Entry e) {
      if (!from) return false;
      std::optional<std::string> shown = workspace_path(mount, e.path.view());
      if (!shown) return true;
      e.path = SharedStr(std::move(*shown));
      out.entries.push_back(std::move(e));
      return out.entries.size() <= limit;
    };
    std::optional<std::string_view> start;
    if (from && *from) start = **from;
    std::optional<store::ListingWalk> walk = store::walk_listing(c, *ns, folder, start, take);
    if (!walk) return std::nullopt;
    out.index_age = age_of(walk->listed_at);
    if (out.entries.size() > limit) {
      out.entries.resize(limit);
      out.next = out.entries.back().path.str();
    }
    store::ListingTotals totals = store::listing_totals(c, *ns, folder, walk->children);
    std::vector<std::pair<std::string, store::DirTotal>> children;
    children.reserve(totals.children.size());
    for (auto& [child, total] : totals.children) {
      std::optional<std::string> shown = workspace_path(mount, child);
      if (shown) children.emplace_back(std::move(*shown), total);
    }
    totals.children = std::move(children);
    out.totals = std::move(totals);
    return out;
  };
  return db.read(std::move(read));
}

// Lists `folder` live and, with a catalogue, stores the listing before
// returning it.
awaitable<std::vector<storage::Entry>> list_live(s3::StorageClient client, std::optional<Db> db,
                                                 std::string ns_key, std::string folder,
                                                 bool mount_root) {
  storage::BatchStream stream = storage::list_dir(client, folder.empty() ? "/" : folder);
  awaitable<std::vector<storage::Entry>> gathering = gather(std::move(stream));
  std::vector<storage::Entry> entries = co_await std::move(gathering);
  if (!db) co_return entries;

  // A folder that does not exist lists empty too (a mistyped path, a file's
  // path with "/" appended). Storing that would give the parent a folder
  // row, counted in its totals, that nothing ever removes. So an empty
  // listing is stored only when something exists at the key, or when the
  // catalogue holds a listing of the folder to empty; the mount root always
  // exists.
  bool exists = true;
  if (entries.empty() && !mount_root) {
    try {
      awaitable<bool> probe = storage::occupied(client, folder, /*is_dir=*/true);
      bool found = co_await std::move(probe);
      exists = found;
    } catch (const Error&) {
      // Undecided: leave it to the catalogue. A save skipped wrongly only
      // costs a live listing next time.
      exists = false;
    }
  }
  auto save = [ns_key, folder, entries, exists](db::Conn& c) {
    if (!exists) {
      std::optional<std::int64_t> known = store::find_namespace(c, ns_key);
      if (!known || !store::load_listing(c, *known, folder)) return;
    }
    std::int64_t ns = store::namespace_id(c, ns_key);
    store::save_listing(c, ns, folder, entries, format::unix_now());
  };
  awaitable<void> saving = db->write(std::move(save));
  co_await std::move(saving);
  co_return entries;
}

// The mount list at "/": every mount as a folder, live, without totals.
awaitable<Listing> list_mounts(std::vector<const Mount*> mounts, std::optional<std::string> after,
                               std::size_t limit) {
  std::vector<storage::Entry> roots;
  roots.reserve(mounts.size());
  for (const Mount* m : mounts) {
    storage::Entry e;
    e.name = SharedStr(m->name);
    e.path = SharedStr(path::join(m->name, ""));
    e.is_dir = true;
    roots.push_back(std::move(e));
  }
  co_return page(std::move(roots), /*live=*/true, std::nullopt, after, limit);
}

// A folder's page: stored, or listed live and stored.
awaitable<Listing> list_folder(const Vfs* vfs, VPath path, std::optional<std::string> after,
                               std::size_t limit, bool fresh) {
  Resolved target = vfs->resolve(path, /*write=*/false, /*full=*/false);
  std::string folder = path::folder_key(target.key);
  std::string ns_key = target.mount->namespace_key();

  if (!fresh && vfs->db()) {
    awaitable<std::optional<Listing>> reading = stored_page(*vfs->db(), *target.mount, folder, after, limit);
    std::optional<Listing> stored = co_await std::move(reading);
    if (stored) co_return std::move(*stored);
  }

  awaitable<std::vector<storage::Entry>> listing =
      list_live(target.client, vfs->db(), ns_key, folder, /*mount_root=*/path.key().empty());
  std::vector<storage::Entry> entries = co_await std::move(listing);

  awaitable<Listing> paging = vfs->listing_page(*target.mount, folder, std::move(entries),
                                                std::nullopt, std::move(after), limit,
                                                /*live=*/true);
  Listing result = co_await std::move(paging);
  co_return result;
}

}  // namespace

Listing page(std::vector<storage::Entry> entries, bool live, std::optional<std::int64_t> index_age,
             const std::optional<std::string>& after, std::size_t limit) {
  if (limit == 0) fail("limit must be positive");
  // SharedStr compares its bytes as unsigned chars: "/m/a.txt" < "/m/a/".
  std::stable_sort(entries.begin(), entries.end(),
                   [](const storage::Entry& a, const storage::Entry& b) { return a.path < b.path; });
  auto first = entries.begin();
  if (after) {
    std::string_view cursor = *after;
    first = std::partition_point(entries.begin(), entries.end(),
                                 [cursor](const storage::Entry& e) { return e.path.view() <= cursor; });
  }
  Listing out;
  out.index_age = index_age;
  out.live = live;
  auto remaining = static_cast<std::size_t>(entries.end() - first);
  auto last = remaining > limit ? first + static_cast<std::ptrdiff_t>(limit) : entries.end();
  out.entries.assign(std::make_move_iterator(first), std::make_move_iterator(last));
  if (remaining > limit) out.next = out.entries.back().path.str();
  return out;
}

// Not a coroutine itself, only to keep g++ 12 from a false
// -Wmismatched-new-delete on one large frame. Each branch is a coroutine, so
// nothing runs and nothing is thrown before the first await.
awaitable<Listing> Vfs::list(VPath path, std::optional<std::string> after, std::size_t limit,
                             bool fresh) const {
  if (path.is_root()) return list_mounts(mounts(), std::move(after), limit);
  return list_folder(this, std::move(path), std::move(after), limit, fresh);
}

awaitable<Listing> Vfs::listing_page(Mount mount, std::string folder_key,
                                     std::vector<storage::Entry> entries,
                                     std::optional<std::int64_t> index_age,
                                     std::optional<std::string> after, std::size_t limit,
                                     bool live) const {
  std::optional<store::ListingTotals> totals;
  if (db_) {
    std::vector<std::string> children;
    for (const storage::Entry& e : entries) {
      if (e.is_dir) children.push_back(e.path.str());
    }
    std::string ns_key = mount.namespace_key();
    auto read_totals = [ns_key, folder_key,
                        children](db::Conn& c) -> std::optional<store::ListingTotals> {
      std::optional<std::int64_t> ns = store::find_namespace(c, ns_key);
      if (!ns) return std::nullopt;
      return store::listing_totals(c, *ns, folder_key, children);
    };
    awaitable<std::optional<store::ListingTotals>> reading = db_->read(std::move(read_totals));
    std::optional<store::ListingTotals> got = co_await std::move(reading);
    totals = std::move(got);
  }

  std::size_t kept = 0;
  for (storage::Entry& e : entries) {
    std::optional<std::string> shown = workspace_path(mount, e.path.view());
    if (!shown) continue;
    e.path = SharedStr(std::move(*shown));
    entries[kept++] = std::move(e);
  }
  entries.resize(kept);

  Listing listing = page(std::move(entries), live, index_age, after, limit);
  if (totals) {
    std::vector<std::pair<std::string, store::DirTotal>> children;
    children.reserve(totals->children.size());
    for (auto& [child, total] : totals->children) {
      std::optional<std::string> shown = workspace_path(mount, child);
      if (shown) children.emplace_back(std::move(*shown), total);
    }
    totals->children = std::move(children);
    listing.totals = std::move(totals);
  }
  co_return listing;
}

}  // namespace wexa::vfs
