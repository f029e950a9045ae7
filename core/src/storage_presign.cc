#include "wexa/storage_presign.h"

#include "wexa/vfs/errors.h"

namespace wexa::storage {

awaitable<std::string> presign_for(s3::StorageClient client, std::string key,
                                   std::chrono::seconds ttl) {
  // Checked here, not left to the service: an over-long link is issued
  // without complaint and only fails later, in someone else's hands.
  if (ttl <= std::chrono::seconds::zero() || ttl > MAX_PRESIGN_TTL) {
    fail_with(vfs::VfsError::invalid_argument());
  }
  co_return client.presign_read(key, ttl);
}

}  // namespace wexa::storage
