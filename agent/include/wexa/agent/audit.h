// The audit record: one agent_audit row in the catalogue for every tool call
// and every finished copy, move or delete job. Recording never delays or
// changes the call it describes; a failure only prints a line.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "wexa/db.h"

namespace wexa::agent {

// One row as its caller hands it over.
struct AuditRow {
  std::string workspace;
  std::string client_name;
  std::string client_version;
  std::string tool;
  std::vector<std::string> paths;  // audit paths, see audit::paths
  std::string result;              // "Ok" or the error code
  nlohmann::json trash = nlohmann::json::array();  // stored as given, whatever its kind
  std::uint64_t bytes = 0;
};

namespace audit {

// Seconds a row outlives the newest row written after it.
inline constexpr std::int64_t RETENTION_SECONDS = 30 * 86400;

// Queues `row` for the catalogue's writer and returns at once: it never
// waits, never fails and takes only leaf locks of its own, so callers may
// hold theirs. Without a catalogue the row is dropped silently. A failed
// store prints "agent audit write failed: <chain>" on standard error.
void record(const std::optional<Db>& db, AuditRow row);

// record() in two steps: the row is handed over (and counted by
// wait_for_pending_rows) now, and queued for the writer when the returned
// step runs, so that a call's answer need not wait for the queueing. A step
// destroyed unrun drops the row.
std::function<void()> record_later(const std::optional<Db>& db, AuditRow row);

// Blocks until every row handed to record so far is written or has failed,
// for at most `limit` in all; then, when rows are left, prints one line
// "agent audit write failed: <n> rows not written before exit" ("1 row" for
// one); those rows print no failure line of their own after it, so each lost
// row is told once. The exit calls it once the service has ended, whatever
// ended it: a running job may keep the catalogue's threads alive, and
// another process may hold the write lock, so neither can be what it waits
// for. Not on a runtime worker: it blocks the thread.
void wait_for_pending_rows(std::chrono::milliseconds limit);

// Tests only: `hook` sees every row handed to record, on the caller's thread,
// before the catalogue is looked at; an empty function removes it. The hook
// runs under a lock of its own that nothing else takes.
void TEST_set_record_hook(std::function<void(const AuditRow&)> hook);

// The audit paths of a call's arguments: "path", "from" and "to" in that
// order, each when it is a string that parses as a workspace path, in its
// normal text form ("/docs" gives "/docs/"). Anything else is skipped.
std::vector<std::string> paths(const nlohmann::json& arguments);

// The writer job: inserts `row` stamped `at`, then deletes the rows older
// than at - RETENTION_SECONDS. A failed insert throws and deletes nothing.
// REQUIRES: on the catalogue's writer thread.
void store(db::Conn& conn, const AuditRow& row, std::int64_t at);

}  // namespace audit
}  // namespace wexa::agent
