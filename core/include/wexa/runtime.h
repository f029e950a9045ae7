// The process-wide async runtime.
//
// RUNTIME is one asio::io_context run by worker threads named "wexa-io". It
// is built on first use, by whichever thread gets there first, and is never
// stopped or destroyed: tasks still running when the process exits are simply
// abandoned.
#pragma once

#include <asio.hpp>

#include <cstddef>
#include <exception>
#include <memory>
#include <optional>
#include <type_traits>
#include <variant>

#include "wexa/async.h"
#include "wexa/error.h"
#include "wexa/result.h"

namespace wexa::runtime {

// RUNTIME itself; builds it on first use. Thread-safe.
asio::io_context& context();
inline asio::any_io_executor executor() { return context().get_executor(); }

// A fresh strand on RUNTIME: the executor every task is started on. A task's
// coroutine and the branches of its `a || b` then run one at a time; asio's
// cancellation slots are not thread-safe, and a branch completing on one worker
// while the other's cancellation fires on another frees a handler in use.
inline asio::any_io_executor task_executor() { return asio::make_strand(context()); }

// The number of worker threads running RUNTIME; builds it on first use.
std::size_t worker_count();

// The handle of a task started by spawn(). Dropping it leaves the task running.
template <class T>
class JoinHandle {
  using Value = std::conditional_t<std::is_void_v<T>, std::monostate, T>;
  using Outcome = std::variant<Value, std::exception_ptr>;

 public:
  // The task's value, or rethrows what the task threw: a wexa::Error is the
  // task's own failure; any other exception is an abnormal end.
  awaitable<T> join() {
    OneshotReceiver<Outcome> rx = std::move(rx_);
    std::optional<Outcome> out = co_await rx.recv();
    if (!out) throw Error("task vanished without a result");
    if (out->index() == 1) std::rethrow_exception(std::get<1>(*out));
    if constexpr (!std::is_void_v<T>) co_return std::get<0>(std::move(*out));
  }

 private:
  template <class U>
  friend JoinHandle<U> spawn(awaitable<U> task);
  explicit JoinHandle(OneshotReceiver<Outcome> rx) : rx_(std::move(rx)) {}
  OneshotReceiver<Outcome> rx_;
};

// Starts `task` on RUNTIME at once and returns its handle without waiting.
template <class T>
JoinHandle<T> spawn(awaitable<T> task) {
  using Handle = JoinHandle<T>;
  using Outcome = typename Handle::Outcome;
  OneshotPair<Outcome> ch = oneshot<Outcome>();
  auto tx = std::make_shared<OneshotSender<Outcome>>(std::move(ch.tx));
  if constexpr (std::is_void_v<T>) {
    asio::co_spawn(task_executor(), std::move(task), [tx](std::exception_ptr e) {
      if (e) tx->send(Outcome(std::in_place_index<1>, e));
      else tx->send(Outcome(std::in_place_index<0>));
    });
  } else {
    asio::co_spawn(task_executor(), std::move(task), [tx](std::exception_ptr e, T value) {
      if (e) tx->send(Outcome(std::in_place_index<1>, e));
      else tx->send(Outcome(std::in_place_index<0>, std::move(value)));
    });
  }
  return Handle(std::move(ch.rx));
}

namespace detail {
template <class T>
awaitable<void> run_reporting(awaitable<T> task, OneshotSender<Result<
    std::conditional_t<std::is_void_v<T>, std::monostate, T>>> tx) {
  // Only a wexa::Error is a result. Anything else escapes, the frame dies with
  // `tx` unsent, and the waiting thread learns that the task was cancelled.
  try {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(task);
      tx.send(std::monostate{});
    } else {
      T value = co_await std::move(task);
      tx.send(std::move(value));
    }
  } catch (Error& e) {
    tx.send(std::move(e));
  }
}
}  // namespace detail

// Runs `task` on RUNTIME and blocks the calling thread, which must not be a
// runtime worker, until it reports. Returns the task's value or rethrows its
// wexa::Error unchanged; a task that ends without reporting gives "the I/O
// task was cancelled".
template <class T>
T io(awaitable<T> task) {
  using Value = std::conditional_t<std::is_void_v<T>, std::monostate, T>;
  OneshotPair<Result<Value>> ch = oneshot<Result<Value>>();
  asio::co_spawn(task_executor(), detail::run_reporting<T>(std::move(task), std::move(ch.tx)),
                 asio::detached);
  std::optional<Result<Value>> out = ch.rx.recv_blocking();
  if (!out) throw Error("the I/O task was cancelled");
  if constexpr (std::is_void_v<T>) {
    std::move(*out).take();
  } else {
    return std::move(*out).take();
  }
}

}  // namespace wexa::runtime
