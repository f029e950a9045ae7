// Removal of lists of backend keys, for the delete job and the move step of
// the copy and move job. Both routines run inside the job's task.
#include <algorithm>
#include <utility>

#include "wexa/vfs/vfs.h"

namespace wexa::vfs {

namespace {

bool is_marker(const std::string& key) { return !key.empty() && key.back() == '/'; }

std::size_t depth(const std::string& key) {
  return static_cast<std::size_t>(std::count(key.begin(), key.end(), '/'));
}

// Keys per part: the service's batch limit, capped so that no one request
// holds many keys and several parts can share the concurrency.
std::size_t part_size(const std::optional<std::size_t>& limit) {
  std::size_t n = limit.value_or(1);
  return n == 0 ? 1 : std::min(n, Vfs::MAX_REMOVE_PART);
}

awaitable<void> remove_part(StorageClient client, std::vector<std::string> keys,
                            std::shared_ptr<Progress> progress, bool count_done) {
  if (progress->cancelled()) fail_with(VfsError::cancelled());
  std::uint64_t count = keys.size();
  awaitable<void> removal = client.remove_batch(std::move(keys));
  co_await std::move(removal);
  if (count_done) progress->done.fetch_add(count, std::memory_order_acq_rel);
}

}  // namespace

awaitable<void> Vfs::remove_batch(StorageClient client, std::vector<std::string> keys,
                                  std::shared_ptr<Progress> progress, bool count_done) const {
  const std::size_t n = part_size(client.capabilities().delete_max_size);
  const std::size_t parts = (keys.size() + n - 1) / n;
  auto all = std::make_shared<const std::vector<std::string>>(std::move(keys));
  // A part's keys are copied out only when it starts.
  BoundedStep step = [client, all, progress, count_done, n](std::size_t i) {
    auto begin = all->begin() + static_cast<std::ptrdiff_t>(i * n);
    auto end = all->begin() + static_cast<std::ptrdiff_t>(std::min(all->size(), (i + 1) * n));
    return remove_part(client, std::vector<std::string>(begin, end), progress, count_done);
  };
  awaitable<std::optional<Error>> run = run_bounded(parts, concurrency, std::move(step));
  std::optional<Error> failure = co_await std::move(run);
  // Cancellation wins over any failure: the agent asked to stop, and what
  // failed on the way is partial work like the rest.
  if (progress->cancelled()) fail_with(VfsError::cancelled());
  if (failure) throw std::move(*failure);
}

awaitable<void> Vfs::remove_keys(StorageClient client, std::vector<std::string> keys,
                                 std::shared_ptr<Progress> progress, bool count_done) const {
  std::vector<std::string> files;
  std::vector<std::string> markers;
  for (std::string& key : keys) (is_marker(key) ? markers : files).push_back(std::move(key));
  // Made even without files: it then only checks the cancel flag.
  awaitable<void> file_batch = remove_batch(client, std::move(files), progress, count_done);
  co_await std::move(file_batch);

  // A folder's marker goes only after everything below it.
  std::stable_sort(markers.begin(), markers.end(),
                   [](const std::string& a, const std::string& b) { return depth(a) > depth(b); });
  for (std::size_t start = 0; start < markers.size();) {
    std::size_t end = start + 1;
    while (end < markers.size() && depth(markers[end]) == depth(markers[start])) ++end;
    std::vector<std::string> run(std::make_move_iterator(markers.begin() + static_cast<std::ptrdiff_t>(start)),
                                 std::make_move_iterator(markers.begin() + static_cast<std::ptrdiff_t>(end)));
    awaitable<void> batch = remove_batch(client, std::move(run), progress, count_done);
    co_await std::move(batch);
    start = end;
  }
}

}  // namespace wexa::vfs
