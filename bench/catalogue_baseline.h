// The catalogue benchmarks' yardstick, measured in the same run as the figure
// it judges: one transaction of BASELINE_ROWS plain prepared INSERTs into
// `objects`, through the writer thread, in a namespace and folder of its own.
#pragma once

#include <sqlite3.h>

#include <chrono>
#include <cstdint>
#include <string>

#include "wexa/db.h"
#include "wexa/error.h"
#include "wexa/runtime.h"
#include "wexa/store.h"

namespace wexa::bench {

inline constexpr int BASELINE_ROWS = 100'000;

inline std::string baseline_name(int i) { return "object-" + std::to_string(i) + ".dat"; }

// Milliseconds for the baseline's transaction; `round` keeps each run's rows
// apart (namespace "baseline-<round>").
inline double baseline_ms(const Db& db, int round) {
  auto start = std::chrono::steady_clock::now();
  runtime::io(db.write([round](db::Conn& c) {
    std::int64_t ns = store::namespace_id(c, "baseline-" + std::to_string(round));
    c.exec("BEGIN");
    sqlite3_stmt* dir = c.cached("INSERT INTO dirs (ns, path, last_used) VALUES (?1, 'base/', 0)");
    sqlite3_bind_int64(dir, 1, ns);
    sqlite3_step(dir);
    std::int64_t dir_id = sqlite3_last_insert_rowid(c.raw());
    sqlite3_stmt* insert = c.cached(
        "INSERT INTO objects (dir, name, is_dir, size, modified, etag, seen_gen) VALUES (?1, ?2, 0, ?3, ?4, ?5, 0)");
    for (int i = 0; i < BASELINE_ROWS; ++i) {
      std::string name = baseline_name(i);
      sqlite3_bind_int64(insert, 1, dir_id);
      sqlite3_bind_text(insert, 2, name.c_str(), static_cast<int>(name.size()), SQLITE_STATIC);
      sqlite3_bind_int64(insert, 3, i * 7);
      sqlite3_bind_int64(insert, 4, 1700000000 + i);
      sqlite3_bind_text(insert, 5, "0123456789abcdef0123456789abcdef", 32, SQLITE_STATIC);
      if (sqlite3_step(insert) != SQLITE_DONE) throw Error("baseline insert failed");
      sqlite3_reset(insert);
    }
    c.exec("COMMIT");
  }));
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace wexa::bench
