#include "wexa/storage.h"

namespace wexa::storage {

using Kind = s3::StorageError::Kind;

awaitable<bool> occupied(s3::StorageClient client, std::string key, bool is_dir) {
  if (is_dir) {
    s3::ListOptions options;
    options.limit = 1;
    s3::Lister lister = client.list(std::move(key), std::move(options));
    std::optional<std::vector<BackendEntry>> first = co_await lister.next();
    co_return first.has_value();
  }
  try {
    s3::ObjectMetadata meta = co_await client.stat(std::move(key));
    (void)meta;
    co_return true;
  } catch (const Error& e) {
    if (!s3::has_kind(e, Kind::NotFound)) throw;  // only absence is an answer
  }
  co_return false;
}

}  // namespace wexa::storage
