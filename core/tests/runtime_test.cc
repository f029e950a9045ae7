/*
 * Tests the shared I/O runtime. Concurrent first callers of context() must all get one io_context,
 * and its worker threads must be named "wexa-io". io() must block for a coroutine's result and
 * pass an Error through as it was thrown, while any other exception reaches io() as a cancelled
 * error. spawn() handles must keep a task running when dropped, and join() must rethrow the task's
 * own exception.
 */
#include "wexa/runtime.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>

#include "wexa/testing/support.h"

namespace wexa::runtime {
namespace {

using namespace std::chrono_literals;

TEST(RuntimeTest, ConcurrentFirstUsersShareOneRuntime) {
  asio::io_context* seen[8] = {};
  std::vector<std::thread> threads;
  // Eight threads race to make the first call, and each stores the address it got, so a second
  // runtime would show up as a different pointer.
  for (int i = 0; i < 8; ++i) threads.emplace_back([&seen, i] { seen[i] = &context(); });
  for (auto& t : threads) t.join();
  for (auto* p : seen) EXPECT_EQ(p, seen[0]);
}

TEST(RuntimeTest, WorkerThreadsAreNamed) {
  context();
  auto names = testing::thread_names();
  // Threads are counted by name, so the check is a lower bound: any other thread with that name
  // counts too.
  long workers = std::count(names.begin(), names.end(), "wexa-io");
  EXPECT_GE(workers, 2);
  // The name is what a task sees of its own thread.
  auto own_name = []() -> awaitable<std::string> {
    // Linux thread names hold at most 15 characters plus the terminator, hence 16 bytes.
    char name[16] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    co_return std::string(name);
  };
  EXPECT_EQ(io(own_name()), "wexa-io");
}

awaitable<int> answer() { co_return 42; }
awaitable<int> failing() {
  throw Error("bad things").context("doing the work");
  co_return 0;
}
awaitable<int> aborting() {
  // This exception is not an Error: io() reports it as a cancelled task, while join() rethrows the
  // std::logic_error itself.
  throw std::logic_error("not a result");
  co_return 0;
}

TEST(RuntimeTest, IoReturnsTheTaskResultOrItsErrorUnchanged) {
  EXPECT_EQ(io(answer()), 42);
  try {
    io(failing());
    FAIL() << "no error";
  } catch (const Error& e) {
    EXPECT_EQ(e.text(), "doing the work: bad things");
  }
}

TEST(RuntimeTest, ATaskThatDiesGivesCancelled) {
  try {
    io(aborting());
    FAIL() << "no error";
  } catch (const Error& e) {
    EXPECT_EQ(e.text(), "the I/O task was cancelled");
  }
}

awaitable<void> set_later(std::shared_ptr<std::atomic<bool>> flag) {
  co_await sleep_for(20ms);
  flag->store(true);
}

TEST(RuntimeTest, DroppingTheHandleLeavesTheTaskRunning) {
  auto flag = std::make_shared<std::atomic<bool>>(false);
  { JoinHandle<void> dropped = spawn(set_later(flag)); }
  EXPECT_TRUE(testing::eventually([&] { return flag->load(); })) << "the dropped task never finished";
}

TEST(RuntimeTest, JoinGivesTheValueOrRethrows) {
  JoinHandle<int> ok = spawn(answer());
  EXPECT_EQ(io(ok.join()), 42);
  auto join_abnormal = [](JoinHandle<int> h) -> awaitable<std::string> {
    try {
      co_await h.join();
    } catch (const std::logic_error& e) {
      co_return e.what();
    }
    co_return "";
  };
  EXPECT_EQ(io(join_abnormal(spawn(aborting()))), "not a result");
}

}  // namespace
}  // namespace wexa::runtime
