/*
 * Tests the async primitives on the shared runtime: Semaphore ordering, permit return and
 * cancellation, then oneshot delivery across threads and its closing from either end. Bounded
 * channel tests cover buffering, back-pressure and closure seen by the sender. Each coroutine is
 * either run to completion from the test thread through run or spawned and joined later, with
 * short sleeps to order events between threads.
 */
#include "wexa/async.h"

#include <gtest/gtest.h>

#include <asio/experimental/awaitable_operators.hpp>
#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "wexa/runtime.h"

namespace wexa {
namespace {

using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;

// Runs `task` on RUNTIME and waits for it from the test thread.
template <class T>
T run(awaitable<T> task) {
  // runtime::io blocks the test thread until the task finishes and returns its value.
  return runtime::io(std::move(task));
}

awaitable<void> take_and_log(Semaphore sem, int id, std::shared_ptr<std::vector<int>> log,
                             std::shared_ptr<std::mutex> mu) {
  // The permit lives until the coroutine ends, so the next waiter gets it only after this id is
  // logged.
  Semaphore::Permit p = co_await sem.acquire();
  std::lock_guard lock(*mu);
  log->push_back(id);
}

TEST(SemaphoreTest, WaitersAreServedInArrivalOrder) {
  Semaphore sem(1);
  auto log = std::make_shared<std::vector<int>>();
  auto mu = std::make_shared<std::mutex>();
  // Holding the only permit forces every spawned task to queue.
  std::optional<Semaphore::Permit> held = sem.try_acquire();
  ASSERT_TRUE(held);
  std::vector<runtime::JoinHandle<void>> tasks;
  for (int i = 0; i < 5; ++i) {
    tasks.push_back(runtime::spawn(take_and_log(sem, i, log, mu)));
    // Each waiter is in line before the next one starts.
    while (sem.waiting() < static_cast<std::size_t>(i) + 1) std::this_thread::sleep_for(1ms);
  }
  // Releasing the permit starts the chain: each task logs and passes the permit on as its frame
  // ends.
  held.reset();
  for (auto& t : tasks) run(t.join());
  EXPECT_EQ(*log, (std::vector<int>{0, 1, 2, 3, 4}));
  // Once all five tasks are done, the single permit is back.
  EXPECT_EQ(sem.available(), 1u);
}

TEST(SemaphoreTest, PermitsReturnWhenDroppedAndTryAcquireRespectsTheLine) {
  Semaphore sem(2);
  {
    std::optional<Semaphore::Permit> a = sem.try_acquire();
    std::optional<Semaphore::Permit> b = sem.try_acquire();
    EXPECT_TRUE(a && b);
    // With both permits out, try_acquire returns none instead of waiting.
    EXPECT_FALSE(sem.try_acquire());
    EXPECT_EQ(sem.available(), 0u);
  }
  // Leaving the scope destroys a and b, which hands both permits back.
  EXPECT_EQ(sem.available(), 2u);
  // A moved permit is returned once, by its last owner.
  {
    Semaphore::Permit p = *sem.try_acquire();
    Semaphore::Permit q = std::move(p);
    // Two Permit objects exist but only one permit is out, so the moved-from p holds nothing to
    // return.
    EXPECT_EQ(sem.available(), 1u);
  }
  EXPECT_EQ(sem.available(), 2u);
}

awaitable<bool> acquire_or_time_out(Semaphore sem, std::chrono::milliseconds limit) {
  awaitable<Semaphore::Permit> take = sem.acquire();
  awaitable<void> timer = sleep_for(limit);
  // The || operator resumes with whichever finishes first and cancels the other; index 0 means the
  // permit came first.
  awaitable<std::variant<Semaphore::Permit, std::monostate>> either = std::move(take) || std::move(timer);
  std::variant<Semaphore::Permit, std::monostate> r = co_await std::move(either);
  co_return r.index() == 0;
}

TEST(SemaphoreTest, ACancelledWaitGivesUpItsPlace) {
  Semaphore sem(1);
  std::optional<Semaphore::Permit> held = sem.try_acquire();
  // The timer wins after 20 ms and cancels the pending acquire.
  EXPECT_FALSE(run(acquire_or_time_out(sem, 20ms)));
  held.reset();
  // The abandoned waiter did not swallow the permit.
  EXPECT_EQ(sem.available(), 1u);
  EXPECT_TRUE(run(acquire_or_time_out(sem, 1000ms)));
}

TEST(OneshotTest, DeliversAValueAcrossThreads) {
  OneshotPair<std::string> ch = oneshot<std::string>();
  // The sender moves into the thread, so the two ends of the channel live on different threads.
  std::thread t([tx = std::move(ch.tx)]() mutable {
    std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(tx.send("hello"));
  });
  auto recv = [](OneshotReceiver<std::string> rx) -> awaitable<std::optional<std::string>> {
    std::optional<std::string> v = co_await rx.recv();
    co_return v;
  };
  EXPECT_EQ(run(recv(std::move(ch.rx))), "hello");
  t.join();
}

TEST(OneshotTest, ADroppedSenderClosesTheChannel) {
  OneshotPair<int> ch = oneshot<int>();
  // The thread holds tx and drops it on exit without sending, which ends recv_blocking with none.
  std::thread t([tx = std::move(ch.tx)]() mutable { std::this_thread::sleep_for(10ms); });
  EXPECT_EQ(ch.rx.recv_blocking(), std::nullopt);
  t.join();
}

TEST(OneshotTest, SendingToAGoneReceiverReportsIt) {
  OneshotPair<int> ch = oneshot<int>();
  { OneshotReceiver<int> gone = std::move(ch.rx); }
  // send returns false once the receiver has been destroyed.
  EXPECT_FALSE(ch.tx.send(1));
}

TEST(OneshotTest, WaitingKeepsAPrivatelyRunContextAlive) {
  // A plain thread that drives its own io_context must not see run() return
  // while its coroutine waits for a reply from another thread.
  OneshotPair<int> ch = oneshot<int>();
  asio::io_context ctx;
  std::optional<int> got;
  // Spawned on a private context that the test runs itself; got is written only if recv resumes
  // with the reply.
  asio::co_spawn(ctx, [](OneshotReceiver<int> rx, std::optional<int>* out) -> awaitable<void> {
    *out = co_await rx.recv();
  }(std::move(ch.rx), &got), asio::detached);
  std::thread t([tx = std::move(ch.tx)]() mutable {
    std::this_thread::sleep_for(30ms);
    tx.send(7);
  });
  // Returns only after the coroutine finishes, which needs the value the other thread sends after
  // 30 ms.
  ctx.run();
  t.join();
  EXPECT_EQ(got, 7);
}

awaitable<std::vector<int>> drain(ChannelReceiver<int> rx) {
  std::vector<int> out;
  for (;;) {
    std::optional<int> v = co_await rx.recv();
    // No value ends the loop, which the tests expect only after every buffered item was read.
    if (!v) break;
    out.push_back(*v);
  }
  co_return out;
}

awaitable<void> produce(ChannelSender<int> tx, int n) {
  for (int i = 0; i < n; ++i) {
    bool sent = co_await tx.send(i);
    // A false send means the receiver is gone, so producing stops.
    if (!sent) co_return;
  }
}

TEST(ChannelTest, BufferedItemsSurviveTheEndOfTheStream) {
  ChannelPair<int> ch = bounded_channel<int>(2);
  // Fill the buffer, then finish while the items are still unread.
  run(produce(std::move(ch.tx), 2));
  EXPECT_EQ(run(drain(std::move(ch.rx))), (std::vector<int>{0, 1}));
}

TEST(ChannelTest, AFullBufferHoldsTheSenderAndTheEndComesLast) {
  ChannelPair<int> ch = bounded_channel<int>(2);
  // A hundred items through a buffer of 2 make the producer wait for drain to free room again and
  // again.
  runtime::JoinHandle<void> producer = runtime::spawn(produce(std::move(ch.tx), 100));
  EXPECT_EQ(run(drain(std::move(ch.rx))).size(), 100u);
  run(producer.join());
}

awaitable<int> count_sent_until_refused(ChannelSender<int> tx, std::shared_ptr<std::atomic<int>> sent) {
  for (int i = 0;; ++i) {
    bool ok = co_await tx.send(i);
    // The returned count is the number of sends that succeeded before the refusal.
    if (!ok) co_return i;
    ++*sent;
  }
}

TEST(ChannelTest, AGoneReceiverRefusesTheWaitingSender) {
  ChannelPair<int> ch = bounded_channel<int>(2);
  auto sent = std::make_shared<std::atomic<int>>(0);
  runtime::JoinHandle<int> producer = runtime::spawn(count_sent_until_refused(std::move(ch.tx), sent));
  // Two items fit the buffer; the third send waits for room.
  while (sent->load() < 2) std::this_thread::sleep_for(1ms);
  // The pause leaves time for a third send to show up in the count if it were not held.
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(sent->load(), 2);
  // Closing the receiver wakes the sender waiting on its third item with a refusal, so the count
  // stays 2.
  ch.rx.close();
  EXPECT_EQ(run(producer.join()), 2);
}

// Finishes only once the receiver closes.
awaitable<void> wait_closed(ChannelSender<int> tx) { co_await tx.closed(); }

awaitable<bool> closed_within(ChannelSender<int> tx, std::chrono::milliseconds limit) {
  awaitable<void> closed = tx.closed();
  awaitable<void> timer = sleep_for(limit);
  awaitable<std::variant<std::monostate, std::monostate>> either = std::move(closed) || std::move(timer);
  std::variant<std::monostate, std::monostate> r = co_await std::move(either);
  co_return r.index() == 0;
}

TEST(ChannelTest, ClosedTellsTheSenderThatTheReceiverWentAway) {
  // While the receiver lives, the wait only ends when cancelled.
  ChannelPair<int> live = bounded_channel<int>(1);
  // The live receiver keeps closed() pending until the 20 ms timer cancels it.
  EXPECT_FALSE(run(closed_within(std::move(live.tx), 20ms)));

  ChannelPair<int> ch = bounded_channel<int>(1);
  runtime::JoinHandle<void> watcher = runtime::spawn(wait_closed(std::move(ch.tx)));
  std::this_thread::sleep_for(10ms);
  ch.rx.close();
  // The join returns only because closing the receiver ended the watcher's wait.
  run(watcher.join());

  // A receiver already gone is noticed at once.
  ChannelPair<int> gone = bounded_channel<int>(1);
  gone.rx.close();
  // The long limit only bounds a failure; success comes without waiting on the timer.
  EXPECT_TRUE(run(closed_within(std::move(gone.tx), 10000ms)));
}

}  // namespace
}  // namespace wexa
