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

}  // namespace wexa::vfs::jobs
