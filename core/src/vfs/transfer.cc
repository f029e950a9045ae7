/*
 * Moves one object between storage clients, using a server-side copy when both keys share a
 * namespace and the source client can copy. Otherwise it stats the source and streams the bytes,
 * passing along the length and etag. copy_marker runs the same transfer for a marker object and,
 * when the source marker is not found, creates the target as a directory instead.
 */
#include "wexa/pipe.h"
#include "wexa/vfs/jobs.h"

namespace wexa::vfs::jobs {

awaitable<void> transfer(s3::StorageClient source, std::string source_key, s3::StorageClient target,
                         std::string target_key, bool same_namespace, std::optional<std::uint64_t> size) {
  if (same_namespace && source.capabilities().copy) {
    co_await source.copy(std::move(source_key), std::move(target_key), size);
    co_return;
  }
  s3::ObjectMetadata meta = co_await source.stat(source_key);
  co_await pipe::stream_copy(std::move(source), std::move(source_key), meta.content_length,
                             std::move(meta.etag), std::move(target), std::move(target_key));
}

awaitable<void> copy_marker(s3::StorageClient source, std::string source_key, s3::StorageClient target,
                            std::string target_key, bool same_namespace) {
  bool missing = false;
  try {
    // target and target_key are passed as copies so they stay usable for create_dir below.
    co_await transfer(std::move(source), std::move(source_key), target, target_key, same_namespace);
  } catch (const Error& e) {
    if (!s3::has_kind(e, s3::StorageError::Kind::NotFound)) throw;
    missing = true;
  }
  if (missing) co_await target.create_dir(std::move(target_key));
}

}  // namespace wexa::vfs::jobs
