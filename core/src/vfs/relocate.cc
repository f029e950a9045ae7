// The copy and move job. It checks everything it can before the first write,
// enumerates a folder whole before copying (so the bound applies up front and
// a move never removes what it has not listed), copies with bounded
// concurrency, and for a move removes the sources only once every target is
// written and recorded. There is no rollback: after a failure the catalogue
// of both sides is marked for re-indexing instead.
#include <array>
#include <exception>
#include <utility>

#include "wexa/storage.h"
#include "wexa/vfs/jobs.h"
#include "wexa/vfs/trash.h"
#include "wexa/vfs/vfs.h"
#include "wexa/write_hook.h"

namespace wexa::vfs {

namespace {

// `key` moved from below `from` to below `to` (both folder keys).
std::string rebase(const std::string& key, const std::string& from, const std::string& to) {
  if (!key.starts_with(from)) fail("outside source folder");
  return to + key.substr(from.size());
}

struct FileItem {
  std::string key;
  std::uint64_t size = 0;
};

// What the copy steps share; read-only once the steps start.
struct CopyPlan {
  StorageClient source;
  StorageClient target;
  std::string source_key;  // folder form for a folder
  std::string target_key;  // likewise
  bool folder = false;
  bool same_namespace = false;
  std::optional<Db> db;
  std::string target_ns;
  std::shared_ptr<Progress> progress;
  std::vector<FileItem> files;
};

awaitable<void> copy_step(std::shared_ptr<const CopyPlan> plan, std::size_t index) {
  if (plan->progress->cancelled()) fail_with(VfsError::cancelled());
  const FileItem& file = plan->files[index];
  std::string target_key =
      plan->folder ? rebase(file.key, plan->source_key, plan->target_key) : plan->target_key;
  awaitable<void> copying =
      jobs::transfer(plan->source, file.key, plan->target, target_key, plan->same_namespace, file.size);
  co_await std::move(copying);
  awaitable<void> recording = write_hook::record_object(plan->db, plan->target_ns, target_key, file.size);
  co_await std::move(recording);
  plan->progress->done.fetch_add(file.size, std::memory_order_acq_rel);
}

// Conflict, with the target's etag, when anything is at `key` already.
awaitable<void> ensure_vacant(StorageClient target, std::string key, bool folder) {
  awaitable<bool> probing = storage::occupied(target, key, folder);
  bool occupied = co_await std::move(probing);
  if (!occupied) co_return;
  std::optional<std::string> etag;
  try {
    awaitable<s3::ObjectMetadata> current = target.stat(key);
    s3::ObjectMetadata there = co_await std::move(current);
    etag = std::move(there.etag);
  } catch (const Error&) {
    // The conflict stands without an etag (an implicit folder has none).
  }
  fail_with(VfsError::conflict(std::move(etag), /*changed=*/false));
}

// The work lists, in listing order.
struct Work {
  std::vector<FileItem> files;
  std::vector<std::string> markers;
};

// The files and folder markers below the folder `key`, the trash left out.
// Every source key, and the target key it maps to, must be one the
// workspace can name, and is refused here, before anything is written (the
// first source key refused is named to the client): a key
// with ".", ".." or empty segments, or in decomposed form, would otherwise
// fail (or land on a key the agent cannot address) midway through the copy,
// and a key rebased below a longer target folder may outgrow MAX_KEY_BYTES.
awaitable<Work> enumerate(StorageClient source, std::string key, std::string target_key,
                          const Mount* source_mount, const Mount* target_mount,
                          std::shared_ptr<Progress> progress) {
  Work work;
  storage::BatchStream stream = storage::list_tree(std::move(source), key);
  for (;;) {
    awaitable<std::optional<storage::BatchItem>> receiving = stream.recv();
    std::optional<storage::BatchItem> item = co_await std::move(receiving);
    if (!item) break;
    if (progress->cancelled()) fail_with(VfsError::cancelled());
    if (!item->ok()) throw item->error();
    for (const storage::Entry& e : item->value()) {
      if (trash::is_trash(e.path.view())) continue;
      if (!source_mount->find_virtual_path(e.path.view())) {
        throw source_mount->unnamed_key_error(key, e.path.view());
      }
      if (e.path.view().starts_with(key)) {
        if (target_key.size() + (e.path.view().size() - key.size()) > MAX_KEY_BYTES) {
          fail_with(VfsError::invalid_path());
        }
        (void)target_mount->virtual_path(rebase(e.path.str(), key, target_key));
      }
      if (e.is_dir) {
        work.markers.push_back(e.path.str());
      } else {
        work.files.push_back(FileItem{e.path.str(), e.size});
      }
      if (work.files.size() + work.markers.size() > MAX_LIVE_ENTRIES) {
        fail_with(VfsError::limit_reached());
      }
    }
  }
  co_return work;
}

// Every file of the plan, at most `limit` at once. Once all steps ended:
// Cancelled when asked, else the first failure to arrive.
awaitable<void> copy_files(std::shared_ptr<const CopyPlan> plan, std::size_t limit) {
  BoundedStep step = [plan](std::size_t i) { return copy_step(plan, i); };
  awaitable<std::optional<Error>> copying = run_bounded(plan->files.size(), limit, std::move(step));
  std::optional<Error> failure = co_await std::move(copying);
  if (plan->progress->cancelled()) fail_with(VfsError::cancelled());
  if (failure) throw std::move(*failure);
}

// Whether the folder marker at `key` exists and holds bytes, which other
// tools may store there.
awaitable<bool> holds_bytes(StorageClient client, std::string key) {
  try {
    awaitable<s3::ObjectMetadata> stating = client.stat(std::move(key));
    s3::ObjectMetadata meta = co_await std::move(stating);
    co_return meta.content_length > 0;
  } catch (const Error& e) {
    if (!s3::has_kind(e, s3::StorageError::Kind::NotFound)) throw;  // absent: an implicit folder
  }
  co_return false;
}

// The target folder's marker, even when the source had none (an empty
// source folder arrives as a folder), then the source's markers rebased.
// A marker that holds bytes is copied with them. The source folder's own
// marker is often absent, so it is asked for first rather than copied on
// the chance; the listed ones exist and are copied at once.
awaitable<void> create_markers(std::shared_ptr<const CopyPlan> plan, std::vector<std::string> markers) {
  awaitable<bool> asking = holds_bytes(plan->source, plan->source_key);
  bool own_bytes = co_await std::move(asking);
  if (own_bytes) {
    awaitable<void> copying = jobs::transfer(plan->source, plan->source_key, plan->target, plan->target_key,
                                             plan->same_namespace);
    co_await std::move(copying);
  } else {
    awaitable<void> creating = plan->target.create_dir(plan->target_key);
    co_await std::move(creating);
  }
  awaitable<void> recording = write_hook::record_object(plan->db, plan->target_ns, plan->target_key, 0);
  co_await std::move(recording);
  for (const std::string& marker : markers) {
    if (plan->progress->cancelled()) fail_with(VfsError::cancelled());
    std::string target_key = rebase(marker, plan->source_key, plan->target_key);
    awaitable<void> making =
        jobs::copy_marker(plan->source, marker, plan->target, target_key, plan->same_namespace);
    co_await std::move(making);
    awaitable<void> noting = write_hook::record_object(plan->db, plan->target_ns, std::move(target_key), 0);
    co_await std::move(noting);
  }
}

// The job's task: the job, then, after any failure, the re-index marks.
awaitable<void> relocate_task(std::shared_ptr<const Vfs> vfs, VPath from, VPath to, bool move,
                              std::shared_ptr<Progress> progress) {
  std::exception_ptr failure;
  try {
    awaitable<void> job = vfs->relocate_inner(from, to, move, progress);
    co_await std::move(job);
  } catch (...) {
    // Whatever ended the job, storage may now differ from the catalogue.
    failure = std::current_exception();
  }
  if (!failure) co_return;
  // Two marks even for one namespace: they are harmless repetitions.
  const std::array<const VPath*, 2> touched = {&from, &to};
  for (const VPath* path : touched) {
    const Mount* mount = vfs->find_mount(path->mount());
    if (!mount) continue;  // relocate resolved both; the mounts never change
    awaitable<void> mark = write_hook::mark_stale(vfs->db(), mount->namespace_key());
    co_await std::move(mark);
  }
  std::rethrow_exception(failure);
}

}  // namespace

Job Vfs::relocate(std::shared_ptr<const Vfs> vfs, VPath from, VPath to, bool move) {
  // Checks only; the job resolves again for the clients it uses.
  vfs->resolve(from, /*write=*/false, /*full=*/move);
  vfs->resolve(to, /*write=*/true, /*full=*/false);
  if (from.key().empty() || to.key().empty()) fail_with(VfsError::invalid_path());
  auto progress = std::make_shared<Progress>();
  runtime::JoinHandle<void> handle =
      runtime::spawn(relocate_task(std::move(vfs), std::move(from), std::move(to), move, progress));
  return Job{std::move(progress), std::move(handle)};
}

awaitable<void> Vfs::relocate_inner(VPath from, VPath to, bool move,
                                    std::shared_ptr<Progress> progress) const {
  Resolved source = resolve(from, /*write=*/false, /*full=*/move);
  Resolved target = resolve(to, /*write=*/true, /*full=*/false);
  // Checked here too, for callers other than relocate: a mount root would
  // copy, or move away, the whole mount.
  if (from.key().empty() || to.key().empty()) fail_with(VfsError::invalid_path());
  awaitable<s3::ObjectMetadata> stating = stat(from);
  s3::ObjectMetadata meta = co_await std::move(stating);
  if (progress->cancelled()) fail_with(VfsError::cancelled());

  const bool folder = meta.is_dir;
  if (folder) {
    source.key = path::folder_key(std::move(source.key));
    target.key = path::folder_key(std::move(target.key));
  }
  const std::string source_ns = source.mount->namespace_key();
  const std::string target_ns = target.mount->namespace_key();
  const bool same_namespace = source_ns == target_ns;
  // Keys of two namespaces name different objects, so only within one can
  // the target be the source or lie inside it.
  if (same_namespace) {
    if (source.key == target.key) fail_with(VfsError::invalid_path());
    if (folder && target.key.starts_with(source.key)) fail_with(VfsError::invalid_path());
  }
  if (!folder && target.key.ends_with('/')) fail_with(VfsError::invalid_path());
  awaitable<void> vacant = ensure_vacant(target.client, target.key, folder);
  co_await std::move(vacant);

  Work work;
  if (folder) {
    awaitable<Work> listing =
        enumerate(source.client, source.key, target.key, source.mount, target.mount, progress);
    work = co_await std::move(listing);
  } else {
    work.files.push_back(FileItem{source.key, meta.content_length});
  }
  std::uint64_t total = 0;
  for (const FileItem& f : work.files) total += f.size;
  progress->total.store(total, std::memory_order_release);

  auto plan = std::make_shared<const CopyPlan>(CopyPlan{
      .source = source.client,
      .target = target.client,
      .source_key = source.key,
      .target_key = target.key,
      .folder = folder,
      .same_namespace = same_namespace,
      .db = db_,
      .target_ns = target_ns,
      .progress = progress,
      .files = std::move(work.files),
  });
  awaitable<void> copying = copy_files(plan, concurrency);
  co_await std::move(copying);
  if (folder) {
    awaitable<void> marking = create_markers(plan, work.markers);
    co_await std::move(marking);
  }
  if (!move) co_return;

  // Only now, with every target written and recorded, may a source go.
  std::vector<std::string> removal;
  removal.reserve(plan->files.size() + work.markers.size() + 1);
  for (const FileItem& f : plan->files) removal.push_back(f.key);
  removal.insert(removal.end(), work.markers.begin(), work.markers.end());
  if (folder) removal.push_back(source.key);
  awaitable<void> removing = remove_keys(source.client, std::move(removal), progress, /*count_done=*/false);
  co_await std::move(removing);
  std::vector<store::DeletedEntry> gone{store::DeletedEntry{source.key, folder}};
  awaitable<void> forgetting = write_hook::delete_objects(db_, source_ns, std::move(gone));
  co_await std::move(forgetting);
}

}  // namespace wexa::vfs
