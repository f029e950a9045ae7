// Async primitives on Asio's C++20 coroutines: a FIFO semaphore with RAII
// permits, a one-shot channel and a bounded channel. (The bounded channel is
// our own: Asio 1.22's concurrent_channel drops buffered items on close() and
// leaves a waiting sender hanging there.)
//
// All three may be used from any thread and any executor. A suspended
// operation resumes on its own coroutine's executor, and it keeps that
// executor's outstanding-work count raised while it waits, so a private
// io_context driven by a plain thread does not run dry under it. Each
// operation honours its cancellation slot: a cancelled wait completes with
// asio::error::operation_aborted and gives up its place in line.
//
// g++ 12 coroutine rules followed throughout: co_await stands alone in its
// statement (no compound expressions, no ?:, no brace-initialised temporaries
// in its operands), parameters are taken by value, and no coroutine lambda
// captures anything.
#pragma once

#include <asio.hpp>
#include <asio/experimental/as_tuple.hpp>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <tuple>
#include <utility>

namespace wexa {

using asio::awaitable;

namespace detail {

// One suspended operation with the signature void(std::error_code), erased so
// that it can wait in a list and be completed from any thread.
class Completion {
 public:
  virtual ~Completion() = default;
  // Posts the handler to its own executor. Called at most once, outside locks.
  virtual void post(std::error_code ec) = 0;
};

template <class Handler>
class CompletionImpl final : public Completion {
 public:
  explicit CompletionImpl(Handler handler)
      : handler_(std::move(handler)),
        work_(asio::prefer(asio::get_associated_executor(handler_),
                           asio::execution::outstanding_work.tracked)) {}

  void post(std::error_code ec) override {
    asio::post(work_, [h = std::move(handler_), ec]() mutable { std::move(h)(ec); });
  }

 private:
  Handler handler_;
  // Keeps a privately run io_context alive while the operation waits.
  decltype(asio::prefer(std::declval<asio::associated_executor_t<Handler>>(),
                        asio::execution::outstanding_work.tracked)) work_;
};

template <class Handler>
std::unique_ptr<Completion> make_completion(Handler handler) {
  return std::make_unique<CompletionImpl<Handler>>(std::move(handler));
}

}  // namespace detail

// ---------------------------------------------------------------------------
// Semaphore: FIFO, shared by copies of the handle. A permit returns when its
// Permit object is destroyed, even after every Semaphore handle is gone.
class Semaphore {
  struct State;

 public:
  class Permit {
   public:
    Permit() = default;
    Permit(Permit&& other) noexcept = default;
    Permit& operator=(Permit&& other) noexcept {
      if (this != &other) {
        reset();
        st_ = std::move(other.st_);
      }
      return *this;
    }
    Permit(const Permit&) = delete;
    Permit& operator=(const Permit&) = delete;
    ~Permit() { reset(); }
    explicit operator bool() const { return st_ != nullptr; }
    void reset();

   private:
    friend class Semaphore;
    explicit Permit(std::shared_ptr<State> st) : st_(std::move(st)) {}
    std::shared_ptr<State> st_;
  };

  explicit Semaphore(std::size_t permits);

  // Waits in line for one permit.
  awaitable<Permit> acquire() const;
  // A permit when one is free and nobody waits, else none.
  std::optional<Permit> try_acquire() const;
  std::size_t available() const;
  // Tasks waiting in line.
  std::size_t waiting() const;

 private:
  struct Waiter {
    std::unique_ptr<detail::Completion> completion;
    bool linked = false;  // GUARDED_BY(State::mu): still in `waiters`
  };
  struct State {
    std::mutex mu;
    std::size_t available;                     // GUARDED_BY(mu)
    std::list<std::shared_ptr<Waiter>> waiters;  // GUARDED_BY(mu); front is next
    void release();
  };
  struct CancelWaiter {
    std::weak_ptr<State> st;
    std::weak_ptr<Waiter> waiter;
    std::list<std::shared_ptr<Waiter>>::iterator it;
    void operator()(asio::cancellation_type);
  };

  template <class Token>
  static auto async_take(std::shared_ptr<State> st, Token&& token) {
    return asio::async_initiate<Token, void(std::error_code)>(
        [](auto handler, std::shared_ptr<State> st) {
          auto slot = asio::get_associated_cancellation_slot(handler);
          std::unique_lock lock(st->mu);
          if (st->waiters.empty() && st->available > 0) {
            --st->available;
            lock.unlock();
            detail::make_completion(std::move(handler))->post({});
            return;
          }
          auto waiter = std::make_shared<Waiter>();
          waiter->completion = detail::make_completion(std::move(handler));
          waiter->linked = true;
          st->waiters.push_back(waiter);
          // Installed under the lock: a cancel signal from another thread
          // waits for the lock and then finds the waiter in the list.
          if (slot.is_connected()) {
            slot.template emplace<CancelWaiter>(
                CancelWaiter{st, waiter, std::prev(st->waiters.end())});
          }
        },
        token, std::move(st));
  }

  std::shared_ptr<State> st_;
};

// ---------------------------------------------------------------------------
// One-shot channel: one value, or nothing when the sender goes away unsent.
template <class T>
class OneshotSender;
template <class T>
class OneshotReceiver;

namespace detail {
template <class T>
struct OneshotState {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<T> value;                    // GUARDED_BY(mu)
  bool closed = false;                       // GUARDED_BY(mu): sender gone, or value set
  bool receiver_gone = false;                // GUARDED_BY(mu)
  std::unique_ptr<Completion> waiter;        // GUARDED_BY(mu)

  // Wakes whoever waits. REQUIRES: `closed` was just set under mu, and the lock released.
  void wake(std::unique_ptr<Completion> w) {
    cv.notify_all();
    if (w) w->post({});
  }
};

template <class T>
struct OneshotCancel {
  std::weak_ptr<OneshotState<T>> st;
  void operator()(asio::cancellation_type) {
    auto s = st.lock();
    if (!s) return;
    std::unique_ptr<Completion> w;
    {
      std::lock_guard lock(s->mu);
      w = std::move(s->waiter);
    }
    if (w) w->post(asio::error::operation_aborted);
  }
};
}  // namespace detail

template <class T>
struct OneshotPair;

template <class T>
OneshotPair<T> oneshot();

template <class T>
class OneshotSender {
 public:
  OneshotSender(OneshotSender&&) noexcept = default;
  OneshotSender& operator=(OneshotSender&& other) noexcept {
    if (this != &other) {
      drop();
      st_ = std::move(other.st_);
    }
    return *this;
  }
  OneshotSender(const OneshotSender&) = delete;
  OneshotSender& operator=(const OneshotSender&) = delete;
  ~OneshotSender() { drop(); }

  // Delivers the value; false when the receiver is gone (the value is dropped).
  bool send(T value) {
    auto st = std::move(st_);
    if (!st) return false;
    std::unique_ptr<detail::Completion> w;
    bool delivered;
    {
      std::lock_guard lock(st->mu);
      delivered = !st->receiver_gone;
      if (delivered) st->value.emplace(std::move(value));
      st->closed = true;
      w = std::move(st->waiter);
    }
    st->wake(std::move(w));
    return delivered;
  }

 private:
  friend OneshotPair<T> oneshot<T>();
  explicit OneshotSender(std::shared_ptr<detail::OneshotState<T>> st) : st_(std::move(st)) {}
  void drop() {
    auto st = std::move(st_);
    if (!st) return;
    std::unique_ptr<detail::Completion> w;
    {
      std::lock_guard lock(st->mu);
      st->closed = true;
      w = std::move(st->waiter);
    }
    st->wake(std::move(w));
  }
  std::shared_ptr<detail::OneshotState<T>> st_;
};

template <class T>
class OneshotReceiver {
 public:
  OneshotReceiver(OneshotReceiver&&) noexcept = default;
  OneshotReceiver& operator=(OneshotReceiver&&) noexcept = default;
  OneshotReceiver(const OneshotReceiver&) = delete;
  OneshotReceiver& operator=(const OneshotReceiver&) = delete;
  ~OneshotReceiver() {
    if (!st_) return;
    std::lock_guard lock(st_->mu);
    st_->receiver_gone = true;
    st_->value.reset();
  }

  // The value, or none when the sender went away without one. Call once.
  awaitable<std::optional<T>> recv() {
    std::shared_ptr<detail::OneshotState<T>> st = st_;
    co_await async_ready(st, asio::use_awaitable);
    std::lock_guard lock(st->mu);
    std::optional<T> out = std::move(st->value);
    st->value.reset();
    co_return out;
  }

  // The same, blocking a thread that is not a runtime worker.
  std::optional<T> recv_blocking() {
    std::unique_lock lock(st_->mu);
    st_->cv.wait(lock, [&] { return st_->closed; });
    std::optional<T> out = std::move(st_->value);
    st_->value.reset();
    return out;
  }

 private:
  friend OneshotPair<T> oneshot<T>();
  explicit OneshotReceiver(std::shared_ptr<detail::OneshotState<T>> st) : st_(std::move(st)) {}

  template <class Token>
  static auto async_ready(std::shared_ptr<detail::OneshotState<T>> st, Token&& token) {
    return asio::async_initiate<Token, void(std::error_code)>(
        [](auto handler, std::shared_ptr<detail::OneshotState<T>> st) {
          auto slot = asio::get_associated_cancellation_slot(handler);
          std::unique_lock lock(st->mu);
          if (st->closed) {
            lock.unlock();
            detail::make_completion(std::move(handler))->post({});
            return;
          }
          st->waiter = detail::make_completion(std::move(handler));
          if (slot.is_connected()) {
            slot.template emplace<detail::OneshotCancel<T>>(detail::OneshotCancel<T>{st});
          }
        },
        token, std::move(st));
  }

  std::shared_ptr<detail::OneshotState<T>> st_;
};

template <class T>
struct OneshotPair {
  OneshotSender<T> tx;
  OneshotReceiver<T> rx;
};

template <class T>
OneshotPair<T> oneshot() {
  auto st = std::make_shared<detail::OneshotState<T>>();
  return OneshotPair<T>{OneshotSender<T>(st), OneshotReceiver<T>(st)};
}

// ---------------------------------------------------------------------------
// Bounded channel, one producer and one consumer. Up to `capacity` items wait
// in the buffer, and a sender waiting for room holds one more. The stream
// ends after every buffered item once the sender finishes (or is destroyed);
// when the receiver goes away, buffered items are dropped and the waiting and
// every later send() return false.
template <class T>
class ChannelSender;
template <class T>
class ChannelReceiver;

template <class T>
struct ChannelPair {
  ChannelSender<T> tx;
  ChannelReceiver<T> rx;
};

namespace detail {
// One side waiting on the channel. `seq` tells a stale cancellation apart
// from one meant for the current wait.
struct ChannelWait {
  std::unique_ptr<Completion> waiting;
  std::uint64_t seq = 0;
};

template <class T>
struct ChannelState {
  explicit ChannelState(std::size_t cap) : capacity(cap) {}
  const std::size_t capacity;
  std::mutex mu;
  std::deque<T> buffer;      // GUARDED_BY(mu)
  std::optional<T> pending;  // GUARDED_BY(mu): the waiting sender's item
  ChannelWait sender;        // GUARDED_BY(mu): a sender waiting for room
  ChannelWait receiver;      // GUARDED_BY(mu): a receiver waiting for an item
  ChannelWait watcher;       // GUARDED_BY(mu): a sender in closed()
  bool sender_done = false;    // GUARDED_BY(mu)
  bool receiver_gone = false;  // GUARDED_BY(mu)
};

template <class T>
struct ChannelCancel {
  std::weak_ptr<ChannelState<T>> st;
  ChannelWait ChannelState<T>::*side;
  std::uint64_t seq;
  void operator()(asio::cancellation_type) {
    auto s = st.lock();
    if (!s) return;
    std::unique_ptr<Completion> w;
    {
      std::lock_guard lock(s->mu);
      ChannelWait& wait = (*s).*side;
      if (wait.seq != seq || !wait.waiting) return;
      // A cancelled send takes its item back out of the channel.
      if (side == &ChannelState<T>::sender) s->pending.reset();
      w = std::move(wait.waiting);
    }
    w->post(asio::error::operation_aborted);
  }
};

// Called under st->mu: parks the handler on `side` until it is woken, or
// until its cancellation slot takes it back.
template <class T, class Handler>
void park(const std::shared_ptr<ChannelState<T>>& st, ChannelWait ChannelState<T>::*side,
          Handler handler) {
  auto slot = asio::get_associated_cancellation_slot(handler);
  ChannelWait& wait = (*st).*side;
  wait.waiting = make_completion(std::move(handler));
  std::uint64_t seq = ++wait.seq;
  if (slot.is_connected()) slot.template emplace<ChannelCancel<T>>(ChannelCancel<T>{st, side, seq});
}
}  // namespace detail

template <class T>
ChannelPair<T> bounded_channel(std::size_t capacity);

template <class T>
class ChannelSender {
 public:
  ChannelSender(ChannelSender&&) noexcept = default;
  ChannelSender& operator=(ChannelSender&& other) noexcept {
    if (this != &other) {
      finish();
      st_ = std::move(other.st_);
    }
    return *this;
  }
  ChannelSender(const ChannelSender&) = delete;
  ChannelSender& operator=(const ChannelSender&) = delete;
  ~ChannelSender() { finish(); }

  // Queues the item, waiting for room; false when the receiver is gone.
  awaitable<bool> send(T item) {
    std::shared_ptr<detail::ChannelState<T>> st = st_;
    if (!st) co_return false;
    std::tuple<std::error_code> r =
        co_await async_put(st, std::move(item), asio::experimental::as_tuple(asio::use_awaitable));
    co_return !std::get<0>(r);
  }

  // Completes once the receiver has gone away (at once if it already has, or
  // if this sender has finished), so that a producer busy waiting for
  // something else can stop early. Cancel it to stop watching.
  awaitable<void> closed() {
    std::shared_ptr<detail::ChannelState<T>> st = st_;
    if (!st) co_return;
    co_await async_closed(st, asio::use_awaitable);
  }

  // Ends the stream after the items already queued. Also done on destruction.
  void finish() {
    auto st = std::move(st_);
    if (!st) return;
    std::unique_ptr<detail::Completion> w;
    {
      std::lock_guard lock(st->mu);
      st->sender_done = true;
      w = std::move(st->receiver.waiting);
    }
    if (w) w->post({});
  }

 private:
  friend ChannelPair<T> bounded_channel<T>(std::size_t);
  explicit ChannelSender(std::shared_ptr<detail::ChannelState<T>> st) : st_(std::move(st)) {}

  template <class Token>
  static auto async_put(std::shared_ptr<detail::ChannelState<T>> st, T item, Token&& token) {
    return asio::async_initiate<Token, void(std::error_code)>(
        [](auto handler, std::shared_ptr<detail::ChannelState<T>> st, T item) {
          std::unique_lock lock(st->mu);
          if (st->receiver_gone) {
            lock.unlock();
            detail::make_completion(std::move(handler))->post(asio::error::broken_pipe);
            return;
          }
          if (st->buffer.size() < st->capacity) {
            st->buffer.push_back(std::move(item));
            std::unique_ptr<detail::Completion> r = std::move(st->receiver.waiting);
            lock.unlock();
            if (r) r->post({});
            detail::make_completion(std::move(handler))->post({});
            return;
          }
          st->pending.emplace(std::move(item));
          detail::park(st, &detail::ChannelState<T>::sender, std::move(handler));
        },
        token, std::move(st), std::move(item));
  }

  template <class Token>
  static auto async_closed(std::shared_ptr<detail::ChannelState<T>> st, Token&& token) {
    return asio::async_initiate<Token, void(std::error_code)>(
        [](auto handler, std::shared_ptr<detail::ChannelState<T>> st) {
          std::unique_lock lock(st->mu);
          if (st->receiver_gone) {
            lock.unlock();
            detail::make_completion(std::move(handler))->post({});
            return;
          }
          detail::park(st, &detail::ChannelState<T>::watcher, std::move(handler));
        },
        token, std::move(st));
  }

  std::shared_ptr<detail::ChannelState<T>> st_;
};

template <class T>
class ChannelReceiver {
 public:
  ChannelReceiver(ChannelReceiver&&) noexcept = default;
  ChannelReceiver& operator=(ChannelReceiver&& other) noexcept {
    if (this != &other) {
      close();
      st_ = std::move(other.st_);
    }
    return *this;
  }
  ChannelReceiver(const ChannelReceiver&) = delete;
  ChannelReceiver& operator=(const ChannelReceiver&) = delete;
  ~ChannelReceiver() { close(); }

  // The next item, or none at the end of the stream.
  awaitable<std::optional<T>> recv() {
    std::shared_ptr<detail::ChannelState<T>> st = st_;
    if (!st) co_return std::nullopt;
    for (;;) {
      std::optional<T> item;
      bool ended = false;
      std::unique_ptr<detail::Completion> sender;
      {
        std::lock_guard lock(st->mu);
        if (!st->buffer.empty()) {
          item.emplace(std::move(st->buffer.front()));
          st->buffer.pop_front();
          if (st->pending) {
            // The waiting sender's item takes the freed place.
            st->buffer.push_back(std::move(*st->pending));
            st->pending.reset();
            sender = std::move(st->sender.waiting);
          }
        } else if (st->sender_done) {
          ended = true;
        }
      }
      if (sender) sender->post({});
      if (item || ended) co_return item;
      co_await async_wait(st, asio::use_awaitable);
    }
  }

  // Stops the stream: buffered items are dropped and the sender is refused.
  void close() {
    auto st = std::move(st_);
    if (!st) return;
    std::unique_ptr<detail::Completion> w;
    std::unique_ptr<detail::Completion> watcher;
    std::deque<T> dropped;
    std::optional<T> dropped_pending;
    {
      std::lock_guard lock(st->mu);
      st->receiver_gone = true;
      dropped.swap(st->buffer);
      dropped_pending = std::move(st->pending);
      st->pending.reset();
      w = std::move(st->sender.waiting);
      watcher = std::move(st->watcher.waiting);
    }
    if (w) w->post(asio::error::broken_pipe);
    if (watcher) watcher->post({});
  }

 private:
  friend ChannelPair<T> bounded_channel<T>(std::size_t);
  explicit ChannelReceiver(std::shared_ptr<detail::ChannelState<T>> st) : st_(std::move(st)) {}

  // Completes when an item arrives or the sender finishes.
  template <class Token>
  static auto async_wait(std::shared_ptr<detail::ChannelState<T>> st, Token&& token) {
    return asio::async_initiate<Token, void(std::error_code)>(
        [](auto handler, std::shared_ptr<detail::ChannelState<T>> st) {
          std::unique_lock lock(st->mu);
          if (!st->buffer.empty() || st->sender_done) {
            lock.unlock();
            detail::make_completion(std::move(handler))->post({});
            return;
          }
          detail::park(st, &detail::ChannelState<T>::receiver, std::move(handler));
        },
        token, std::move(st));
  }

  std::shared_ptr<detail::ChannelState<T>> st_;
};

template <class T>
ChannelPair<T> bounded_channel(std::size_t capacity) {
  auto st = std::make_shared<detail::ChannelState<T>>(capacity);
  return ChannelPair<T>{ChannelSender<T>(st), ChannelReceiver<T>(st)};
}

// ---------------------------------------------------------------------------
// Suspends the calling coroutine for `d` on its own executor.
awaitable<void> sleep_for(std::chrono::nanoseconds d);

}  // namespace wexa
