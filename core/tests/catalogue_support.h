// Helpers shared by the catalogue tests: a raw connection to inspect and
// arrange the catalogue file behind the catalogue threads' backs, and a
// fixture that opens the catalogue under a temporary HOME.
#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "wexa/db.h"
#include "wexa/runtime.h"
#include "wexa/search.h"
#include "wexa/testing/support.h"

namespace wexa::testing {

inline std::filesystem::path catalogue_file(const TempHome& home) {
  return home.caches() / "metadata.sqlite";
}

// A plain connection with a busy timeout and nothing else: no foreign keys,
// no pragmas, so it can build files the catalogue must cope with.
class RawDb {
 public:
  explicit RawDb(const std::filesystem::path& path) {
    std::filesystem::create_directories(path.parent_path());
    if (sqlite3_open(path.c_str(), &raw_) != SQLITE_OK) throw std::runtime_error("cannot open " + path.string());
    sqlite3_busy_timeout(raw_, 5000);
  }
  ~RawDb() { sqlite3_close_v2(raw_); }
  RawDb(const RawDb&) = delete;
  RawDb& operator=(const RawDb&) = delete;

  sqlite3* raw() const { return raw_; }

  void exec(const std::string& sql) {
    char* msg = nullptr;
    if (sqlite3_exec(raw_, sql.c_str(), nullptr, nullptr, &msg) != SQLITE_OK) {
      std::string text = msg ? msg : "?";
      sqlite3_free(msg);
      throw std::runtime_error(text + " in: " + sql);
    }
  }

  // Each row's columns joined by "|"; NULL reads "NULL".
  std::vector<std::string> rows(const std::string& sql) {
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(raw_, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) {
      throw std::runtime_error(std::string(sqlite3_errmsg(raw_)) + " in: " + sql);
    }
    std::vector<std::string> out;
    int rc;
    while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
      std::string row;
      for (int i = 0; i < sqlite3_column_count(stmt); ++i) {
        if (i > 0) row += '|';
        const unsigned char* t = sqlite3_column_text(stmt, i);
        row += t ? std::string(reinterpret_cast<const char*>(t), sqlite3_column_bytes(stmt, i)) : "NULL";
      }
      out.push_back(std::move(row));
    }
    sqlite3_finalize(stmt);
    if (rc != SQLITE_DONE) throw std::runtime_error(std::string(sqlite3_errmsg(raw_)) + " in: " + sql);
    return out;
  }

  // The first column of the first row; "" without a row.
  std::string one(const std::string& sql) {
    std::vector<std::string> r = rows(sql);
    return r.empty() ? std::string() : r.front();
  }

 private:
  sqlite3* raw_ = nullptr;
};

inline const char* const OLD_CATALOGUE_NS_KEY = "https://s3.example.com\nus-east-1\nbucket\nroot/";

// A catalogue of `version` 1 to 7 at `file`, with rows in every table it has:
// built from the version-8 schema by taking away what each upgrade step adds,
// from the newest step down, so its layout is the one the ladder expects.
inline void make_old_catalogue(const std::filesystem::path& file, int version) {
  {
    std::filesystem::create_directories(file.parent_path());
    db::Conn conn = db::connect(file);
    db::apply_schema(conn);
  }
  RawDb raw(file);
  struct Strip {
    int below;  // applies to fixtures of a lower version
    const char* sql;
  };
  const Strip strips[] = {
      {8, "DROP TABLE agent_audit;"},
      {7, "DROP TABLE changes;"},
      {6, "ALTER TABLE migrations DROP COLUMN source_base; ALTER TABLE migrations DROP COLUMN source_items;"},
      {5, "DROP TABLE migration_objects; DROP TABLE migrations;"},
      {4, "DROP TABLE gateway_metrics; DROP TABLE gateway_latency; DROP TABLE gateway_errors;"},
      {3, "DROP INDEX objects_files_by_size; DROP INDEX objects_files_by_modified; "
          "DROP INDEX objects_files_by_dir;"},
      {2, "DROP TABLE totals_stage; DROP TABLE totals_rebuild; DROP INDEX idx_dirs_ns_id; "
          "ALTER TABLE dirs DROP COLUMN bytes; ALTER TABLE dirs DROP COLUMN files; "
          "ALTER TABLE dirs DROP COLUMN folders; ALTER TABLE namespaces DROP COLUMN totals_exact; "
          "ALTER TABLE namespaces DROP COLUMN totals_stamp;"},
  };
  for (const Strip& s : strips) {
    if (version < s.below) raw.exec(s.sql);
  }
  // Rows in every table the fixture has.
  raw.exec(std::string("INSERT INTO namespaces (id, key, indexed_at, gen) VALUES (1, '") + OLD_CATALOGUE_NS_KEY +
           "', 100, 2);"
           "INSERT INTO dirs (id, ns, path, listed_at, last_used, seen_gen) VALUES "
           "(10, 1, '', 5, 6, 2), (11, 1, 'a/', NULL, 7, 0);"
           "INSERT INTO objects VALUES (100, 10, 'a', 1, 0, NULL, NULL, 2), "
           "(101, 11, 'x.txt', 0, 42, 99, 'e1', 2);"
           "INSERT INTO index_runs VALUES (1, 3, 50, 7);"
           "INSERT INTO index_shards VALUES (1, 0, NULL, 'm', 0);");
  if (version >= 2) raw.exec("INSERT INTO totals_rebuild (ns, phase) VALUES (1, 2);");
  if (version >= 4) raw.exec("INSERT INTO gateway_metrics (hour, bucket, access_key, operation) VALUES (9, 'b', 'k', 'Get');");
  if (version >= 5) {
    raw.exec("INSERT INTO migrations (id, source_namespace, source_prefix, target_namespace, target_prefix, "
             "source_profile, target_profile, options, state, created_at, updated_at) "
             "VALUES (1, 's', 'p/', 't', 'q/', 'sp', 'tp', '{}', 'done', 1, 2);"
             "INSERT INTO migration_objects (job, key, size, state) VALUES (1, 'p/k', 5, 'copied');");
  }
  if (version >= 7) raw.exec("INSERT INTO changes (ns, path, kind, at) VALUES (1, 'a/x.txt', 'write', 77);");
  raw.exec("PRAGMA user_version = " + std::to_string(version));
}

// Records every delta handed to the name index while it lives.
class PublishLog {
 public:
  struct Published {
    std::int64_t ns;
    search::NameDelta delta;
  };
  PublishLog() {
    search::TEST_set_publish_observer([this](std::int64_t ns, const search::NameDelta& d) {
      std::lock_guard lock(mu_);
      log_.push_back(Published{ns, d});
    });
  }
  ~PublishLog() { search::TEST_set_publish_observer({}); }
  PublishLog(const PublishLog&) = delete;
  PublishLog& operator=(const PublishLog&) = delete;

  // What was published since the last call.
  std::vector<Published> take() {
    std::lock_guard lock(mu_);
    return std::exchange(log_, {});
  }

 private:
  std::mutex mu_;
  std::vector<Published> log_;  // GUARDED_BY(mu_)
};

// The catalogue opened under a fresh HOME, with a raw connection beside it.
class CatalogueTest : public ::testing::Test {
 protected:
  CatalogueTest() : db_(open()), raw_(catalogue_file(home_)) {}

  Db& db() { return *db_; }

  template <class F>
  auto write(F f) {
    return runtime::io(db_->write(std::move(f)));
  }
  template <class F>
  auto read(F f) {
    return runtime::io(db_->read(std::move(f)));
  }

  TempHome home_;
  PublishLog published_;
  std::optional<Db> db_;
  RawDb raw_;

 private:
  static std::optional<Db> open() {
    std::optional<Db> db = Db::open_shared();
    if (!db) throw std::runtime_error("the catalogue did not open");
    return db;
  }
};

}  // namespace wexa::testing
