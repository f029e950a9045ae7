/*
 * Keeps the catalogue database in step with storage writes without ever failing the caller.
 * record_object and delete_objects hand db.write a job that updates the store and appends to the
 * changes journal; a failure of that job is logged and turns into marking the namespace stale for
 * re-index. mark_stale takes the same route for backend operations that did not finish. With no
 * database, record_object and delete_objects return at once and note_index_failure only logs.
 */
#include "wexa/write_hook.h"

#include <exception>

#include "sql.h"
#include "wexa/format.h"

namespace wexa::write_hook {

namespace {

// Runs `job` on the writer thread; its failure, whatever it was, comes back
// as a value, since no hook may fail its caller.
awaitable<std::optional<Error>> try_write(Db db, db::DbJob job) {
  std::optional<Error> failure;
  try {
    awaitable<void> write = db.write(std::move(job));
    co_await std::move(write);
  } catch (const std::exception& e) {
    failure = as_error(e);  // everything thrown becomes an Error to report
  }
  co_return failure;
}

// Runs `job` like try_write; a failure goes to note_index_failure.
awaitable<void> write_or_note(Db db, std::string ns_key, db::DbJob job) {
  awaitable<std::optional<Error>> write = try_write(db, std::move(job));
  std::optional<Error> failure = co_await std::move(write);
  if (!failure) co_return;
  awaitable<void> note = note_index_failure(std::move(db), std::move(ns_key), std::move(*failure));
  co_await std::move(note);
}

}  // namespace

void journal(db::Conn& conn, std::int64_t ns, std::string_view path, std::string_view kind,
             std::int64_t at) {
  db::Stmt(conn, "INSERT INTO changes (ns, path, kind, at) VALUES (?1, ?2, ?3, ?4)")
      .bind(1, ns).bind(2, path).bind(3, kind).bind(4, at).run();
}

awaitable<void> record_object(std::optional<Db> db, std::string ns_key, std::string key,
                              std::uint64_t size) {
  if (!db) co_return;
  // The time is taken once so the store record and the journal row share it.
  std::int64_t at = format::unix_now();
  // ns_key is captured by copy because it is moved into write_or_note below, and the job may run
  // later.
  auto job = [ns_key, key, size, at](db::Conn& conn) {
    std::int64_t ns = store::namespace_id(conn, ns_key);
    // A key ending in a slash is recorded as a folder; any other key as one file with its size.
    if (!key.empty() && key.back() == '/') {
      store::record_folder(conn, ns, key, at);
    } else {
      store::record_files(conn, ns, {store::WrittenFile{key, size, at}}, at);
    }
    journal(conn, ns, key, "write", at);
  };
  awaitable<void> write = write_or_note(std::move(*db), std::move(ns_key), db::DbJob(std::move(job)));
  co_await std::move(write);
}

awaitable<void> delete_objects(std::optional<Db> db, std::string ns_key,
                               std::vector<store::DeletedEntry> entries) {
  // An empty list writes nothing, not even a journal row.
  if (!db || entries.empty()) co_return;
  auto job = [ns_key, entries](db::Conn& conn) {
    std::int64_t ns = store::namespace_id(conn, ns_key);
    store::delete_entries(conn, ns, entries);
    for (const store::DeletedEntry& entry : entries) {
      // Unlike record_object, each journal row reads the clock anew, so rows from one call may
      // differ in time.
      journal(conn, ns, entry.key, "delete", format::unix_now());
    }
  };
  awaitable<void> write = write_or_note(std::move(*db), std::move(ns_key), db::DbJob(std::move(job)));
  co_await std::move(write);
}

awaitable<void> mark_stale(std::optional<Db> db, std::string ns_key) {
  awaitable<void> note =
      note_index_failure(std::move(db), std::move(ns_key), Error("backend operation did not finish"));
  co_await std::move(note);
}

awaitable<void> note_index_failure(std::optional<Db> db, std::string ns_key, Error error) {
  // Logged first, so the failure is reported even when there is no database to mark.
  format::stderr_line({"core index update failed for namespace ", ns_key, ": ", error.text()});
  if (!db) co_return;
  std::int64_t at = format::unix_now();
  auto job = [ns_key, at](db::Conn& conn) {
    std::int64_t ns = store::namespace_id(conn, ns_key);
    store::mark_index_stale(conn, ns, at);
  };
  // try_write rather than write_or_note, so a failed mark does not lead into another mark.
  awaitable<std::optional<Error>> write = try_write(*db, db::DbJob(std::move(job)));
  std::optional<Error> failure = co_await std::move(write);
  if (failure) {
    format::stderr_line({"core could not mark namespace ", ns_key, " for re-index: ", failure->text()});
  }
}

}  // namespace wexa::write_hook
