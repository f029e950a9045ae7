#include "wexa/vfs/job.h"

#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/channel.hpp>

#include <algorithm>
#include <exception>
#include <system_error>
#include <tuple>
#include <typeinfo>

#include "wexa/vfs/errors.h"

namespace wexa::vfs {

void Progress::add_trash_receipt(std::string path) {
  std::lock_guard lock(receipts_mu_);
  receipts_.push_back(std::move(path));
}

std::vector<std::string> Progress::trash_receipts() const {
  std::lock_guard lock(receipts_mu_);
  return receipts_;
}

namespace {

std::string describe(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& x) {
    return x.what();
  } catch (...) {
    return "unknown exception";
  }
}

}  // namespace

awaitable<void> Job::wait(Job job) {
  std::optional<Error> own;
  std::exception_ptr abnormal;
  try {
    awaitable<void> joined = job.handle.join();
    co_await std::move(joined);
  } catch (const Error& e) {
    own = e;
  } catch (...) {
    abnormal = std::current_exception();
  }
  if (abnormal) throw Error("job task ended abnormally: " + describe(abnormal));
  if (job.progress->cancelled()) fail_with(VfsError::cancelled());
  if (own) throw std::move(*own);
}

// ---------------------------------------------------------------------------
// run_bounded

namespace {

// How a step ended: null for success. Sent on the strand, so the channel
// needs no locking of its own.
using Ended = asio::experimental::channel<void(std::error_code, std::exception_ptr)>;

awaitable<void> run_step(std::shared_ptr<const BoundedStep> step, std::size_t index) {
  // Called here rather than by the driver, so that a step that throws on
  // being made fails like one that throws while it runs.
  awaitable<void> body = (*step)(index);
  co_await std::move(body);
}

awaitable<std::optional<Error>> drive(std::size_t count, std::size_t limit, BoundedStep step_fn) {
  asio::any_io_executor strand = co_await asio::this_coro::executor;
  auto step = std::make_shared<const BoundedStep>(std::move(step_fn));
  // At most `limit` steps are in flight and each reports once before the
  // next starts, so try_send always finds room.
  auto ended = std::make_shared<Ended>(strand, limit);
  std::optional<Error> first;
  std::exception_ptr abnormal;
  std::size_t next = 0;
  std::size_t in_flight = 0;
  while (next < count || in_flight > 0) {
    while (in_flight < limit && next < count) {
      asio::co_spawn(strand, run_step(step, next),
                     asio::bind_executor(strand, [ended](std::exception_ptr e) {
                       ended->try_send(std::error_code(), std::move(e));
                     }));
      ++next;
      ++in_flight;
    }
    std::tuple<std::error_code, std::exception_ptr> got =
        co_await ended->async_receive(asio::experimental::as_tuple(asio::use_awaitable));
    // Only cancelling this wait gives an error; the steps run on and report
    // into the channel, which they keep alive.
    if (std::get<0>(got)) throw std::system_error(std::get<0>(got));
    --in_flight;
    std::exception_ptr failure = std::move(std::get<1>(got));
    if (!failure) continue;
    try {
      std::rethrow_exception(failure);
    } catch (const Error& e) {
      if (!first) first = e;
    } catch (...) {
      if (!abnormal) abnormal = std::current_exception();
    }
  }
  if (abnormal) std::rethrow_exception(abnormal);
  co_return first;
}

}  // namespace

awaitable<std::optional<Error>> run_bounded(std::size_t count, std::size_t limit, BoundedStep step) {
  asio::any_io_executor ex = co_await asio::this_coro::executor;
  asio::any_io_executor strand = asio::make_strand(ex);
  awaitable<std::optional<Error>> driven =
      asio::co_spawn(strand, drive(count, std::max<std::size_t>(limit, 1), std::move(step)),
                     asio::use_awaitable);
  std::optional<Error> first = co_await std::move(driven);
  co_return first;
}

}  // namespace wexa::vfs
