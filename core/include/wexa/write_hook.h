// Write hooks: after the file system changes storage, they bring the
// catalogue up to date at once (rows, folder totals, name index) and append
// one row per changed file or folder to the change journal, so the desktop
// application sees the change.
//
// A hook never fails its caller: the storage change stands whatever happens
// here. When the catalogue cannot be updated, or a storage operation ended
// without a known outcome, the hook prints one line on standard error and
// marks the namespace for re-indexing, so the desktop application's next
// index run repairs the rows.
//
// The hooks run in their caller's task and are awaited; their catalogue work
// goes through the writer queue like every other write.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "wexa/async.h"
#include "wexa/db.h"
#include "wexa/error.h"
#include "wexa/store.h"

namespace wexa::write_hook {

// Records a written file of `size` bytes, or a new folder when `key` ends in
// "/", and journals it as "write". Does nothing without a catalogue.
awaitable<void> record_object(std::optional<Db> db, std::string ns_key, std::string key,
                              std::uint64_t size);

// Removes deleted files and folders (a folder with its subtree) and journals
// one "delete" row per entry, in list order. Does nothing without a catalogue
// or entries.
awaitable<void> delete_objects(std::optional<Db> db, std::string ns_key,
                               std::vector<store::DeletedEntry> entries);

// A storage operation ended without a known outcome: reports "backend
// operation did not finish" and marks the namespace for re-indexing.
awaitable<void> mark_stale(std::optional<Db> db, std::string ns_key);

// Prints "core index update failed for namespace <key>: <chain>" (with or
// without a catalogue), then marks the namespace for re-indexing; when that
// fails too, prints "core could not mark namespace <key> for re-index: <chain>".
awaitable<void> note_index_failure(std::optional<Db> db, std::string ns_key, Error error);

// Inserts one change row. REQUIRES: on the writer thread. Throws the database error.
void journal(db::Conn& conn, std::int64_t ns, std::string_view path, std::string_view kind,
             std::int64_t at);

}  // namespace wexa::write_hook
