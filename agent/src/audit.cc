// The audit record's task and its writer job.
#include "wexa/agent/audit.h"

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <limits>
#include <mutex>
#include <unordered_set>
#include <utility>

#include "wexa/runtime.h"
#include "wexa/vfs/path.h"

namespace wexa::agent::audit {

namespace {

std::string compact(const nlohmann::json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

void bind_text(db::Conn& conn, sqlite3_stmt* stmt, int index, const std::string& text) {
  int rc = sqlite3_bind_text(stmt, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
  if (rc != SQLITE_OK) throw db::sqlite_error(conn.raw(), rc);
}

void run(db::Conn& conn, sqlite3_stmt* stmt) {
  int rc = sqlite3_step(stmt);
  if (rc != SQLITE_DONE) throw db::sqlite_error(conn.raw(), rc);
}

std::mutex test_hook_mu;
std::function<void(const AuditRow&)> test_hook;  // GUARDED_BY(test_hook_mu)

struct PendingRow;

std::mutex pending_mu;
std::condition_variable pending_done;  // notified under pending_mu when a row ends
std::unordered_set<PendingRow*> pending;  // GUARDED_BY(pending_mu): rows handed over, not yet ended

void report_failure(const std::exception& e) {
  std::string line = "agent audit write failed: " + as_error(e).text() + "\n";
  std::fputs(line.c_str(), stderr);
}

// One row handed to the audit and not yet ended; ended when destroyed, so a
// job that the writer never runs (its queue closed) ends its row too.
struct PendingRow {
  PendingRow() {
    std::lock_guard lock(pending_mu);
    pending.insert(this);
  }
  PendingRow(const PendingRow&) = delete;
  PendingRow& operator=(const PendingRow&) = delete;
  ~PendingRow() { end(nullptr); }

  // Ends the row, once. A failure is reported unless the exit has already
  // counted the row among those not written: each lost row is told once.
  void end(const std::exception* failure) {
    std::lock_guard lock(pending_mu);
    if (pending.erase(this) == 0) return;
    if (failure && !counted) report_failure(*failure);
    pending_done.notify_all();
  }

  bool counted = false;  // GUARDED_BY(pending_mu): in the exit's count of rows not written
};

// The writer job of one row. A failure is reported, never thrown: the call
// it records has been answered.
db::DbJob write_job(AuditRow row) {
  std::int64_t at = std::chrono::duration_cast<std::chrono::seconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
  if (at < 0) at = 0;
  return db::DbJob([row = std::move(row), at, token = std::make_unique<PendingRow>()](db::Conn& conn) {
    try {
      store(conn, row, at);
    } catch (const std::exception& e) {
      token->end(&e);
    }
  });
}

// A full writer queue: the row waits for room in a task of its own.
awaitable<void> enqueue_task(db::JobQueue::Sender sender, db::DbJob job) {
  try {
    co_await db::enqueue(std::move(sender), std::move(job));
  } catch (const std::exception& e) {
    report_failure(e);
  }
}

}  // namespace

void record(const std::optional<Db>& db, AuditRow row) { record_later(db, std::move(row))(); }

std::function<void()> record_later(const std::optional<Db>& db, AuditRow row) {
  {
    std::lock_guard lock(test_hook_mu);
    if (test_hook) test_hook(row);
  }
  if (!db) return [] {};
  // Straight into the writer's queue: a task per row cost a hand-off between
  // threads on every call. Shared only because a step must be copyable.
  auto job = std::make_shared<db::DbJob>(write_job(std::move(row)));
  return [db = *db, job] {
    if (!*job) return;  // already run
    try {
      db::JobQueue::Sender sender = db.writer();
      switch (sender->try_push(*job)) {
        case db::JobQueue::Push::Accepted:
          return;
        case db::JobQueue::Push::Full:
          runtime::spawn(enqueue_task(std::move(sender), std::move(*job)));
          return;
        case db::JobQueue::Push::Closed:
          throw Error("database writer stopped");
      }
    } catch (const std::exception& e) {
      report_failure(e);
    }
    // An unqueued job ends its row here rather than with the last copy of the step.
    *job = db::DbJob();
  };
}

void wait_for_pending_rows(std::chrono::milliseconds limit) {
  std::unique_lock lock(pending_mu);
  pending_done.wait_for(lock, limit, [] { return pending.empty(); });
  if (pending.empty()) return;
  for (PendingRow* row : pending) row->counted = true;
  // Under the lock, so that no row's own failure line comes after this one.
  std::string line = "agent audit write failed: " + std::to_string(pending.size()) +
                     (pending.size() == 1 ? " row" : " rows") + " not written before exit\n";
  std::fputs(line.c_str(), stderr);
}

void TEST_set_record_hook(std::function<void(const AuditRow&)> hook) {
  std::lock_guard lock(test_hook_mu);
  test_hook = std::move(hook);
}

std::vector<std::string> paths(const nlohmann::json& arguments) {
  std::vector<std::string> out;
  if (!arguments.is_object()) return out;
  for (const char* name : {"path", "from", "to"}) {
    auto it = arguments.find(name);
    if (it == arguments.end() || !it->is_string()) continue;
    try {
      out.push_back(vfs::VPath::parse(it->get_ref<const std::string&>()).str());
    } catch (const Error&) {
      // Not a workspace path: the row is kept without it.
    }
  }
  return out;
}

void store(db::Conn& conn, const AuditRow& row, std::int64_t at) {
  constexpr auto MAX_BYTES = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  auto bytes = static_cast<std::int64_t>(std::min(row.bytes, MAX_BYTES));
  sqlite3_stmt* insert = conn.cached(
      "INSERT INTO agent_audit (at, workspace, client_name, client_version, tool, paths, bytes, "
      "result, trash) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)");
  sqlite3_bind_int64(insert, 1, at);
  bind_text(conn, insert, 2, row.workspace);
  bind_text(conn, insert, 3, row.client_name);
  bind_text(conn, insert, 4, row.client_version);
  bind_text(conn, insert, 5, row.tool);
  bind_text(conn, insert, 6, compact(nlohmann::json(row.paths)));
  sqlite3_bind_int64(insert, 7, bytes);
  bind_text(conn, insert, 8, row.result);
  bind_text(conn, insert, 9, compact(row.trash));
  run(conn, insert);
  sqlite3_stmt* prune = conn.cached("DELETE FROM agent_audit WHERE at < ?1");
  sqlite3_bind_int64(prune, 1, at - RETENTION_SECONDS);
  run(conn, prune);
}

}  // namespace wexa::agent::audit
