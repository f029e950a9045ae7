#include "wexa/storage.h"

#include <asio/experimental/awaitable_operators.hpp>

#include <exception>
#include <memory>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include "wexa/listing.h"
#include "wexa/runtime.h"
#include "wexa/vfs/errors.h"

namespace wexa::storage {

using Kind = s3::StorageError::Kind;

namespace {

using namespace asio::experimental::awaitable_operators;

bool in_cache_folder(std::string_view path) { return path.starts_with(CACHE_FOLDER); }

// One shard's listing for the sharded engine.
class BackendLister final : public Lister {
 public:
  explicit BackendLister(s3::Lister inner) : inner_(std::move(inner)) {}

  awaitable<std::optional<std::vector<Entry>>> next() override {
    for (;;) {
      std::optional<std::vector<BackendEntry>> page = co_await inner_.next();
      if (!page) co_return std::nullopt;
      std::vector<Entry> out;
      out.reserve(page->size());
      for (const BackendEntry& b : *page) {
        if (!in_cache_folder(b.path)) out.push_back(Entry::from_backend(b));
      }
      // A page of nothing but cache keys is no end: pull the next one.
      if (!out.empty()) co_return out;
    }
  }

 private:
  s3::Lister inner_;
};

awaitable<std::unique_ptr<Lister>> open_backend_lister(s3::StorageClient client, std::string key,
                                                       bool recursive,
                                                       std::optional<std::string> start_after) {
  s3::ListOptions options;
  options.recursive = recursive;
  options.start_after = std::move(start_after);
  // The client sends nothing before the first page; its failures arrive there.
  std::unique_ptr<Lister> lister =
      std::make_unique<BackendLister>(client.list(std::move(key), std::move(options)));
  co_return lister;
}

// Passes the engine's items on until its stream ends or the consumer goes
// away. Dropping `from` on return stops the engine and its page pulls.
awaitable<void> forward(BatchStream from, BatchSender tx) {
  std::optional<Error> failure;
  try {
    for (;;) {
      // Watch the consumer while the engine works: one that leaves stops the
      // pulls now rather than at the next batch.
      awaitable<std::optional<BatchItem>> next = from.recv();
      awaitable<void> gone = tx.closed();
      awaitable<std::variant<std::optional<BatchItem>, std::monostate>> either =
          std::move(next) || std::move(gone);
      std::variant<std::optional<BatchItem>, std::monostate> got = co_await std::move(either);
      if (got.index() == 1) co_return;
      std::optional<BatchItem>& item = std::get<0>(got);
      if (!item) co_return;
      bool sent = co_await tx.send(std::move(*item));
      if (!sent) co_return;
    }
  } catch (const std::exception& e) {
    // Whatever ended it, the stream must end with an error: a stream that
    // just stops reads as complete.
    failure = as_error(e);
  }
  BatchItem last = std::move(*failure);
  bool sent = co_await tx.send(std::move(last));
  (void)sent;  // a consumer that has gone needs no error
}

awaitable<void> run_listing(s3::StorageClient client, std::string key, bool recursive,
                            BatchSender tx) {
  if (client.capabilities().list_start_after) {
    ListerFactory factory = open_lister(client, key, recursive);
    BatchStream sharded = listing::sharded_batches(std::move(key), std::move(factory));
    awaitable<void> forwarding = forward(std::move(sharded), std::move(tx));
    co_await std::move(forwarding);
  } else {
    awaitable<void> listing = list_serial(std::move(client), std::move(key), recursive, std::move(tx));
    co_await std::move(listing);
  }
}

BatchStream start_listing(s3::StorageClient client, std::string key, bool recursive) {
  ChannelPair<BatchItem> ch = bounded_channel<BatchItem>(BATCH_BUFFER);
  asio::co_spawn(runtime::task_executor(),
                 run_listing(std::move(client), std::move(key), recursive, std::move(ch.tx)),
                 asio::detached);
  return std::move(ch.rx);
}

}  // namespace

BatchStream list_dir(s3::StorageClient client, std::string key) {
  return start_listing(std::move(client), std::move(key), /*recursive=*/false);
}

BatchStream list_tree(s3::StorageClient client, std::string prefix) {
  return start_listing(std::move(client), std::move(prefix), /*recursive=*/true);
}

awaitable<void> list_serial(s3::StorageClient client, std::string key, bool recursive,
                            BatchSender tx) {
  s3::ListOptions options;
  options.recursive = recursive;
  s3::Lister lister = client.list(key, std::move(options));
  Batch batch;
  batch.reserve(SERIAL_BATCH);
  std::optional<Error> failure;
  for (;;) {
    std::optional<std::vector<BackendEntry>> page;
    try {
      std::optional<std::vector<BackendEntry>> got = co_await lister.next();
      page = std::move(got);
    } catch (const std::exception& e) {
      failure = as_error(e);
    }
    if (failure || !page) break;
    for (const BackendEntry& b : *page) {
      if (b.path == key || b.path == "/" || in_cache_folder(b.path)) continue;
      batch.push_back(Entry::from_backend(b));
      if (batch.size() < SERIAL_BATCH) continue;
      BatchItem full = std::move(batch);
      batch = Batch();
      batch.reserve(SERIAL_BATCH);
      bool sent = co_await tx.send(std::move(full));
      if (!sent) co_return;
    }
  }
  // After a failure, the entries gathered for the interrupted batch are
  // dropped: a consumer that stops at the error never sees part of the
  // failed page.
  std::optional<BatchItem> last;
  if (failure) {
    last.emplace(std::move(*failure));
  } else if (!batch.empty()) {
    last.emplace(std::move(batch));
  }
  if (last) {
    bool sent = co_await tx.send(std::move(*last));
    (void)sent;  // the listing ends here either way
  }
}

ListerFactory open_lister(s3::StorageClient client, std::string key, bool recursive) {
  return [client = std::move(client), key = std::move(key),
          recursive](std::optional<std::string> start_after) {
    return open_backend_lister(client, key, recursive, std::move(start_after));
  };
}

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
