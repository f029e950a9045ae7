/*
 * Tests the database handle that runs jobs on two named threads, one on a writer connection and
 * one on a reader connection, which share one SQLite file in WAL mode. Callers hand a job taking
 * `Conn&` to `db.write` or `db.read` and get an awaitable for its result, driven here by
 * `runtime::io` or `runtime::spawn`. The tests also push jobs straight onto a thread's `JobQueue`
 * through its `Sender`, so they can block a thread and fill its queue. The behaviour checked
 * covers thread names, error passing, panicking jobs, closed queues, the writer's queue bound,
 * shutdown, failed thread starts and process exit.
 */
#include "wexa/db.h"

#include <gtest/gtest.h>

#include <asio/experimental/awaitable_operators.hpp>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <stdexcept>
#include <thread>

#include "wexa/runtime.h"
#include "wexa/testing/support.h"

namespace wexa::db {
namespace {

using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;

// Each test connection opens the file read-write and creates it if missing. NOMUTEX turns off
// SQLite's own locking on the connection, so one `Conn` must not be used by two threads at once.
// The 5000 ms busy timeout makes a connection wait for the other connection's lock instead of
// failing at once with SQLITE_BUSY.
Conn open_conn(const std::filesystem::path& path) {
  sqlite3* raw = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &raw,
                           SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc != SQLITE_OK) throw std::runtime_error("cannot open test database");
  sqlite3_busy_timeout(raw, 5000);
  return Conn(raw);
}

class DbTest : public ::testing::Test {
 protected:
  // WAL mode and table `t` are set up on the first connection before `start`, so they exist before
  // any job runs. WAL lets the second connection read while the first one writes.
  Db make_db() {
    auto path = dir_.path() / "metadata.sqlite";
    Conn w = open_conn(path);
    w.exec("PRAGMA journal_mode = WAL; CREATE TABLE IF NOT EXISTS t (v INTEGER);");
    return start(std::move(w), open_conn(path));
  }
  testing::TempDir dir_;
};

bool has_thread(const std::string& name) {
  auto names = testing::thread_names();
  return std::find(names.begin(), names.end(), name) != names.end();
}

TEST_F(DbTest, ReadsAndWritesRunOnTheirNamedThreads) {
  Db db = make_db();
  EXPECT_TRUE(has_thread("wexa-db-writer"));
  EXPECT_TRUE(has_thread("wexa-db-reader"));
  // A pthread name holds at most 15 characters plus the terminator, hence the 16-byte buffer;
  // "wexa-db-writer" has 14 characters and fits.
  auto thread_name = [](Conn&) {
    char name[16] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    return std::string(name);
  };
  EXPECT_EQ(runtime::io(db.write(thread_name)), "wexa-db-writer");
  EXPECT_EQ(runtime::io(db.read(thread_name)), "wexa-db-reader");
  // The row is written on one connection and read back on the other, so the read must see the
  // committed insert and return 5.
  runtime::io(db.write([](Conn& c) { c.exec("INSERT INTO t VALUES (5)"); }));
  int v = runtime::io(db.read([](Conn& c) {
    sqlite3_stmt* s = c.cached("SELECT v FROM t");
    EXPECT_EQ(sqlite3_step(s), SQLITE_ROW);
    return sqlite3_column_int(s, 0);
  }));
  EXPECT_EQ(v, 5);
}

TEST_F(DbTest, AJobErrorReachesTheCallerUnchanged) {
  Db db = make_db();
  try {
    runtime::io(db.write([](Conn& c) -> int { c.exec("INSERT INTO nowhere VALUES (1)"); return 0; }));
    FAIL() << "no error";
  } catch (const Error& e) {
    // The job's own error is not rewrapped: the caller still finds the `SqliteError` with SQLite's
    // code and SQLite's message text.
    ASSERT_TRUE(e.has<SqliteError>());
    EXPECT_EQ(e.find<SqliteError>()->code, SQLITE_ERROR);
    EXPECT_EQ(e.text(), "no such table: nowhere");
  }
}

TEST_F(DbTest, APanickingJobPrintsOneLineAndTheNextJobRuns) {
  Db db = make_db();
  struct Case { bool writer; const char* stopped; };
  // Each thread is checked in turn. A job that throws something other than `Error` reaches its
  // caller as that thread's "stopped" text, yet the same thread still runs the next job.
  for (Case c : {Case{true, "database writer stopped"}, Case{false, "database reader stopped"}}) {
    testing::StderrCapture err;
    auto panic = [](Conn&) -> int { throw std::runtime_error("boom"); };
    try {
      if (c.writer) runtime::io(db.write(panic));
      else runtime::io(db.read(panic));
      FAIL() << "no error";
    } catch (const Error& e) {
      EXPECT_EQ(e.text(), c.stopped);
    }
    auto ok = [](Conn&) { return 1; };
    EXPECT_EQ(c.writer ? runtime::io(db.write(ok)) : runtime::io(db.read(ok)), 1);
    // Stderr is read only after the follow-up job has run, so exactly one line for the panic is
    // written and nothing for the recovery.
    EXPECT_EQ(err.text(), "metadata database job panicked: Any { .. }\n") << c.stopped;
  }
}

TEST_F(DbTest, ClosedQueuesGiveStopped) {
  Db db = make_db();
  // Once the handle's queues are taken, each kind of job fails with its own "stopped" text instead
  // of waiting.
  db.TEST_take_queues();
  auto ok = [](Conn&) { return 1; };
  try {
    runtime::io(db.write(ok));
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(e.text(), "database writer stopped");
  }
  try {
    runtime::io(db.read(ok));
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(e.text(), "database reader stopped");
  }
  // A queue whose receiver is gone refuses offers.
  auto q = std::make_shared<JobQueue>(1);
  JobQueue::Sender tx(q);
  q->close_receiver();
  try {
    // Even a job pushed on a standalone queue reports the writer's text when the queue's receiver
    // is closed.
    runtime::io(enqueue(tx, DbJob([](Conn&) {})));
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(e.text(), "database writer stopped");
  }
}

TEST_F(DbTest, TheSixtyFifthWriterJobWaitsForRoomAndIsNotLost) {
  Db db = make_db();
  std::promise<void> release;
  std::shared_future<void> gate = release.get_future().share();
  std::atomic<int> ran{0};
  std::atomic<bool> blocking{false};
  // The raw `Sender` gives `try_push`, which answers `Accepted` or `Full` at once rather than
  // waiting for room.
  JobQueue::Sender tx = db.writer();
  // The blocker occupies the writer thread; 64 more fill the queue.
  DbJob blocker([gate, &blocking](Conn&) {
    blocking = true;
    gate.wait();
  });
  ASSERT_EQ(tx->try_push(blocker), JobQueue::Push::Accepted);
  // Only once the worker has taken the blocker off the queue is its room free.
  ASSERT_TRUE(testing::eventually([&] { return blocking.load(); })) << "the writer never took the blocker";
  for (size_t i = 0; i < WRITER_QUEUE_BOUND; ++i) {
    DbJob job([&ran](Conn&) { ++ran; });
    ASSERT_EQ(tx->try_push(job), JobQueue::Push::Accepted) << i;
  }
  DbJob extra([](Conn&) {});
  EXPECT_EQ(tx->try_push(extra), JobQueue::Push::Full);

  runtime::JoinHandle<int> late = runtime::spawn(db.write([&ran](Conn&) { return ++ran; }));
  // During the 100 ms the blocker still holds the writer thread, so none of the queued jobs, and
  // not the late one, can have run.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(ran.load(), 0);  // still waiting for room, retrying
  release.set_value();
  // It ran after every job queued before it.
  EXPECT_EQ(runtime::io(late.join()), static_cast<int>(WRITER_QUEUE_BOUND) + 1);
}

TEST_F(DbTest, ReleasingTheLastHandleRunsEveryQueuedJob) {
  std::atomic<int> ran{0};
  std::promise<void> release;
  std::shared_future<void> gate = release.get_future().share();
  std::thread opener;
  {
    Db db = make_db();
    JobQueue::Sender tx = db.reader();
    DbJob blocker([gate](Conn&) { gate.wait(); });
    ASSERT_EQ(tx->try_push(blocker), JobQueue::Push::Accepted);
    for (int i = 0; i < 50; ++i) {
      DbJob job([&ran](Conn&) {
        std::this_thread::sleep_for(1ms);
        ++ran;
      });
      ASSERT_EQ(tx->try_push(job), JobQueue::Push::Accepted);
    }
    tx.reset();
    // The gate has to be opened from another thread, because the closing brace blocks this thread
    // until the reader is done, and the reader is stuck on the blocker.
    opener = std::thread([&release] {
      std::this_thread::sleep_for(30ms);
      release.set_value();
    });
  }  // waits for both threads
  opener.join();
  EXPECT_EQ(ran.load(), 50);
  // The 50 jobs ran before the block ended, and the reader thread is gone.
  EXPECT_FALSE(has_thread("wexa-db-reader"));
}

// Races a read whose job waits on `gate` against a 10 ms timer through asio's `||`, which finishes
// with whichever operand completes first. The result is true only if the read won.
awaitable<bool> read_or_give_up(Db db, std::shared_ptr<std::atomic<bool>> ran,
                                std::shared_future<void> gate) {
  auto job = [ran, gate](Conn&) {
    gate.wait();
    ran->store(true);
    return true;
  };
  // Built step by step: g++ 12 mishandles temporaries inside co_await operands.
  awaitable<bool> read = db.read(std::move(job));
  awaitable<void> timer = sleep_for(std::chrono::milliseconds(10));
  awaitable<std::variant<bool, std::monostate>> either = std::move(read) || std::move(timer);
  std::variant<bool, std::monostate> r = co_await std::move(either);
  co_return r.index() == 0;
}

TEST_F(DbTest, AReadWhoseCallerLeftStillRuns) {
  Db db = make_db();
  auto ran = std::make_shared<std::atomic<bool>>(false);
  std::promise<void> release;
  std::shared_future<void> gate = release.get_future().share();
  // The timer wins because the gate is still shut. The job stays queued on the reader and runs
  // once the gate opens.
  EXPECT_FALSE(runtime::io(read_or_give_up(db, ran, gate)));
  release.set_value();
  EXPECT_TRUE(testing::eventually([&] { return ran->load(); })) << "the abandoned read never ran";
}

TEST_F(DbTest, TheLastHandleReleasedOnTheWriterThreadDoesNotJoinItself) {
  std::promise<void> release;
  std::shared_future<void> gate = release.get_future().share();
  {
    Db db = make_db();
    JobQueue::Sender tx = db.writer();
    // `keep` holds a copy of the handle inside the job, so leaving the block does not release the
    // last handle. The threads stay up until the job resets it on the writer thread, which cannot
    // join itself.
    auto keep = std::make_shared<std::optional<Db>>(db);
    DbJob last([gate, keep](Conn&) {
      gate.wait();
      keep->reset();  // the last handle goes here, on "wexa-db-writer"
    });
    ASSERT_EQ(tx->try_push(last), JobQueue::Push::Accepted);
  }
  EXPECT_TRUE(has_thread("wexa-db-writer"));
  release.set_value();
  EXPECT_TRUE(testing::eventually([] { return !has_thread("wexa-db-writer") && !has_thread("wexa-db-reader"); }))
      << "the catalogue threads did not end";
}

TEST_F(DbTest, AReaderThreadThatCannotStartStopsTheWriterFirst) {
  // Making the reader thread fail to start must throw with that step first in the error chain, and
  // the writer started before it must already be stopped.
  TEST_fail_thread.store("wexa-db-reader");
  try {
    make_db();
    FAIL() << "no error";
  } catch (const Error& e) {
    EXPECT_EQ(e.chain().front(), "starting the database reader");
  }
  // Cleared so later handles start both threads normally.
  TEST_fail_thread.store(nullptr);
  EXPECT_FALSE(has_thread("wexa-db-writer"));
  TEST_fail_thread.store("wexa-db-writer");
  try {
    make_db();
    FAIL() << "no error";
  } catch (const Error& e) {
    EXPECT_EQ(e.chain().front(), "starting the database writer");
  }
  TEST_fail_thread.store(nullptr);
}

// Each mode runs the helper in its own process, so a hang, crash or stray stderr output at exit
// shows up in the exit code, signal or `r.err` without taking down this test binary.
TEST(DbExitTest, ExitingWithQueuedWorkNeitherHangsNorCrashes) {
  // Each mode keeps the handle in a different kind of process-wide static.
  for (const char* mode : {"static", "leaked", "exit-during-job"}) {
    testing::TempDir dir;
    testing::ProcessResult r = testing::run_process(
        {testing::helper_binary("db_exit_helper").string(), mode, (dir.path() / "m.sqlite").string()});
    EXPECT_EQ(r.exit_code, 0) << mode << " signal " << r.signal << " stderr: " << r.err;
    EXPECT_EQ(r.err, "") << mode;
  }
}

}  // namespace
}  // namespace wexa::db
