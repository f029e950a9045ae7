// The delete job: every requested object is copied to its mount's trash
// before anything is removed; then the objects are removed mount by mount and
// the catalogue is told.
#include <exception>

#include "wexa/runtime.h"
#include "wexa/storage.h"
#include "wexa/vfs/vfs.h"
#include "wexa/write_hook.h"

namespace wexa::vfs {

namespace {

// One copy step of phase 1. The job's task keeps `vfs` alive.
awaitable<void> trash_one(const Vfs* vfs, VPath path, std::shared_ptr<Progress> progress) {
  if (progress->cancelled()) fail_with(VfsError::cancelled());
  Resolved source = vfs->resolve(path, /*write=*/true, /*full=*/true);
  std::string trash_key = co_await vfs->trash(*source.mount, source.client, source.key);
  progress->add_trash_receipt(vfs->trash_path(*source.mount, trash_key));
}

awaitable<void> run_delete_job(std::shared_ptr<const Vfs> vfs, std::vector<VPath> paths,
                               std::shared_ptr<Progress> progress) {
  std::exception_ptr failure;
  try {
    awaitable<void> job = vfs->delete_exact_inner(paths, progress);
    co_await std::move(job);
  } catch (...) {
    failure = std::current_exception();
  }
  if (!failure) co_return;
  // Whatever was removed before the failure is not in the catalogue yet.
  for (const VPath& path : paths) {
    const Mount* mount = vfs->find_mount(path.mount());  // every path resolved before the start
    awaitable<void> mark = write_hook::mark_stale(vfs->db(), mount->namespace_key());
    co_await std::move(mark);
  }
  std::rethrow_exception(failure);
}

}  // namespace

Job Vfs::delete_exact(std::shared_ptr<const Vfs> vfs, std::vector<VPath> paths) {
  for (const VPath& path : paths) {
    Resolved checked = vfs->resolve(path, /*write=*/true, /*full=*/true);
    (void)checked;
    if (path.key().empty()) fail_with(VfsError::invalid_path());
  }
  auto progress = std::make_shared<Progress>();
  progress->total.store(paths.size(), std::memory_order_release);
  runtime::JoinHandle<void> handle = runtime::spawn(run_delete_job(std::move(vfs), std::move(paths), progress));
  return Job{std::move(progress), std::move(handle)};
}

awaitable<void> Vfs::delete_exact_inner(std::vector<VPath> paths, std::shared_ptr<Progress> progress) const {
  // Phase 1: nothing is removed until every object has its trash copy.
  auto requested = std::make_shared<const std::vector<VPath>>(paths);
  const Vfs* self = this;
  BoundedStep step = [self, requested, progress](std::size_t i) {
    return trash_one(self, (*requested)[i], progress);
  };
  awaitable<std::optional<Error>> copies = run_bounded(requested->size(), concurrency, std::move(step));
  std::optional<Error> failure = co_await std::move(copies);
  if (progress->cancelled()) fail_with(VfsError::cancelled());
  if (failure) throw std::move(*failure);

  // Phase 2: removal, mount by mount.
  for (const Mount* mount : mounts()) {
    std::vector<std::string> keys;
    for (const VPath& path : paths) {
      if (path.mount() == mount->name) keys.push_back(mount->backend_key(path));
    }
    if (keys.empty()) continue;
    StorageClient client = pool_.get(*mount);
    awaitable<void> removal = remove_keys(client, keys, progress, /*count_done=*/true);
    co_await std::move(removal);

    const std::string ns = mount->namespace_key();
    std::vector<store::DeletedEntry> deletions;
    for (std::string& key : keys) {
      if (!key.ends_with('/')) {
        deletions.push_back(store::DeletedEntry{std::move(key), /*is_dir=*/false});
        continue;
      }
      // A recorded folder takes its whole subtree out of the catalogue, so a
      // folder that still holds objects is left to the re-index instead.
      bool occupied = co_await storage::occupied(client, key, /*is_dir=*/true);
      if (occupied) {
        awaitable<void> mark = write_hook::mark_stale(db_, ns);
        co_await std::move(mark);
      } else {
        deletions.push_back(store::DeletedEntry{std::move(key), /*is_dir=*/false});
      }
    }
    awaitable<void> record = write_hook::delete_objects(db_, ns, std::move(deletions));
    co_await std::move(record);
  }
}

}  // namespace wexa::vfs
