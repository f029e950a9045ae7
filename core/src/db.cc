#include "wexa/db.h"

#include <pthread.h>

#include <cstdio>
#include <unordered_map>

#include "wexa/runtime.h"

namespace wexa::db {

Error sqlite_error(sqlite3* raw, int rc) {
  std::string text = raw ? sqlite3_errmsg(raw) : sqlite3_errstr(rc);
  int code = raw ? sqlite3_extended_errcode(raw) : rc;
  return Error::of(SqliteError{code, std::move(text)});
}

// ---------------------------------------------------------------------------
struct Conn::Cache {
  std::unordered_map<std::string, sqlite3_stmt*> stmts;
};

Conn::Conn(sqlite3* raw) : raw_(raw) {}

Conn::Conn(Conn&& other) noexcept
    : raw_(std::exchange(other.raw_, nullptr)), cache_(std::move(other.cache_)) {}

Conn& Conn::operator=(Conn&& other) noexcept {
  if (this != &other) {
    close();
    raw_ = std::exchange(other.raw_, nullptr);
    cache_ = std::move(other.cache_);
  }
  return *this;
}

Conn::~Conn() { close(); }

void Conn::close() {
  if (cache_) {
    for (auto& [sql, stmt] : cache_->stmts) sqlite3_finalize(stmt);
    cache_.reset();
  }
  if (raw_) sqlite3_close_v2(std::exchange(raw_, nullptr));
}

void Conn::exec(const char* sql) {
  char* msg = nullptr;
  int rc = sqlite3_exec(raw_, sql, nullptr, nullptr, &msg);
  if (rc != SQLITE_OK) {
    std::string text = msg ? msg : sqlite3_errstr(rc);
    sqlite3_free(msg);
    throw Error::of(SqliteError{sqlite3_extended_errcode(raw_), std::move(text)});
  }
}

sqlite3_stmt* Conn::cached(const char* sql) {
  if (!cache_) cache_ = std::make_unique<Cache>();
  auto it = cache_->stmts.find(sql);
  if (it != cache_->stmts.end()) {
    sqlite3_reset(it->second);
    sqlite3_clear_bindings(it->second);
    return it->second;
  }
  sqlite3_stmt* stmt = nullptr;
  int rc = sqlite3_prepare_v3(raw_, sql, -1, SQLITE_PREPARE_PERSISTENT, &stmt, nullptr);
  if (rc != SQLITE_OK) throw sqlite_error(raw_, rc);
  cache_->stmts.emplace(sql, stmt);
  return stmt;
}

// ---------------------------------------------------------------------------
JobQueue::Push JobQueue::try_push(DbJob& job) {
  {
    std::lock_guard lock(mu_);
    if (receiver_gone_ || senders_ == 0) return Push::Closed;
    if (bound_ != 0 && jobs_.size() >= bound_) return Push::Full;
    jobs_.push_back(std::move(job));
  }
  ready_.notify_one();
  return Push::Accepted;
}

std::optional<DbJob> JobQueue::pop() {
  std::unique_lock lock(mu_);
  ready_.wait(lock, [&] { return !jobs_.empty() || senders_ == 0; });
  if (jobs_.empty()) return std::nullopt;
  DbJob job = std::move(jobs_.front());
  jobs_.pop_front();
  return job;
}

void JobQueue::close_receiver() {
  std::deque<DbJob> dropped;
  {
    std::lock_guard lock(mu_);
    receiver_gone_ = true;
    dropped.swap(jobs_);
  }
  // Destroyed outside the lock: each job's reply channel wakes its caller.
}

JobQueue::Sender::Sender(std::shared_ptr<JobQueue> q) : q_(std::move(q)) {
  if (q_) {
    std::lock_guard lock(q_->mu_);
    ++q_->senders_;
  }
}

JobQueue::Sender& JobQueue::Sender::operator=(const Sender& other) {
  if (this != &other) {
    Sender copy(other);
    *this = std::move(copy);
  }
  return *this;
}

JobQueue::Sender& JobQueue::Sender::operator=(Sender&& other) noexcept {
  if (this != &other) {
    reset();
    q_ = std::move(other.q_);
  }
  return *this;
}

void JobQueue::Sender::reset() {
  auto q = std::move(q_);
  if (!q) return;
  bool closed;
  {
    std::lock_guard lock(q->mu_);
    closed = --q->senders_ == 0;
  }
  if (closed) q->ready_.notify_all();
}

// ---------------------------------------------------------------------------
namespace {

void finish_thread(std::optional<std::thread>& t) {
  if (!t || !t->joinable()) return;
  if (t->get_id() == std::this_thread::get_id()) {
    // The last handle went away inside a job on this very thread: it cannot
    // wait for itself; it ends on its own once its queue is drained.
    t->detach();
  } else {
    t->join();
  }
}

}  // namespace

Inner::~Inner() {
  {
    std::lock_guard lock(writer_mu);
    writer.reset();
  }
  {
    std::lock_guard lock(reader_mu);
    reader.reset();
  }
  {
    std::lock_guard lock(writer_thread_mu);
    finish_thread(writer_thread);
  }
  {
    std::lock_guard lock(reader_thread_mu);
    finish_thread(reader_thread);
  }
}

void worker(Conn conn, std::shared_ptr<JobQueue> queue) {
  for (;;) {
    std::optional<DbJob> job = queue->pop();
    if (!job) break;
    try {
      (*job)(conn);
    } catch (...) {
      std::fputs("metadata database job panicked: Any { .. }\n", stderr);
      std::fflush(stderr);
    }
  }
  queue->close_receiver();
  queue.reset();
  // `conn` closes when this frame ends.
}

namespace {
awaitable<void> signal_after(std::chrono::nanoseconds d, OneshotSender<bool> tx) {
  co_await sleep_for(d);
  tx.send(true);
}
}  // namespace

awaitable<void> pause_briefly() {
  OneshotPair<bool> ch = oneshot<bool>();
  // The timer runs on RUNTIME, so the waiting side needs no timer of its own.
  asio::co_spawn(runtime::context(),
                 signal_after(std::chrono::nanoseconds(20'000'000), std::move(ch.tx)),
                 asio::detached);
  std::optional<bool> signal = co_await ch.rx.recv();
  (void)signal;  // a signal and a closed channel both end the pause
}

awaitable<void> enqueue(JobQueue::Sender sender, DbJob job) {
  for (;;) {
    JobQueue::Push pushed = sender->try_push(job);
    if (pushed == JobQueue::Push::Accepted) co_return;
    if (pushed == JobQueue::Push::Closed) throw Error("database writer stopped");
    co_await pause_briefly();
  }
}

std::atomic<const char*> TEST_fail_thread{nullptr};

namespace {

std::thread start_thread(const char* name, Conn conn, std::shared_ptr<JobQueue> queue) {
  const char* failing = TEST_fail_thread.load();
  if (failing && std::string_view(failing) == name) {
    throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
  }
  std::thread t(
      [](Conn c, std::shared_ptr<JobQueue> q) { worker(std::move(c), std::move(q)); },
      std::move(conn), std::move(queue));
  // Named from here, so the name is in place when start() returns.
  pthread_setname_np(t.native_handle(), name);
  return t;
}

}  // namespace

Db start(Conn writer, Conn reader) {
  auto writer_queue = std::make_shared<JobQueue>(WRITER_QUEUE_BOUND);
  auto reader_queue = std::make_shared<JobQueue>(0);
  JobQueue::Sender writer_tx(writer_queue);
  JobQueue::Sender reader_tx(reader_queue);

  std::thread writer_thread;
  try {
    writer_thread = start_thread("wexa-db-writer", std::move(writer), writer_queue);
  } catch (const std::system_error& e) {
    throw Error(os_message(e.code().value())).context("starting the database writer");
  }
  writer_queue.reset();

  std::thread reader_thread;
  try {
    reader_thread = start_thread("wexa-db-reader", std::move(reader), reader_queue);
  } catch (const std::system_error& e) {
    // Closing the writer queue lets the writer thread end; wait for it.
    writer_tx.reset();
    writer_thread.join();
    throw Error(os_message(e.code().value())).context("starting the database reader");
  }

  auto inner = std::make_shared<Inner>();
  inner->writer.emplace(std::move(writer_tx));
  inner->reader.emplace(std::move(reader_tx));
  inner->writer_thread.emplace(std::move(writer_thread));
  inner->reader_thread.emplace(std::move(reader_thread));
  return Db(std::move(inner));
}

JobQueue::Sender Db::writer() const {
  std::lock_guard lock(inner_->writer_mu);
  if (!inner_->writer) throw Error("database writer stopped");
  return *inner_->writer;
}

void Db::TEST_take_queues() const {
  {
    std::lock_guard lock(inner_->writer_mu);
    inner_->writer.reset();
  }
  std::lock_guard lock(inner_->reader_mu);
  inner_->reader.reset();
}

JobQueue::Sender Db::reader() const {
  std::lock_guard lock(inner_->reader_mu);
  if (!inner_->reader) throw Error("database reader stopped");
  return *inner_->reader;
}

}  // namespace wexa::db
