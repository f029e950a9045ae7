// The metadata catalogue's handle, its two threads and their job queues.
//
// Only two threads touch the catalogue: "wexa-db-writer" runs every write and
// "wexa-db-reader" runs the other reads, each on its own SQLite connection.
// Everyone else sends them jobs (closures over the executing thread's
// connection) and awaits the reply over a one-shot channel.
//
// Thread safety: a Db is a cheap shared handle; copies may be used from any
// thread. Releasing the last copy closes both queues and waits for both
// threads, which first run every job still queued.
#pragma once

#include <sqlite3.h>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <utility>

#include "wexa/async.h"
#include "wexa/error.h"
#include "wexa/result.h"

namespace wexa::db {

// An SQLite failure: the (extended) result code and the database's message.
struct SqliteError {
  int code = SQLITE_ERROR;
  std::string text;
  std::string_view message() const { return text; }
};

// The error of the last call on `raw` that returned `rc`.
Error sqlite_error(sqlite3* raw, int rc);

// An open SQLite connection. Used by one thread at a time; never shared.
class Conn {
 public:
  explicit Conn(sqlite3* raw);
  Conn(Conn&& other) noexcept;
  Conn& operator=(Conn&& other) noexcept;
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;
  ~Conn();

  sqlite3* raw() const { return raw_; }

  // Runs one or more statements without results; throws the database error.
  void exec(const char* sql);

  // A prepared statement kept for the life of the connection, keyed by its
  // text; reset and unbound before it is handed out.
  sqlite3_stmt* cached(const char* sql);

 private:
  void close();
  sqlite3* raw_ = nullptr;
  struct Cache;
  std::unique_ptr<Cache> cache_;
};

// One unit of catalogue work: invoked at most once with the executing thread's
// connection. Move-only.
class DbJob {
 public:
  DbJob() = default;
  template <class F>
  explicit DbJob(F f) : impl_(std::make_unique<Impl<F>>(std::move(f))) {}
  DbJob(DbJob&&) noexcept = default;
  DbJob& operator=(DbJob&&) noexcept = default;
  explicit operator bool() const { return impl_ != nullptr; }
  void operator()(Conn& conn) { impl_->run(conn); }

 private:
  struct Base {
    virtual ~Base() = default;
    virtual void run(Conn& conn) = 0;
  };
  template <class F>
  struct Impl final : Base {
    explicit Impl(F f) : f(std::move(f)) {}
    void run(Conn& conn) override { f(conn); }
    F f;
  };
  std::unique_ptr<Base> impl_;
};

// A FIFO of jobs with many senders and one receiver (a database thread).
// Closed once every Sender is gone, or once the receiver is gone.
class JobQueue {
 public:
  enum class Push { Accepted, Full, Closed };

  // `bound` 0 means unbounded.
  explicit JobQueue(std::size_t bound) : bound_(bound) {}

  // Offers the job without waiting; takes it only when Accepted.
  Push try_push(DbJob& job);
  // The next job, waiting while the queue is open and empty; none once it is
  // closed and empty.
  std::optional<DbJob> pop();
  // The receiver is gone: later offers fail.
  void close_receiver();

  class Sender {
   public:
    Sender() = default;
    explicit Sender(std::shared_ptr<JobQueue> q);
    Sender(const Sender& other) : Sender(other.q_) {}
    Sender& operator=(const Sender& other);
    Sender(Sender&& other) noexcept : q_(std::move(other.q_)) {}
    Sender& operator=(Sender&& other) noexcept;
    ~Sender() { reset(); }
    void reset();
    explicit operator bool() const { return q_ != nullptr; }
    JobQueue* operator->() const { return q_.get(); }

   private:
    std::shared_ptr<JobQueue> q_;
  };

 private:
  const std::size_t bound_;
  std::mutex mu_;                // guards the fields below
  std::condition_variable ready_;  // notified when jobs_ grows or the queue closes
  std::deque<DbJob> jobs_;       // GUARDED_BY(mu_)
  std::size_t senders_ = 0;      // GUARDED_BY(mu_)
  bool receiver_gone_ = false;   // GUARDED_BY(mu_)
};

inline constexpr std::size_t WRITER_QUEUE_BOUND = 64;

// The shared state behind a Db. Each field has a mutex of its own, taken one
// at a time.
struct Inner {
  std::mutex writer_mu;
  std::optional<JobQueue::Sender> writer;  // GUARDED_BY(writer_mu)
  std::mutex reader_mu;
  std::optional<JobQueue::Sender> reader;  // GUARDED_BY(reader_mu)
  std::mutex writer_thread_mu;
  std::optional<std::thread> writer_thread;  // GUARDED_BY(writer_thread_mu)
  std::mutex reader_thread_mu;
  std::optional<std::thread> reader_thread;  // GUARDED_BY(reader_thread_mu)

  Inner() = default;
  Inner(const Inner&) = delete;
  Inner& operator=(const Inner&) = delete;
  // Closes the writer queue, then the reader queue, then waits for the writer
  // thread, then the reader thread. A catalogue thread that drops the last
  // handle itself cannot wait for itself: that thread is detached instead.
  ~Inner();
};

// The body of both database threads: runs jobs until the queue is closed and
// empty, then closes the connection.
void worker(Conn conn, std::shared_ptr<JobQueue> queue);

// Returns after about 20 ms, on any executor; the timer runs on RUNTIME.
awaitable<void> pause_briefly();

// Puts one job into the writer queue, pausing while it is full.
// Throws "database writer stopped" when the queue is closed.
awaitable<void> enqueue(JobQueue::Sender sender, DbJob job);

class Db;

// ---------------------------------------------------------------------------
// The shared file and its schema. These run on the opening thread with the
// writer connection, before the database threads exist.

// The schema version this program writes and reads. Files of versions 1 to 7
// are upgraded; a newer file is refused.
inline constexpr int SCHEMA_VERSION = 8;

// PRAGMA user_version. Errors carry the context "reading user_version".
int user_version(Conn& conn);

// Creates the schema in a file that has none (version 0) and sets the
// version; tables and indexes that exist already are kept as they are.
// The creation and the version commit together in one IMMEDIATE transaction
// (so the busy timeout covers taking the write lock): a failure leaves the
// file as it was. Throws the database error.
void apply_schema(Conn& conn);

// Upgrades a catalogue of `version` 1 to 7 to the current version: every
// step from that version on, then the version, all in one IMMEDIATE
// transaction. A failure leaves the file exactly at its old version, so the
// next opening tries again from the start. Throws the failing step's error
// under the step's context where it has one ("adding folder totals", ...).
void migrate(Conn& conn, int version);

// Brings the file to the current version; other processes (agents started at
// the same time, the desktop application) may be doing the same. A current
// file is left alone without taking the write lock, and a newer one is refused
// untouched ("shared metadata schema is newer than supported"). Otherwise the
// version is read again under the write lock and acted on there: 0 gets the
// schema as in apply_schema, 1 to 7 the steps from that version on as in
// migrate, a version another process reached meanwhile nothing (or the
// refusal). Throws what those throw; a failure leaves the file as it was.
void update_schema(Conn& conn);

// A connection to `path` with the catalogue's settings: read-write, created
// when missing, URI names, no SQLite mutex, extended result codes, 5000 ms
// busy timeout, WAL and the other pragmas, then a probe query. The switch to
// WAL, which SQLite's busy handler does not cover, is retried for as long as
// the busy timeout. An open failure carries "opening <path>"; the pragmas'
// and the probe's errors pass unchanged.
Conn connect(const std::filesystem::path& path);

// Opens the catalogue at `path`: the folder (created, mode 0700), the writer
// connection, the schema brought to the current version (update_schema), the
// file (mode 0600), the reader connection and the two threads. On failure
// everything it made is released (no thread keeps running) and the error's
// chain says which step failed.
Db open_at_inner(const std::filesystem::path& path);

// Test hook: start() fails to start the thread of this name.
extern std::atomic<const char*> TEST_fail_thread;

// Starts the writer thread on `writer` and the reader thread on `reader` with
// fresh queues, and returns the handle. On failure the connections are closed
// and no thread keeps running.
Db start(Conn writer, Conn reader);

class Db {
 public:
  // Opens the shared catalogue "Library/Caches/jorvo/metadata.sqlite" under the
  // home folder and starts its two threads. Without a home folder: none, and
  // nothing is printed. On failure: none, after the one line
  // "shared metadata database disabled: " and the error chain on standard
  // error. Never throws. Called once, at start-up, on the main thread.
  static std::optional<Db> open_shared();

  // A new sending end of a queue; throws "database writer stopped" or
  // "database reader stopped" once the queue was taken out.
  JobQueue::Sender writer() const;
  JobQueue::Sender reader() const;

  // Runs `work(Conn&)` on the reader thread and returns what it returned, or
  // rethrows the wexa::Error it threw. Any other exception thrown by `work` is
  // an abnormal failure: the thread reports it and the caller gets "database
  // reader stopped". `work` must own what it uses.
  template <class F>
  awaitable<std::invoke_result_t<F&, Conn&>> read(F work) const;

  // The same on the writer thread, waiting in 20 ms steps while the writer
  // queue is full.
  template <class F>
  awaitable<std::invoke_result_t<F&, Conn&>> write(F work) const;

  // Test hook: takes both queue senders out, as the shutdown does first.
  void TEST_take_queues() const;

  // The same as read(), blocking a thread that is not a runtime worker.
  template <class F>
  std::invoke_result_t<F&, Conn&> read_blocking(F work) const;

 private:
  friend Db start(Conn writer, Conn reader);
  explicit Db(std::shared_ptr<Inner> inner) : inner_(std::move(inner)) {}

  template <class R, class F>
  static DbJob make_job(F work, OneshotSender<Result<R>> tx);
  // Hands `job` to the reader thread without waiting; throws "database
  // reader stopped" when the queue refuses it.
  void push_to_reader(DbJob& job) const;

  std::shared_ptr<Inner> inner_;
};

template <class R, class F>
DbJob Db::make_job(F work, OneshotSender<Result<R>> tx) {
  return DbJob([work = std::move(work), tx = std::move(tx)](Conn& conn) mutable {
    // Only a wexa::Error is a reply; anything else escapes to the worker,
    // which reports it, and `tx` dies unsent with the job.
    Result<R> out = capture([&] { return work(conn); });
    tx.send(std::move(out));
  });
}

namespace detail {
template <class R>
using Reply = std::conditional_t<std::is_void_v<R>, std::monostate, R>;

template <class R>
R unwrap(std::optional<Result<Reply<R>>> reply, const char* stopped) {
  if (!reply) throw Error(stopped);
  if constexpr (std::is_void_v<R>) {
    std::move(*reply).take();
  } else {
    return std::move(*reply).take();
  }
}
}  // namespace detail

template <class F>
awaitable<std::invoke_result_t<F&, Conn&>> Db::read(F work) const {
  using R = std::invoke_result_t<F&, Conn&>;
  using Reply = detail::Reply<R>;
  OneshotPair<Result<Reply>> ch = oneshot<Result<Reply>>();
  DbJob job = make_job<Reply>(std::move(work), std::move(ch.tx));
  push_to_reader(job);
  std::optional<Result<Reply>> reply = co_await ch.rx.recv();
  if constexpr (std::is_void_v<R>) {
    detail::unwrap<R>(std::move(reply), "database reader stopped");
  } else {
    co_return detail::unwrap<R>(std::move(reply), "database reader stopped");
  }
}

template <class F>
awaitable<std::invoke_result_t<F&, Conn&>> Db::write(F work) const {
  using R = std::invoke_result_t<F&, Conn&>;
  using Reply = detail::Reply<R>;
  OneshotPair<Result<Reply>> ch = oneshot<Result<Reply>>();
  DbJob job = make_job<Reply>(std::move(work), std::move(ch.tx));
  JobQueue::Sender sender = writer();
  co_await enqueue(std::move(sender), std::move(job));
  std::optional<Result<Reply>> reply = co_await ch.rx.recv();
  if constexpr (std::is_void_v<R>) {
    detail::unwrap<R>(std::move(reply), "database writer stopped");
  } else {
    co_return detail::unwrap<R>(std::move(reply), "database writer stopped");
  }
}

template <class F>
std::invoke_result_t<F&, Conn&> Db::read_blocking(F work) const {
  using R = std::invoke_result_t<F&, Conn&>;
  using Reply = detail::Reply<R>;
  OneshotPair<Result<Reply>> ch = oneshot<Result<Reply>>();
  DbJob job = make_job<Reply>(std::move(work), std::move(ch.tx));
  push_to_reader(job);
  return detail::unwrap<R>(ch.rx.recv_blocking(), "database reader stopped");
}

}  // namespace wexa::db

namespace wexa {
using db::Db;
}  // namespace wexa
