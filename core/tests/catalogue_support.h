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
