// The Vfs's file operations.
#include "wexa/storage.h"
#include "wexa/vfs/jobs.h"
#include "wexa/vfs/trash.h"
#include "wexa/vfs/vfs.h"

namespace wexa::vfs {

namespace {

using Kind = s3::StorageError::Kind;

s3::ObjectMetadata made_up_folder() {
  s3::ObjectMetadata m;
  m.is_dir = true;
  return m;
}

}  // namespace

awaitable<s3::ObjectMetadata> Vfs::stat(VPath path) const {
  Resolved target = resolve(path, /*write=*/false, /*full=*/false);
  if (path.key().empty()) co_return made_up_folder();
  std::optional<Error> missing;
  try {
    s3::ObjectMetadata meta = co_await target.client.stat(target.key);
    co_return meta;
  } catch (Error& e) {
    if (!s3::has_kind(e, Kind::NotFound)) throw;
    missing = std::move(e);
  }
  // Object storage has no folders: one exists when anything lies below it.
  // The key is not empty here: a mount root was answered above.
  std::string folder = path::folder_key(target.key);
  bool below = co_await storage::occupied(target.client, std::move(folder), /*is_dir=*/true);
  if (!below) throw std::move(*missing);
  co_return made_up_folder();
}

awaitable<std::string> Vfs::read(VPath path, std::optional<ReadRange> range) const {
  Resolved target = resolve(path, /*write=*/false, /*full=*/false);
  s3::ReadOptions options;
  if (range) {
    if (range->start > range->end) fail_with(VfsError::invalid_path());
    if (range->start == range->end) co_return std::string();
    options.range = s3::ByteRange{range->start, range->end - range->start};
  }
  std::string data = co_await target.client.read(std::move(target.key), std::move(options));
  co_return data;
}

awaitable<std::string> Vfs::trash(Mount mount, StorageClient client, std::string key,
                                  std::optional<std::uint64_t> size) const {
  std::string prefix = path::prefix(mount.prefix);
  if (!key.starts_with(prefix)) fail("outside prefix");
  // Taken before the copy: a copy that fails still uses its stamp up.
  std::uint64_t stamp = trash::take_stamp();
  std::string target = trash::trash_key(prefix, stamp, std::string_view(key).substr(prefix.size()));
  if (key.ends_with('/')) {
    co_await jobs::copy_marker(client, key, client, target, /*same_namespace=*/true);
  } else {
    co_await jobs::transfer(client, key, client, target, /*same_namespace=*/true, size);
  }
  co_return target;
}

std::string Vfs::trash_path(const Mount& mount, std::string_view key) const {
  std::string prefix = path::prefix(mount.prefix);
  if (!key.starts_with(prefix)) return path::join(mount.name, std::string(trash::TRASH_NAME) + "/");
  return path::join(mount.name, key.substr(prefix.size()));
}

}  // namespace wexa::vfs
