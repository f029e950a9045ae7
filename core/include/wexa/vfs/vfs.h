// The workspace file system: the mounts of one workspace, the storage clients
// that reach them, and the optional catalogue.
//
// One Vfs per process, built at start-up by Vfs::create, then configured by
// its owner (OperatorPool::limit_http, `concurrency`) before it is shared
// through a shared_ptr. From then on it is read-only: any number of tasks
// call its methods at once. Only the storage-client cache inside the pool
// and the name-search cache change, each behind its own mutex, never held
// across a wait.
//
// Errors: every method throws wexa::Error; a VfsError or an s3::StorageError
// in it gives the kind.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "wexa/async.h"
#include "wexa/db.h"
#include "wexa/entry.h"
#include "wexa/s3/client.h"
#include "wexa/store.h"
#include "wexa/vfs/errors.h"
#include "wexa/vfs/job.h"
#include "wexa/vfs/path.h"

namespace wexa::vfs {

using s3::StorageClient;

// The storage clients of a workspace, one per namespace key, built on first
// use and kept for the life of the process. Thread-safe.
class OperatorPool {
 public:
  OperatorPool();
  OperatorPool(OperatorPool&&) noexcept;
  OperatorPool& operator=(OperatorPool&&) noexcept;
  ~OperatorPool();

  // The client of the mount's namespace, built and cached on first request.
  // A failed build is returned (a StorageError of kind ConfigInvalid) and not
  // cached. The lock is held across the build, which sends nothing.
  StorageClient get(const Mount& mount) const;

  // Lets at most `n` HTTP requests be in flight across every client of the
  // pool, those cached and those built later. Throws "concurrency must be
  // positive" for 0, changing nothing. REQUIRES: exclusive use of the pool.
  void limit_http(std::size_t n);

  // The number of cached clients.
  std::size_t size() const;

  // Test hook: adjusts the settings of every client built from now on
  // (capability flags, short time-outs).
  void TEST_configure(std::function<void(s3::ClientConfig&)> adjust);

 private:
  struct State;
  std::unique_ptr<State> st_;
};

// What the last completed name-index load of a namespace saw.
struct CachedNames {
  std::int64_t gen = 0;
  std::int64_t indexed_at = 0;   // 0 when it was NULL
  std::int64_t last_change = 0;  // highest changes.id of the namespace, 0 for none
  std::chrono::steady_clock::time_point loaded_at;
};

// The name-search cache: per namespace key, what the last completed load saw
// and the load running now. Private to the vfs module (core/src/vfs/).
struct NameCache;

// One hit of a name search.
struct NameHit {
  // path: the workspace path ("/<mount>/<key>", folders ending in "/"); name:
  // the object's name as the catalogue stores it; size, modified and is_dir
  // from the catalogue; never an etag.
  storage::Entry entry;
  float score = 0;  // above 0.5, at most 1
};

// One page of a name search.
struct NamePage {
  std::vector<NameHit> hits;  // best first
  // The offset to continue from (decimal), present only when more hits follow.
  std::optional<std::string> next;
  // Seconds since the catalogue last indexed the namespace; none when it never
  // recorded a time.
  std::optional<std::int64_t> index_age;
};

class Vfs;

// A live enumeration (a folder listing, a scan, a glob, a copy) of more
// entries than this fails with LimitReached; exactly this many are allowed.
inline constexpr std::size_t MAX_LIVE_ENTRIES = 100'000;

// One page of a listing.
struct Listing {
  // Seconds since the catalogue data was listed; none for live listings and
  // the mount list. Negative when the catalogue's time lies in the future.
  std::optional<std::int64_t> index_age;
  // Workspace paths ("/<mount>/<key>", folders ending in "/"), sorted by path
  // in byte order, all after the cursor, at most the limit.
  std::vector<storage::Entry> entries;
  // The folder's totals and those of its child folders (workspace paths, the
  // whole folder's children, not only the page's); none without a catalogue,
  // without the namespace in it, for the mount list and from page() alone.
  std::optional<store::ListingTotals> totals;
  // The path of the last entry, present only when more entries follow.
  std::optional<std::string> next;
  // From live storage (or the mount list), not from the catalogue.
  bool live = false;
  // Live scans only: the first key below the folder, in key order, that
  // makes no workspace path (a backend key); such keys are never among the
  // entries. A live scan meets every key of the subtree, so none here means
  // there is none.
  std::optional<std::string> unnamed;
};

// Sorts `entries` stably by path in byte order, keeps those after the cursor
// `after` (which need not name an entry), and cuts them to `limit`, naming
// the next cursor only when entries remain beyond the page. No totals.
// Throws the plain error "limit must be positive" for a limit of 0.
Listing page(std::vector<storage::Entry> entries, bool live, std::optional<std::int64_t> index_age,
             const std::optional<std::string>& after, std::size_t limit);

// Bytes [start, end) of a file.
struct ReadRange {
  std::uint64_t start = 0;
  std::uint64_t end = 0;
};

// The precondition of Vfs::write_detailed.
struct IfMatch {
  std::string etag;  // compared without surrounding quotes; sent to the service as given
};
struct CreateOnly {};  // only when nothing is at the key
struct Overwrite {};   // in any case
using WritePrecondition = std::variant<IfMatch, CreateOnly, Overwrite>;

// What a successful Vfs::write_detailed did.
struct WriteOutcome {
  std::optional<std::string> etag;   // the new object's, exactly as the service reported it
  std::optional<std::string> trash;  // the receipt of the replaced object's trash copy
  // The service has no conditional write of the needed kind, so the
  // precondition was tested only against the metadata read before the write.
  bool weak = false;
};

// What Vfs::resolve makes of a workspace path.
struct Resolved {
  const Mount* mount = nullptr;  // inside the Vfs; lives as long as the Vfs
  StorageClient client;
  std::string key;  // the backend key, at most MAX_KEY_BYTES
};

class Vfs {
 public:
  // Checks the mounts in order; the first failure ends construction: a name
  // that is empty or holds "/" ("invalid mount name"); a name that "/" + name
  // does not parse as (InvalidPath) or that the parse changes ("mount name
  // must be NFC"); a normalised prefix that "/mount/" + prefix does not parse
  // as (InvalidPath); a name seen before ("duplicate mount").
  static std::shared_ptr<Vfs> create(std::vector<Mount> mounts, OperatorPool pool,
                                     std::optional<Db> db);

  Vfs(const Vfs&) = delete;
  Vfs& operator=(const Vfs&) = delete;

  // All mounts, by name in byte order.
  std::vector<const Mount*> mounts() const;

  // The mount, client and backend key of `path`, after the mount's mode
  // allows `write` (Write or Full) and `full` (Full). Checks in this order:
  // OutsideWorkspace (no such mount; the root "/" included), ReadOnly, the
  // client's build error (the client is cached before the key is looked at),
  // InvalidPath (a backend key over MAX_KEY_BYTES).
  Resolved resolve(const VPath& path, bool write, bool full) const;

  // The mount of this name, if any.
  const Mount* find_mount(const std::string& name) const;

  // The asynchronous methods below run in the caller's task and use `this`
  // until they end: the caller holds a share of the Vfs (or the Vfs lives to
  // process exit, as the agent's does).

  // Creates the folder `path` names: an empty marker object at its backend
  // key with one trailing "/" (so /m/a and /m/a/ are the same folder), then
  // records it in the catalogue. An existing marker is written again and the
  // call succeeds. Fails with resolve's errors (write access asked) or
  // InvalidPath for a mount root, before any request; a failed creation
  // records nothing.
  awaitable<void> mkdir(VPath path) const;

  // A presigned read URL for the object at `path`, valid for `ttl`; read
  // access suffices. Sends nothing and checks nothing about the object.
  // Fails with resolve's errors first, then InvalidArgument for a `ttl` of
  // zero or over storage::MAX_PRESIGN_TTL (such a link could never be used).
  awaitable<std::string> presign(VPath path, std::chrono::seconds ttl) const;

  // Stores `content` as the file at `path` when `precondition` holds, then
  // records it in the catalogue. Checked first, before any request: resolve's
  // errors (write access asked); InvalidPath for a mount root or a folder
  // path. The precondition is tested against a stat of the object and, when
  // the service can ("strong"), sent with the write; otherwise the write is
  // unconditional and the outcome says `weak`. Refusals: Conflict with
  // changed = true for IfMatch (object missing, without etag, or another
  // etag) and changed = false for CreateOnly onto an object, current_etag
  // the object's as reported; nothing is written.
  // On a Full mount the replaced object is first copied to the trash; a
  // failed copy fails the call before the write.
  // A failed write: a refused condition whose write had in fact landed (an
  // earlier attempt of the client's retries) counts as success. A lasting
  // 4xx to the write's first attempt removes the trash copy again; a
  // time-out, a transport failure, a 5xx, or any refusal after a retry leaves
  // the outcome open and keeps the copy.
  // Either way the namespace is marked for re-indexing and the caller gets
  // Conflict (a refused condition) or the write's error.
  awaitable<WriteOutcome> write_detailed(VPath path, std::string content,
                                         WritePrecondition precondition) const;

  // Starts the delete job for `paths`, each naming one object: a file or a
  // folder marker (the job never looks inside folders). Every path is checked
  // first, in order, and the first failure is thrown before anything starts:
  // resolve's errors (write and full access asked), then InvalidPath for a
  // mount root. Sends nothing; the job runs as a task on RUNTIME, holding a
  // share of `vfs`. `total` is the number of paths; `done` counts removed
  // keys; the receipts name the trash copies. A failed or cancelled job marks
  // the namespace of every requested path for re-indexing, once per path.
  static Job delete_exact(std::shared_ptr<const Vfs> vfs, std::vector<VPath> paths);

  // The delete job proper, run by delete_exact's task. First every path is
  // copied to its mount's trash, up to `concurrency` at once, each copy
  // checking `cancel` before it starts; nothing is removed unless every copy
  // succeeded and `cancel` is still clear. Then mount by mount, in name
  // order: remove_keys (counted into `done`), then the catalogue is told. A
  // folder marker whose folder still holds objects is not recorded (that
  // would drop the objects from the catalogue); its namespace is marked for
  // re-indexing instead. The first error ends the job; the mounts before it
  // are removed and recorded.
  awaitable<void> delete_exact_inner(std::vector<VPath> paths, std::shared_ptr<Progress> progress) const;

  // Removes `keys` (backend keys of `client`'s namespace; a key ending in "/"
  // is a folder marker) within the calling job's task: first every file key
  // in one remove_batch, then the markers deepest first, in runs of equal
  // "/" count, each run ended before the next starts. Returns the first
  // failing batch's error unchanged and touches nothing after it: a failed
  // file batch removes no marker.
  awaitable<void> remove_keys(StorageClient client, std::vector<std::string> keys,
                              std::shared_ptr<Progress> progress, bool count_done) const;

  // Removes `keys` in parts of min(batch-deletion limit, 32) keys (1 when the
  // client reports no limit or 0), up to `concurrency` parts at once, started
  // in order. A part first checks `cancel` (Cancelled, no request), then
  // deletes its keys and, with `count_done`, adds their number to `done`. A
  // failed part stops no other. Once every part has ended: Cancelled when
  // `cancel` is set, else the first failure (its StorageError kept), else
  // success. An empty list sends nothing.
  awaitable<void> remove_batch(StorageClient client, std::vector<std::string> keys,
                               std::shared_ptr<Progress> progress, bool count_done) const;

  // The most keys one part of remove_batch holds.
  inline static constexpr std::size_t MAX_REMOVE_PART = 32;

  // Starts copying the file or folder `from` to `to`, or with `move` moving
  // it, as a job on RUNTIME, and returns at once; `vfs` must not be null and
  // the job keeps a share of it. Refuses before starting, with resolve's
  // errors (read access to `from`, full access when moving; write access to
  // `to`) and then InvalidPath for a mount root on either side. Progress
  // counts bytes: `total` the files to copy, `done` those copied. Whenever
  // the job fails (cancelled included), it marks the namespaces of `from`
  // and then of `to` for re-indexing before it ends.
  static Job relocate(std::shared_ptr<const Vfs> vfs, VPath from, VPath to, bool move);

  // The job itself, run by relocate's task, which makes relocate's checks
  // again. Never overwrites: an occupied target (an object at a file's key;
  // anything, its marker included, under a folder's key) is Conflict (the
  // target's etag, changed false) before anything is written. Within one
  // namespace, the same key and a folder into itself are InvalidPath; so is
  // a file to a key ending in "/". A folder is enumerated whole first, the
  // trash left out: more than MAX_LIVE_ENTRIES files and markers are
  // LimitReached, a target key over MAX_KEY_BYTES is InvalidPath, and so is
  // a key that makes no workspace path (Mount::unnamed_key_error). Then up to
  // `concurrency` files are copied at once (on the server within one
  // namespace), each recorded in the catalogue before `done` grows; the
  // target folder's marker and the markers found are created, a marker that
  // holds bytes (its own included) as a copy of them. A move then
  // removes the sources, files before markers, deepest first, and only
  // after every target was written and recorded. No rollback: whatever was
  // copied before a failure stays. `cancel` is checked before each unit of
  // storage work and after the copies; a cancelled job ends with Cancelled.
  awaitable<void> relocate_inner(VPath from, VPath to, bool move,
                                 std::shared_ptr<Progress> progress) const;

  // What `path` is, always asked of storage (the catalogue is not read):
  // the object's metadata as the service reports it; a made-up folder (only
  // is_dir set) for a mount root, without a request, and for a key that is
  // missing but has something below it (a one-key listing of key + "/").
  // Errors: resolve's, unchanged; a missing key with nothing below it is the
  // stat's NotFound; a failed folder probe is the listing's error.
  awaitable<s3::ObjectMetadata> stat(VPath path) const;

  // The bytes of the file at `path`, whole or `range` of them, in one
  // request. Errors: resolve's, unchanged; InvalidPath for start > end; the
  // storage error as is (a missing object is NotFound, even with keys below
  // it). An empty range gives no bytes without a request; a range past the
  // end is sent as it is, and the service's answer is the result.
  awaitable<std::string> read(VPath path, std::optional<ReadRange> range = std::nullopt) const;

  // Copies the object (or folder marker) at backend `key` of `mount` into the
  // mount's trash and returns the trash key; the source stays. An object
  // gets a transfer within its namespace, a marker jobs::copy_marker (its
  // bytes kept, if another tool stored any; a missing one made). Throws "outside
  // prefix" (no stamp taken) for a key outside the mount's prefix, and the
  // storage error of a failed copy, whose stamp stays used up. `size`, when
  // the caller knows the object's, picks the kind of server-side copy.
  awaitable<std::string> trash(Mount mount, StorageClient client, std::string key,
                               std::optional<std::uint64_t> size = std::nullopt) const;

  // One page of the folder at `path` (a file's path lists the folder of that
  // name), or of the mount list at "/" (live, no totals, neither storage nor
  // the catalogue asked). With a catalogue and without `fresh`, the folder's
  // stored listing is used whatever its age (live false, index_age set);
  // otherwise storage is listed live and the listing stored before this
  // returns, so the next call finds it. The trash never appears.
  // Errors: resolve's; the catalogue's, "database reader stopped" and
  // "database writer stopped" (a failed save fails the call, although storage
  // was listed); the listing's storage error; LimitReached past
  // MAX_LIVE_ENTRIES live entries, trash entries counted; page()'s.
  awaitable<Listing> list(VPath path, std::optional<std::string> after, std::size_t limit,
                          bool fresh) const;

  // A page of `entries` (backend keys) of `folder_key` on `mount`: paths made
  // workspace paths (entries that make none are dropped), paged by page(),
  // and with a catalogue the folder totals of `folder_key` and its child
  // folders among all `entries`. Errors: the totals read's, page()'s.
  awaitable<Listing> listing_page(Mount mount, std::string folder_key,
                                  std::vector<storage::Entry> entries,
                                  std::optional<std::int64_t> index_age,
                                  std::optional<std::string> after, std::size_t limit,
                                  bool live) const;

  // One page of every object below the folder `path` (a file's path is
  // scanned as the folder of that name), in key order; the folder itself is
  // never among them, nor is the trash. Without `live` and with a catalogue
  // that holds a complete index of the mount's namespace (it has an index
  // time), the catalogue answers (live false, index_age from that time);
  // stored listings alone do not count, for they miss whatever else wrote
  // into the bucket. Otherwise storage is listed recursively, all of it up
  // to MAX_LIVE_ENTRIES listed items (trash and the folder's own marker
  // counted), keeping only limit + 1 entries in memory. Unlike folder
  // listings, a live scan shows the storage-root cache folder: it is what a
  // removal would delete.
  // Keys that make no workspace path are left out on both routes, as
  // listings leave them out; a live scan names the first in `unnamed`.
  // Errors: resolve's; "limit must be positive"; on the catalogue route a
  // cursor that is no path of this mount (InvalidPath, OutsideWorkspace), the
  // job's error or "database reader stopped"; on the live route LimitReached
  // or the listing's storage error (there the cursor is only compared as
  // text).
  awaitable<Listing> scan(VPath path, std::optional<std::string> after, std::size_t limit,
                          bool live) const;

  // One page of the objects below the folder `scope` whose workspace path
  // matches `pattern` (glob::glob_match; a pattern not starting with "/" is
  // taken relative to `scope`), in path order, from the catalogue alone. A
  // namespace the catalogue does not know gives an empty page.
  // Errors: resolve's; IndexUnavailable without a catalogue; "limit must be
  // positive"; the job's error or "database reader stopped".
  awaitable<Listing> glob(VPath scope, std::string pattern, std::optional<std::string> after,
                          std::size_t limit) const;

  // One page of the objects and folders below `scope` whose names hold
  // `query` (search::matching_scores), best first, from the catalogue's name
  // index, which is loaded first when the cache finds it missing or stale. A
  // search that finds a load of the namespace running waits for that load
  // and answers from it. `cursor` is the decimal offset of the page ("+"
  // allowed). A namespace the catalogue never saw gives an empty page (limit
  // and cursor unexamined). Hits in the trash, outside the mount's prefix or
  // gone from the catalogue are left out, and the page is still the one a
  // full ranking would give.
  // Errors: resolve's; IndexUnavailable without a catalogue; the catalogue
  // jobs' errors and "database reader stopped"; the load's error (shared by
  // every search waiting for it); InvalidArgument for a cursor that is no
  // unsigned 64-bit decimal; "limit must be positive" (after the load).
  awaitable<NamePage> search_names(VPath scope, std::string query, std::size_t limit,
                                   std::optional<std::string> cursor) const;

  // Test hooks of the name search: the monotonic clock its cache reads
  // (steady_clock::now when empty), and the searches now waiting for a load
  // of the namespace `ns_key` (0 when none runs).
  void TEST_set_names_clock(std::function<std::chrono::steady_clock::time_point()> clock) const;
  std::size_t TEST_load_waiters(const std::string& ns_key) const;

  // The receipt of a trash copy: "/<mount>/" and its trash key without the
  // prefix; "/<mount>/.jorvo-trash/" for a key outside the prefix. Never fails.
  std::string trash_path(const Mount& mount, std::string_view key) const;

  OperatorPool& pool() { return pool_; }
  const OperatorPool& pool() const { return pool_; }
  const std::optional<Db>& db() const { return db_; }

  // The storage operations one job or one batch removal runs at once. 8 after
  // create(); set by the owner before sharing.
  std::size_t concurrency = 8;

 private:
  Vfs(std::map<std::string, Mount> mounts, OperatorPool pool, std::optional<Db> db);

  // Constant after create().
  const std::map<std::string, Mount> mounts_;
  OperatorPool pool_;  // does its own locking
  const std::optional<Db> db_;

  // The name-search cache; does its own locking. Shared with the name-index
  // loads it starts, which may outlive the search that started them.
  const std::shared_ptr<NameCache> names_;
};

}  // namespace wexa::vfs
