#include "wexa/db.h"

#include <pthread.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <thread>
#include <unordered_map>

#include "sql.h"
#include "wexa/format.h"
#include "wexa/home.h"
#include "wexa/runtime.h"

namespace wexa::db {

// Prefers the handle's message and extended code, which describe the last failing call on it;
// without a handle only the return code rc can be described.
Error sqlite_error(sqlite3* raw, int rc) {
  std::string text = raw ? sqlite3_errmsg(raw) : sqlite3_errstr(rc);
  int code = raw ? sqlite3_extended_errcode(raw) : rc;
  return Error::of(SqliteError{code, std::move(text)});
}

// ---------------------------------------------------------------------------
struct Conn::Cache {
  // Prepared statements keyed by their SQL text; close() finalizes them all together.
  std::unordered_map<std::string, sqlite3_stmt*> stmts;
};

Conn::Conn(sqlite3* raw) : raw_(raw) {}

Conn::Conn(Conn&& other) noexcept
    : raw_(std::exchange(other.raw_, nullptr)), cache_(std::move(other.cache_)) {}

Conn& Conn::operator=(Conn&& other) noexcept {
  if (this != &other) {
    // Releases this connection's own statements and handle before taking over the other's, so
    // nothing leaks on reassignment.
    close();
    raw_ = std::exchange(other.raw_, nullptr);
    cache_ = std::move(other.cache_);
  }
  return *this;
}

Conn::~Conn() { close(); }

void Conn::close() {
  // Statements are finalized before the handle closes, so none outlives its connection.
  if (cache_) {
    for (auto& [sql, stmt] : cache_->stmts) sqlite3_finalize(stmt);
    cache_.reset();
  }
  if (raw_) sqlite3_close_v2(std::exchange(raw_, nullptr));
}

void Conn::exec(const char* sql) {
  char* msg = nullptr;
  // sqlite3_exec runs each statement of sql in turn and stops at the first failure; its allocated
  // message is freed before throwing, with the text for rc as a fallback when it gave none.
  int rc = sqlite3_exec(raw_, sql, nullptr, nullptr, &msg);
  if (rc != SQLITE_OK) {
    std::string text = msg ? msg : sqlite3_errstr(rc);
    sqlite3_free(msg);
    throw Error::of(SqliteError{sqlite3_extended_errcode(raw_), std::move(text)});
  }
}

sqlite3_stmt* Conn::cached(const char* sql) {
  // Each SQL text is prepared once per connection; every later call resets the statement and
  // clears its bindings, so a caller always starts fresh. The cache owns the statement, and
  // SQLITE_PREPARE_PERSISTENT tells SQLite it will be reused many times.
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
    // The job is moved in only on Accepted; on Full or Closed it stays with the caller, so enqueue
    // can offer the same job again. A bound of 0 means no limit, and Closed covers both a worker
    // that has quit and a queue with no Sender left.
    std::lock_guard lock(mu_);
    if (receiver_gone_ || senders_ == 0) return Push::Closed;
    if (bound_ != 0 && jobs_.size() >= bound_) return Push::Full;
    jobs_.push_back(std::move(job));
  }
  // The worker is notified after the lock is released, so it does not wake only to block on mu_.
  ready_.notify_one();
  return Push::Accepted;
}

std::optional<DbJob> JobQueue::pop() {
  std::unique_lock lock(mu_);
  // Waits until a job is there or the last Sender is gone. Queued jobs are still handed out after
  // that, so the worker drains them all before pop returns nullopt.
  ready_.wait(lock, [&] { return !jobs_.empty() || senders_ == 0; });
  if (jobs_.empty()) return std::nullopt;
  DbJob job = std::move(jobs_.front());
  jobs_.pop_front();
  return job;
}

// Called by the worker as it ends: from then on try_push answers Closed, and any jobs still queued
// are taken out to be dropped.
void JobQueue::close_receiver() {
  std::deque<DbJob> dropped;
  {
    std::lock_guard lock(mu_);
    receiver_gone_ = true;
    dropped.swap(jobs_);
  }
  // Destroyed outside the lock: each job's reply channel wakes its caller.
}

// Each live Sender counts in senders_, and the queue counts as closed once the count falls to
// zero.
JobQueue::Sender::Sender(std::shared_ptr<JobQueue> q) : q_(std::move(q)) {
  if (q_) {
    std::lock_guard lock(q_->mu_);
    ++q_->senders_;
  }
}

JobQueue::Sender& JobQueue::Sender::operator=(const Sender& other) {
  if (this != &other) {
    // The copy raises the count before the move lowers it, so assigning a Sender of the same queue
    // never lets senders_ touch zero.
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
  // Moving q_ out first makes a second reset do nothing, so the count falls once per Sender.
  auto q = std::move(q_);
  if (!q) return;
  bool closed;
  {
    std::lock_guard lock(q->mu_);
    closed = --q->senders_ == 0;
  }
  // notify_all wakes the worker blocked in pop so it can see senders_ reach zero and drain.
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

// Dropping both Senders first lets each worker finish its loop, once no other copy is held and its
// queue is drained. Only then are the threads joined; in the other order a join could wait for a
// loop that never ends.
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

// Runs jobs in arrival order on this thread's own connection. An exception from one job is
// reported on standard error, and the loop goes on with the next job.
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
  // Closing the receiver before dropping the queue reference makes any later push answer Closed
  // rather than queue work that no thread will run.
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
  // The pause lasts 20'000'000 ns, that is 20 ms, after which the one-shot channel resumes this
  // coroutine.
  OneshotPair<bool> ch = oneshot<bool>();
  // The timer runs on RUNTIME, so the waiting side needs no timer of its own.
  asio::co_spawn(runtime::context(),
                 signal_after(std::chrono::nanoseconds(20'000'000), std::move(ch.tx)),
                 asio::detached);
  std::optional<bool> signal = co_await ch.rx.recv();
  (void)signal;  // a signal and a closed channel both end the pause
}

// Waits for room in the bounded writer queue by trying again every 20 ms rather than blocking the
// calling thread. try_push leaves job untouched on Full, so the same job is offered each time;
// Closed becomes an error at once.
awaitable<void> enqueue(JobQueue::Sender sender, DbJob job) {
  for (;;) {
    JobQueue::Push pushed = sender->try_push(job);
    if (pushed == JobQueue::Push::Accepted) co_return;
    if (pushed == JobQueue::Push::Closed) throw Error("database writer stopped");
    co_await pause_briefly();
  }
}

// When it names a thread, start_thread fails for that name as if the system lacked resources,
// which lets start's failure paths run.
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

// The writer thread starts first. If the reader thread cannot start, the writer queue's only
// Sender is dropped and the writer thread joined before the error goes up, so no thread is left
// running.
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
  // From here only the writer thread and writer_tx keep the writer queue alive.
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

// Returns a copy, which counts as one more Sender and keeps the queue open while held; throws once
// the Db has dropped its writer.
JobQueue::Sender Db::writer() const {
  std::lock_guard lock(inner_->writer_mu);
  if (!inner_->writer) throw Error("database writer stopped");
  return *inner_->writer;
}

// Drops the Db's Senders without joining, so each worker ends once its queue drains and later
// calls see the queues as stopped.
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

// The reader queue has no bound, so it is never Full: any refusal means it is closed.
void Db::push_to_reader(DbJob& job) const {
  JobQueue::Sender sender = reader();
  if (sender->try_push(job) != JobQueue::Push::Accepted) throw Error("database reader stopped");
}

// ---------------------------------------------------------------------------
// The schema. It is a file format shared with the desktop application: names,
// types, defaults, keys, foreign-key actions and indexes must stay exactly as
// they are. Every statement is IF NOT EXISTS, so running a text again over an
// existing file changes nothing that exists.
namespace {

constexpr const char* AGENT_AUDIT = R"(
CREATE TABLE IF NOT EXISTS agent_audit (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  at INTEGER NOT NULL,
  workspace TEXT NOT NULL,
  client_name TEXT NOT NULL,
  client_version TEXT NOT NULL,
  tool TEXT NOT NULL,
  paths TEXT NOT NULL,
  bytes INTEGER NOT NULL,
  result TEXT NOT NULL,
  trash TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_agent_audit_at ON agent_audit(at);
)";

// The change journal: its rows go with their namespace through ON DELETE CASCADE, which works
// because connect turns foreign keys on.
constexpr const char* CHANGES = R"(
CREATE TABLE IF NOT EXISTS changes (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  ns INTEGER NOT NULL REFERENCES namespaces(id) ON DELETE CASCADE,
  path TEXT NOT NULL,
  kind TEXT NOT NULL,
  at INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_changes_at ON changes(at);
CREATE INDEX IF NOT EXISTS idx_changes_ns_id ON changes(ns, id);
)";

constexpr const char* NAMESPACES_DIRS_OBJECTS = R"(
CREATE TABLE IF NOT EXISTS namespaces (
  id INTEGER PRIMARY KEY,
  key TEXT NOT NULL UNIQUE,
  indexed_at INTEGER,
  gen INTEGER NOT NULL DEFAULT 0,
  totals_exact INTEGER NOT NULL DEFAULT 0,
  totals_stamp INTEGER NOT NULL DEFAULT 0
);
CREATE TABLE IF NOT EXISTS dirs (
  id INTEGER PRIMARY KEY,
  ns INTEGER NOT NULL REFERENCES namespaces(id) ON DELETE CASCADE,
  path TEXT NOT NULL,
  listed_at INTEGER,
  last_used INTEGER NOT NULL,
  seen_gen INTEGER NOT NULL DEFAULT 0,
  bytes INTEGER NOT NULL DEFAULT 0,
  files INTEGER NOT NULL DEFAULT 0,
  folders INTEGER NOT NULL DEFAULT 0,
  UNIQUE (ns, path)
);
CREATE INDEX IF NOT EXISTS idx_dirs_ns_id ON dirs(ns, id);
CREATE TABLE IF NOT EXISTS objects (
  id INTEGER PRIMARY KEY,
  dir INTEGER NOT NULL REFERENCES dirs(id) ON DELETE CASCADE,
  name TEXT NOT NULL,
  is_dir INTEGER NOT NULL,
  size INTEGER NOT NULL,
  modified INTEGER,
  etag TEXT,
  seen_gen INTEGER NOT NULL DEFAULT 0,
  UNIQUE (dir, name, is_dir)
);
CREATE TABLE IF NOT EXISTS index_runs (
  ns INTEGER PRIMARY KEY REFERENCES namespaces(id) ON DELETE CASCADE,
  gen INTEGER NOT NULL,
  started_at INTEGER NOT NULL,
  objects INTEGER NOT NULL DEFAULT 0
);
CREATE TABLE IF NOT EXISTS index_shards (
  ns INTEGER NOT NULL REFERENCES index_runs(ns) ON DELETE CASCADE,
  shard INTEGER NOT NULL,
  after TEXT,
  until TEXT,
  done INTEGER NOT NULL DEFAULT 0,
  PRIMARY KEY (ns, shard)
);
)";

constexpr const char* TOTALS_TABLES = R"(
CREATE TABLE IF NOT EXISTS totals_rebuild (
  ns INTEGER PRIMARY KEY REFERENCES namespaces(id) ON DELETE CASCADE,
  phase INTEGER NOT NULL,
  cursor INTEGER NOT NULL DEFAULT 0,
  depth INTEGER NOT NULL DEFAULT 0,
  seen INTEGER NOT NULL DEFAULT 0,
  passes INTEGER NOT NULL DEFAULT 0
);
CREATE TABLE IF NOT EXISTS totals_stage (
  dir INTEGER PRIMARY KEY REFERENCES dirs(id) ON DELETE CASCADE,
  ns INTEGER NOT NULL,
  parent INTEGER,
  bytes INTEGER NOT NULL,
  files INTEGER NOT NULL,
  folders INTEGER NOT NULL,
  depth INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_totals_stage_ns_depth ON totals_stage(ns, depth, dir);
CREATE INDEX IF NOT EXISTS idx_totals_stage_ns_parent ON totals_stage(ns, parent);
)";

constexpr const char* GATEWAY_TABLES = R"(
CREATE TABLE IF NOT EXISTS gateway_metrics (
  hour INTEGER NOT NULL,
  bucket TEXT NOT NULL,
  access_key TEXT NOT NULL,
  operation TEXT NOT NULL,
  requests INTEGER NOT NULL DEFAULT 0,
  bytes_in INTEGER NOT NULL DEFAULT 0,
  bytes_out INTEGER NOT NULL DEFAULT 0,
  error_count INTEGER NOT NULL DEFAULT 0,
  latency_sum_us INTEGER NOT NULL DEFAULT 0,
  PRIMARY KEY (hour, bucket, access_key, operation)
);
CREATE TABLE IF NOT EXISTS gateway_latency (
  hour INTEGER NOT NULL,
  bucket TEXT NOT NULL,
  access_key TEXT NOT NULL,
  operation TEXT NOT NULL,
  bin INTEGER NOT NULL,
  count INTEGER NOT NULL DEFAULT 0,
  PRIMARY KEY (hour, bucket, access_key, operation, bin)
);
CREATE TABLE IF NOT EXISTS gateway_errors (
  hour INTEGER NOT NULL,
  bucket TEXT NOT NULL,
  access_key TEXT NOT NULL,
  code TEXT NOT NULL,
  count INTEGER NOT NULL DEFAULT 0,
  PRIMARY KEY (hour, bucket, access_key, code)
);
)";

constexpr const char* MIGRATIONS = R"(
CREATE TABLE IF NOT EXISTS migrations (
  id INTEGER PRIMARY KEY,
  source_namespace TEXT NOT NULL,
  source_prefix TEXT NOT NULL,
  source_base TEXT NOT NULL DEFAULT '',
  source_items TEXT NOT NULL DEFAULT '',
  target_namespace TEXT NOT NULL,
  target_prefix TEXT NOT NULL,
  source_profile TEXT NOT NULL,
  target_profile TEXT NOT NULL,
  options TEXT NOT NULL,
  state TEXT NOT NULL,
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL,
  started_at INTEGER,
  finished_at INTEGER,
  verified_at INTEGER,
  listed INTEGER NOT NULL DEFAULT 0,
  objects INTEGER NOT NULL DEFAULT 0,
  bytes INTEGER NOT NULL DEFAULT 0,
  copied_objects INTEGER NOT NULL DEFAULT 0,
  copied_bytes INTEGER NOT NULL DEFAULT 0,
  failed_objects INTEGER NOT NULL DEFAULT 0,
  skipped_objects INTEGER NOT NULL DEFAULT 0,
  verified_objects INTEGER NOT NULL DEFAULT 0,
  preview TEXT
);
)";

// The migrations table as the ladder's step 4 creates it: step 5 adds the
// selection columns, which then stand last.
constexpr const char* MIGRATIONS_WITHOUT_SELECTION = R"(
CREATE TABLE IF NOT EXISTS migrations (
  id INTEGER PRIMARY KEY,
  source_namespace TEXT NOT NULL,
  source_prefix TEXT NOT NULL,
  target_namespace TEXT NOT NULL,
  target_prefix TEXT NOT NULL,
  source_profile TEXT NOT NULL,
  target_profile TEXT NOT NULL,
  options TEXT NOT NULL,
  state TEXT NOT NULL,
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL,
  started_at INTEGER,
  finished_at INTEGER,
  verified_at INTEGER,
  listed INTEGER NOT NULL DEFAULT 0,
  objects INTEGER NOT NULL DEFAULT 0,
  bytes INTEGER NOT NULL DEFAULT 0,
  copied_objects INTEGER NOT NULL DEFAULT 0,
  copied_bytes INTEGER NOT NULL DEFAULT 0,
  failed_objects INTEGER NOT NULL DEFAULT 0,
  skipped_objects INTEGER NOT NULL DEFAULT 0,
  verified_objects INTEGER NOT NULL DEFAULT 0,
  preview TEXT
);
)";

constexpr const char* MIGRATION_OBJECTS = R"(
CREATE TABLE IF NOT EXISTS migration_objects (
  id INTEGER PRIMARY KEY,
  job INTEGER NOT NULL REFERENCES migrations(id) ON DELETE CASCADE,
  key TEXT NOT NULL,
  size INTEGER NOT NULL,
  source_etag TEXT,
  source_mtime INTEGER,
  state TEXT NOT NULL,
  checksum TEXT,
  attempts INTEGER NOT NULL DEFAULT 0,
  last_error TEXT,
  UNIQUE (job, key)
);
CREATE INDEX IF NOT EXISTS idx_migration_objects_job_state ON migration_objects(job, state, id);
)";

// Partial indexes cover files only (is_dir = 0); the one by modified also leaves out rows with no
// time.
constexpr const char* PARTIAL_INDEXES = R"(
CREATE INDEX IF NOT EXISTS objects_files_by_size
  ON objects(size DESC, dir, name, modified) WHERE is_dir = 0;
CREATE INDEX IF NOT EXISTS objects_files_by_modified
  ON objects(modified DESC, dir, name, size) WHERE is_dir = 0 AND modified IS NOT NULL;
CREATE INDEX IF NOT EXISTS objects_files_by_dir
  ON objects(dir, size) WHERE is_dir = 0;
)";

// ALTER TABLE ADD COLUMN has no IF NOT EXISTS form, so this text runs only from the ladder, at
// version 1, where these columns are not there yet.
constexpr const char* STEP_FOLDER_TOTALS = R"(
ALTER TABLE dirs ADD COLUMN bytes INTEGER NOT NULL DEFAULT 0;
ALTER TABLE dirs ADD COLUMN files INTEGER NOT NULL DEFAULT 0;
ALTER TABLE dirs ADD COLUMN folders INTEGER NOT NULL DEFAULT 0;
ALTER TABLE namespaces ADD COLUMN totals_exact INTEGER NOT NULL DEFAULT 0;
ALTER TABLE namespaces ADD COLUMN totals_stamp INTEGER NOT NULL DEFAULT 0;
CREATE INDEX IF NOT EXISTS idx_dirs_ns_id ON dirs(ns, id);
)";

// Runs only through the ladder on a file at version 5 or lower, since the columns cannot be added
// twice.
constexpr const char* STEP_MIGRATION_SELECTION = R"(
ALTER TABLE migrations ADD COLUMN source_base TEXT NOT NULL DEFAULT '';
ALTER TABLE migrations ADD COLUMN source_items TEXT NOT NULL DEFAULT '';
)";

// Runs `sql` (several statements) and, when `phrase` is given, puts the
// database's error under it.
void run_batch(Conn& conn, const std::string& sql, const char* phrase) {
  if (!phrase) {
    conn.exec(sql.c_str());
    return;
  }
  with_context(phrase, [&] { conn.exec(sql.c_str()); });
}

// Takes the write lock, runs `steps` and stamps the current version: the
// whole change commits at once or not at all. BEGIN IMMEDIATE waits for the
// lock under the busy timeout, where a deferred transaction would fail midway
// when another process writes at the same time. `steps` returns false when
// there is nothing to change; the transaction then ends without a write. The
// foreign-key switch does nothing inside a transaction, so it comes before.
template <class F>
void in_write_transaction(Conn& conn, F&& steps) {
  conn.exec("PRAGMA foreign_keys = ON;");
  Transaction tx(conn, Transaction::Begin::Immediate);
  if (!steps()) return;
  // The version is stamped inside the same transaction, so the new tables and the new version
  // commit together or not at all.
  const std::string set_version = "PRAGMA user_version = " + std::to_string(SCHEMA_VERSION) + ";";
  conn.exec(set_version.c_str());
  tx.commit();
}

void create_schema(Conn& conn) {
  // A fresh file gets the final schema in one text, with the migrations selection columns already
  // in place, and needs no ladder step.
  std::string all = std::string(AGENT_AUDIT) + CHANGES + NAMESPACES_DIRS_OBJECTS + TOTALS_TABLES +
                    GATEWAY_TABLES + MIGRATIONS + MIGRATION_OBJECTS;
  conn.exec(all.c_str());
  conn.exec(PARTIAL_INDEXES);
}

// Every step whose from is at or above the file's version runs, in order. Example: a file at
// version 4 gets steps 4 to 7 (migration jobs, their selection columns, the change journal and the
// audit table), and steps 1 to 3 are skipped.
void climb_ladder(Conn& conn, int version) {
  struct Step {
    int from;
    std::string sql;
    const char* phrase;  // null: the database's error passes unchanged
  };
  const Step steps[] = {
      {1, std::string(STEP_FOLDER_TOTALS) + TOTALS_TABLES, "adding folder totals"},
      {2, PARTIAL_INDEXES, "adding the dashboard indexes"},
      {3, GATEWAY_TABLES, "adding gateway metrics"},
      {4, std::string(MIGRATIONS_WITHOUT_SELECTION) + MIGRATION_OBJECTS, "adding migration jobs"},
      {5, STEP_MIGRATION_SELECTION, "adding migration selection"},
      {6, CHANGES, nullptr},
      {7, AGENT_AUDIT, nullptr},
  };
  for (const Step& step : steps) {
    if (step.from >= version) run_batch(conn, step.sql, step.phrase);
  }
}

Error newer_schema() { return Error("shared metadata schema is newer than supported"); }

}  // namespace

int user_version(Conn& conn) {
  // Uses a one-off statement rather than cached(), and finalizes it on both the success path and
  // the failure path.
  return with_context("reading user_version", [&] {
    sqlite3_stmt* stmt = nullptr;
    int rc = sqlite3_prepare_v2(conn.raw(), "PRAGMA user_version", -1, &stmt, nullptr);
    if (rc != SQLITE_OK) throw sqlite_error(conn.raw(), rc);
    rc = sqlite3_step(stmt);
    if (rc != SQLITE_ROW) {
      Error e = sqlite_error(conn.raw(), rc);
      sqlite3_finalize(stmt);
      throw e;
    }
    int version = sqlite3_column_int(stmt, 0);
    sqlite3_finalize(stmt);
    return version;
  });
}

void apply_schema(Conn& conn) {
  // Creates every table and stamps the version without reading what the file had before.
  in_write_transaction(conn, [&] {
    create_schema(conn);
    return true;
  });
}

void migrate(Conn& conn, int version) {
  // Runs the ladder from version as given, without reading the file's own version first.
  in_write_transaction(conn, [&] {
    climb_ladder(conn, version);
    return true;
  });
}

void update_schema(Conn& conn) {
  // A first read without any lock: the usual file, already current, costs no
  // write lock and no schema statement.
  int version = user_version(conn);
  if (version == SCHEMA_VERSION) return;
  if (version > SCHEMA_VERSION) throw newer_schema();
  in_write_transaction(conn, [&] {
    // Another agent or the desktop application may have created or upgraded
    // the file while this one waited for the lock: only the version read
    // under the lock says what is left to do.
    version = user_version(conn);
    if (version > SCHEMA_VERSION) throw newer_schema();
    if (version == SCHEMA_VERSION) return false;
    // Version 0 is a file never stamped, a new one included: it gets the full schema instead of
    // the ladder.
    if (version == 0) {
      create_schema(conn);
    } else {
      climb_ladder(conn, version);
    }
    return true;
  });
}

// ---------------------------------------------------------------------------
// Opening.

namespace {

// Serves both as SQLite's busy timeout and as the deadline for the WAL switch.
constexpr int BUSY_TIMEOUT_MS = 5000;

bool is_busy(const Error& e) {
  const SqliteError* cause = e.find<SqliteError>();
  // With extended result codes on, the low byte holds the primary code, so extended busy codes
  // such as SQLITE_BUSY_SNAPSHOT count as busy too.
  return cause && (cause->code & 0xff) == SQLITE_BUSY;
}

std::string journal_mode(Conn& conn) {
  Stmt query(conn, "PRAGMA journal_mode");
  if (!query.step()) return "";
  return std::string(query.text(0));
}

// SQLite answers SQLITE_BUSY at once, without waiting in its busy handler,
// when it cannot switch a file to WAL because another process is opening the
// same new file: so the switch is tried again until the busy timeout has
// passed. A file in WAL mode already needs no switch, and no lock.
void switch_to_wal(Conn& conn) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(BUSY_TIMEOUT_MS);
  for (;;) {
    try {
      if (journal_mode(conn) != "wal") conn.exec("PRAGMA journal_mode = WAL;");
      return;
    } catch (const Error& e) {
      if (!is_busy(e) || std::chrono::steady_clock::now() >= deadline) throw;
    }
    // Tries again every 5 ms, so at most about a thousand tries fit within the 5000 ms deadline.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

}  // namespace

Conn connect(const std::filesystem::path& path) {
  const std::string& name = path.native();
  // SQLite takes a C string, so a NUL inside the path would silently cut it short; such a path is
  // refused instead.
  if (name.find('\0') != std::string::npos) {
    throw Error("the path holds a NUL byte").context("opening " + path.string());
  }
  sqlite3* raw = nullptr;
  // SQLITE_OPEN_NOMUTEX leaves SQLite's per-connection mutex off, since each connection is used by
  // its own worker thread after start. SQLITE_OPEN_URI also accepts a file: URI as the name.
  int rc = sqlite3_open_v2(
      name.c_str(), &raw,
      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX, nullptr);
  Conn conn(raw);  // closes the handle on every way out, a failed open included
  if (rc != SQLITE_OK) throw sqlite_error(raw, rc).context("opening " + path.string());
  // Extended codes are turned on first, because sqlite_error reports them and is_busy reads the
  // primary code from them.
  sqlite3_extended_result_codes(raw, 1);
  sqlite3_busy_timeout(raw, BUSY_TIMEOUT_MS);
  switch_to_wal(conn);
  // foreign_keys is set on every connection because SQLite keeps it per connection. cache_size
  // -32000 asks for about 32000 KiB of page cache, since negative values count KiB rather than
  // pages.
  conn.exec(
      "PRAGMA synchronous = NORMAL;\n"
      "PRAGMA foreign_keys = ON;\n"
      "PRAGMA temp_store = MEMORY;\n"
      "PRAGMA cache_size = -32000;\n"
      "PRAGMA busy_timeout = 5000;");
  // Reading sqlite_master makes SQLite actually read the file, so a file that is not a database
  // fails here, at open, rather than on a later job.
  sqlite3_stmt* probe = nullptr;
  rc = sqlite3_prepare_v2(raw, "SELECT count(*) FROM sqlite_master", -1, &probe, nullptr);
  if (rc == SQLITE_OK) rc = sqlite3_step(probe);
  if (rc != SQLITE_ROW) {
    Error e = sqlite_error(raw, rc);
    sqlite3_finalize(probe);
    throw e;
  }
  sqlite3_finalize(probe);
  return conn;
}

namespace {

void set_mode(const std::filesystem::path& path, mode_t mode) {
  if (::chmod(path.c_str(), mode) != 0) throw Error(os_message(errno));
}

}  // namespace

// The schema is brought up to date on the writer connection before the reader opens. The folder is
// set to 0700 even when it already exists, and the file to 0600, both owner-only.
Db open_at_inner(const std::filesystem::path& path) {
  std::filesystem::path folder = path.parent_path();
  if (!folder.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    if (ec) throw Error(os_message(ec.value())).context("creating " + folder.string());
    set_mode(folder, 0700);
  }

  Conn writer = connect(path);
  update_schema(writer);
  with_context("setting permissions on " + path.string(), [&] { set_mode(path, 0600); });
  Conn reader = with_context("opening the metadata reader", [&] { return connect(path); });
  return start(std::move(writer), std::move(reader));
}

// Returns nullopt, never an error, when no home folder is known or when opening fails in any way;
// a failure prints one line on standard error first.
std::optional<Db> Db::open_shared() {
  std::optional<std::filesystem::path> home = home_folder();
  if (!home) return std::nullopt;
  std::filesystem::path path = *home / "Library/Caches" / "jorvo/metadata.sqlite";
  try {
    return open_at_inner(path);
  } catch (const Error& e) {
    // The path in the chain may hold any character; the line stays one line.
    format::stderr_line({"shared metadata database disabled: ", e.text()});
  } catch (const std::exception& e) {
    // Opening never fails the process, whatever went wrong.
    format::stderr_line({"shared metadata database disabled: ", e.what()});
  }
  return std::nullopt;
}

}  // namespace wexa::db
