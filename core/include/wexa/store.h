// The listing store: the catalogue's rows of namespaces, folders and entries,
// their cumulative folder totals, whole folder listings (save and load), the
// incremental records of the system's own writes and deletions, and the
// totals query.
//
// Every function is a plain synchronous function over the executing thread's
// connection, run inside a DbJob: writes on "wexa-db-writer", reads on
// "wexa-db-reader". The store keeps no state and holds no lock of its own.
// Errors are thrown as wexa::Error carrying the SqliteError; the only added
// contexts are the ones named below.
//
// Paths are backend keys compared byte by byte. A folder path ends in "/";
// the bucket root is the empty path. An entry's name is its last segment
// without a trailing "/".
//
// Folder totals: every dirs row counts the bytes and files of every file row
// and one folder per subfolder row in its whole subtree. Every change that is
// not all zero also raises the namespace's totals_stamp by one.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "wexa/db.h"
#include "wexa/entry.h"
#include "wexa/search.h"

namespace wexa::store {

using db::Conn;

// A change of folder totals, added to a folder and every ancestor.
struct TotalsDelta {
  std::int64_t bytes = 0;
  std::int64_t files = 0;
  std::int64_t folders = 0;
  bool is_zero() const { return bytes == 0 && files == 0 && folders == 0; }
  friend bool operator==(const TotalsDelta&, const TotalsDelta&) = default;
};

// Hashes std::string and std::string_view alike, so lookups need no copy.
struct PathHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};

// Folder path to dirs id, one per transaction: each folder is upserted once.
using DirIdCache = std::unordered_map<std::string, std::int64_t, PathHash, std::equal_to<>>;

// ---------------------------------------------------------------------------
// Path functions.

// The folder path followed by the name, and "/" for a folder.
std::string object_path(std::string_view folder, std::string_view name, bool is_dir);
// None for the empty path; otherwise the path without its trailing "/"s, cut
// after its last "/" (the empty path when none is left): "a/b/" gives "a/".
std::optional<std::string> parent_path(std::string_view path);
struct DirName {
  std::string parent;
  std::string name;
  friend bool operator==(const DirName&, const DirName&) = default;
};
// None for the empty path or one of only "/"; otherwise the parent folder
// path and the last segment: "a/b/" gives "a/" and "b".
std::optional<DirName> split_dir_name(std::string_view path);
// The exclusive upper bound of a folder's subtree: the final "/" replaced by
// "0" (the character after "/"), else "0" appended.
std::string subtree_upper(std::string_view folder);

// ---------------------------------------------------------------------------
// Rows. None of these opens a transaction: they run in the caller's.

// The namespace's id, inserting its row when missing. The read carries
// "reading the namespace id".
std::int64_t namespace_id(Conn& conn, std::string_view key);
// The namespace's id; none without a row. Creates nothing.
std::optional<std::int64_t> find_namespace(Conn& conn, std::string_view key);
// The namespace's gen; a missing row throws under "reading the namespace generation".
std::int64_t namespace_generation(Conn& conn, std::int64_t ns);

// The index record of a namespace: when its last complete index ran (none
// when never recorded) and whether an index run is in progress.
struct IndexRecord {
  std::optional<std::int64_t> indexed_at;
  bool running = false;
};
// The record of the namespace `ns`. Throws "namespace row vanished" without
// its row, and "indexed_at is not an integer" for any other stored value.
IndexRecord index_record(Conn& conn, std::int64_t ns);

// The folder's dirs id: from the cache, else the row is inserted (unlisted)
// or its last_used and seen_gen refreshed. The read carries "reading the directory id".
std::int64_t ensure_dir(Conn& conn, DirIdCache& cache, std::int64_t ns, std::string_view path,
                        std::int64_t now, std::int64_t gen);
std::optional<std::int64_t> dir_id_optional(Conn& conn, std::int64_t ns, std::string_view path);

struct ObjectRow {
  std::int64_t id = 0;
  std::int64_t size = 0;
};
std::optional<ObjectRow> object_row(Conn& conn, std::int64_t dir, std::string_view name, bool is_dir);

// What an update does to the row's etag.
enum class EtagOnUpdate {
  Keep,   // the row describes the same object (a folder row)
  Clear,  // the object was replaced: its old etag no longer holds
};
struct Upsert {
  std::optional<std::int64_t> inserted_id;  // none: an existing row was updated
  TotalsDelta delta;                        // the change this row makes to its folder's totals
};
// Inserts the row (etag NULL) or updates its size, modification time and
// seen_gen. A new file adds one file and its size, a new folder one folder; an
// updated file adds the size difference.
Upsert upsert_object(Conn& conn, std::int64_t dir, std::string_view name, bool is_dir,
                     std::int64_t size, std::optional<std::int64_t> modified, std::int64_t gen,
                     EtagOnUpdate etag = EtagOnUpdate::Keep);

// Adds `delta` to the folder at `path`, each ancestor and the root (missing
// rows are skipped) and raises totals_stamp once. An all-zero delta writes nothing.
void apply_delta(Conn& conn, std::int64_t ns, std::string_view path, TotalsDelta delta);

// Makes sure the root, every ancestor of `path` and the folder itself have
// dirs rows, and each has its folder row in its parent; new folder rows count
// in the totals and go to `added`.
void ensure_prefix_dirs(Conn& conn, DirIdCache& cache, std::int64_t ns, std::string_view path,
                        std::int64_t now, std::int64_t gen, std::vector<search::NameRow>& added);

// Removes the folder at `path`, everything below it and its row in its
// parent, subtracting what goes from the ancestors' totals; every removed
// object id goes to `removed`. The root (empty path) removes the whole
// namespace's folders and entries and leaves totals and totals_stamp alone.
void delete_subtree_in(Conn& conn, std::int64_t ns, std::string_view path,
                       std::vector<std::int64_t>& removed);

// True while an index run of the namespace is in progress.
bool index_active(Conn& conn, std::int64_t ns);

// ---------------------------------------------------------------------------
// Whole listings.

struct ListingStats {
  std::uint64_t inserted = 0;
  std::uint64_t updated = 0;
  std::uint64_t deleted = 0;
  std::uint64_t unchanged = 0;
  friend bool operator==(const ListingStats&, const ListingStats&) = default;
};

// More entries than this are not stored.
inline constexpr std::size_t MAX_SAVED_ENTRIES = 1'000'000;

// Stores a fresh complete listing of `folder` by diffing it against the stored
// rows in one transaction: new entries are inserted, changed ones rewritten,
// vanished ones (subfolders with their subtrees) removed, unchanged ones not
// written at all; totals follow, the folder becomes listed at `now`. After
// the COMMIT: the trace line (WEXA_LIST_TRACE=1) and the names to the index.
// A failure rolls everything back and publishes nothing. More than
// MAX_SAVED_ENTRIES entries: nothing is stored and the counts are zero.
// Entries are unique by (name, is_dir): a duplicate fails the save.
// REQUIRES: on the writer thread, outside any transaction.
ListingStats save_listing(Conn& conn, std::int64_t ns, std::string_view folder,
                          const std::vector<storage::Entry>& entries, std::int64_t now);

// A folder's stored listing: entries in insertion order and the listing time.
struct StoredListing {
  std::vector<storage::Entry> entries;  // backend paths; stored negative sizes read as 0
  std::int64_t listed_at = 0;
};

// The folder's stored listing from one snapshot; none when the folder has no
// row or was never listed.
std::optional<StoredListing> load_listing(Conn& conn, std::int64_t ns, std::string_view folder);

// What walk_listing read besides the entries.
struct ListingWalk {
  std::int64_t listed_at = 0;
  std::vector<std::string> children;  // backend paths of every child folder, the whole folder's
};

// A folder's stored entries in byte order of their paths (folder, name, "/"
// for a folder: "a.txt" < "a/" < "a0"), from the first whose path after the
// folder key is greater than `after` (from the first entry when absent),
// handed to `take` until it returns false. Reads only as far as the walk
// goes, from one snapshot with the folder row. None when the folder has no
// row or was never listed.
std::optional<ListingWalk> walk_listing(Conn& conn, std::int64_t ns, std::string_view folder,
                                        std::optional<std::string_view> after,
                                        const std::function<bool(storage::Entry)>& take);

// One object row met by walk_subtree. The views last until `take` returns.
struct SubtreeRow {
  std::string_view key;     // full backend key: folder path, name, "/" for a folder
  std::string_view folder;  // the folder's path, as in dirs
  std::string_view name;
  bool is_dir = false;
  std::int64_t id = 0;  // objects.id
};

// The object rows of every folder whose path lies in [lo, hi), in byte order
// of their full keys, from the first key at or after `from`, handed to `take`
// until it returns false or the rows run out. Walks the (ns, path) index of
// dirs and the (dir, name, is_dir) index of objects depth first and sorts
// nothing: a folder's rows wait until their place in key order comes, so the
// walk reads only as far as it goes, and holds a bounded window of rows per
// open folder whatever the size of the subtree.
// REQUIRES: inside the caller's transaction, so that every step reads one snapshot.
void walk_subtree(Conn& conn, std::int64_t ns, std::string_view lo, std::string_view hi,
                  std::string_view from, const std::function<bool(const SubtreeRow&)>& take);

// "save_listing <folder>: inserted=.. updated=.. deleted=.. unchanged=.." on
// standard error when WEXA_LIST_TRACE is exactly "1". Never fails.
void trace_stats(std::string_view folder, const ListingStats& stats);

// Hands a non-empty delta to the name index; drops an empty one. Never fails.
void publish_names(std::int64_t ns, search::NameDelta delta);

// ---------------------------------------------------------------------------
// Incremental records of the system's own changes. Each runs in one
// transaction and publishes its names after the COMMIT.

// A file the system wrote.
struct WrittenFile {
  std::string key;
  std::uint64_t size = 0;
  std::int64_t modified = 0;
};
// A file or folder the system removed; a folder goes with its subtree.
struct DeletedEntry {
  std::string key;
  bool is_dir = false;
};

// Records written files: their folders and ancestors exist afterwards, each
// file row carries the new size and time and no etag (the stored one belonged
// to the replaced object). Keys that are empty or end in "/" are skipped.
void record_files(Conn& conn, std::int64_t ns, const std::vector<WrittenFile>& files, std::int64_t now);
// Records a new folder (a key ending in "/", not "/" itself; anything else is ignored).
void record_folder(Conn& conn, std::int64_t ns, std::string_view key, std::int64_t now);
// Removes deleted files and folders; unknown keys are no error.
void delete_entries(Conn& conn, std::int64_t ns, const std::vector<DeletedEntry>& entries);

// Marks the namespace's index at least six hours old, so the desktop
// application indexes it again. A namespace never indexed (index time NULL)
// keeps NULL. A missing namespace row is no error.
void mark_index_stale(Conn& conn, std::int64_t ns, std::int64_t now);

// ---------------------------------------------------------------------------
// Totals.

struct DirTotal {
  std::int64_t bytes = 0;
  std::int64_t files = 0;
  std::int64_t folders = 0;
  friend bool operator==(const DirTotal&, const DirTotal&) = default;
};

struct ListingTotals {
  DirTotal total;  // the folder's own; zero without a row
  // One per requested child that has a row, in no promised order.
  std::vector<std::pair<std::string, DirTotal>> children;
  bool exact = false;      // the desktop application computed complete totals
  bool computing = false;  // an index run or a totals rebuild is in progress
  IndexRecord index;  // read in the same job, for a page that shows it
};

// The totals of `folder` and of the requested child folders, with one query
// for all paths. A missing namespace row throws under "reading totals_exact".
// Runs without a transaction, on the reader thread.
ListingTotals listing_totals(Conn& conn, std::int64_t ns, std::string_view folder,
                             const std::vector<std::string>& children);

}  // namespace wexa::store
