/*
 * A counting semaphore for coroutines: one shared State holds the free permit count and a queue of
 * waiters under one mutex, and a Permit hands its slot back on reset. A released slot goes
 * straight to the oldest waiter when there is one, and to the count only when nobody waits. A
 * cancelled waiter is unlinked and completed with operation_aborted unless it was granted first.
 * sleep_for is a plain timer wait on the calling coroutine's executor.
 */
#include "wexa/async.h"

namespace wexa {

Semaphore::Semaphore(std::size_t permits) : st_(std::make_shared<State>()) {
  st_->available = permits;
}

awaitable<Semaphore::Permit> Semaphore::acquire() const {
  // The fast path refuses whenever anyone is queued, so a newcomer never overtakes a waiter even
  // when the count is above zero.
  if (std::optional<Permit> free = try_acquire()) co_return std::move(*free);
  std::shared_ptr<State> st = st_;
  // Resumes only after release() has handed over a permit without touching the count, so nothing
  // is decremented here.
  co_await async_take(st, asio::use_awaitable);
  co_return Permit(std::move(st));
}

std::optional<Semaphore::Permit> Semaphore::try_acquire() const {
  std::lock_guard lock(st_->mu);
  if (!st_->waiters.empty() || st_->available == 0) return std::nullopt;
  --st_->available;
  return Permit(st_);
}

std::size_t Semaphore::available() const {
  std::lock_guard lock(st_->mu);
  return st_->available;
}

std::size_t Semaphore::waiting() const {
  std::lock_guard lock(st_->mu);
  return st_->waiters.size();
}

void Semaphore::Permit::reset() {
  auto st = std::move(st_);
  if (st) st->release();
}

void Semaphore::State::release() {
  std::unique_ptr<detail::Completion> next;
  {
    std::lock_guard lock(mu);
    if (waiters.empty()) {
      ++available;
      return;
    }
    std::shared_ptr<Waiter> w = std::move(waiters.front());
    waiters.pop_front();
    w->linked = false;
    next = std::move(w->completion);
  }
  // The permit passes straight to the next in line.
  next->post({});
}

void Semaphore::CancelWaiter::operator()(asio::cancellation_type) {
  std::shared_ptr<State> s = st.lock();
  std::shared_ptr<Waiter> w = waiter.lock();
  if (!s || !w) return;
  std::unique_ptr<detail::Completion> c;
  {
    std::lock_guard lock(s->mu);
    // linked is cleared under the lock by whichever of release and cancellation comes first, so a
    // waiter is either granted or aborted, never both.
    if (!w->linked) return;  // already granted
    w->linked = false;
    s->waiters.erase(it);
    c = std::move(w->completion);
  }
  c->post(asio::error::operation_aborted);
}

awaitable<void> sleep_for(std::chrono::nanoseconds d) {
  asio::any_io_executor ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex);
  timer.expires_after(d);
  co_await timer.async_wait(asio::use_awaitable);
}

}  // namespace wexa
