// Folder creation and share links.
#include "wexa/storage.h"
#include "wexa/vfs/vfs.h"
#include "wexa/write_hook.h"

namespace wexa::vfs {

awaitable<void> Vfs::mkdir(VPath path) const {
  Resolved target = resolve(path, /*write=*/true, /*full=*/false);
  if (path.key().empty()) fail_with(VfsError::invalid_path());
  std::string marker = path::folder_key(target.key);  // not empty: a mount root was refused
  awaitable<void> create = target.client.create_dir(marker);
  co_await std::move(create);
  awaitable<void> record =
      write_hook::record_object(db_, target.mount->namespace_key(), std::move(marker), 0);
  co_await std::move(record);
}

awaitable<std::string> Vfs::presign(VPath path, std::chrono::seconds ttl) const {
  Resolved target = resolve(path, /*write=*/false, /*full=*/false);
  awaitable<std::string> link = storage::presign_for(target.client, target.key, ttl);
  std::string url = co_await std::move(link);
  co_return url;
}

}  // namespace wexa::vfs
