// Small helpers over the SQLite C interface for the catalogue's own modules:
// a statement taken from the connection's cache and a transaction.
// Private to wexa_core.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "wexa/db.h"

namespace wexa::db {

// A statement from the connection's cache for the length of a scope. The
// destructor resets it, so a half-read query never keeps a read transaction
// open on the connection.
//
// Bound texts are not copied: they must outlive the last step(). Binding a
// temporary std::string is refused at compile time for that reason.
class Stmt {
 public:
  Stmt(Conn& conn, const char* sql) : raw_(conn.raw()), stmt_(conn.cached(sql)) {}
  ~Stmt() { sqlite3_reset(stmt_); }
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;

  Stmt& bind(int i, std::int64_t v) { return check(sqlite3_bind_int64(stmt_, i, v)); }
  Stmt& bind(int i, bool v) { return check(sqlite3_bind_int(stmt_, i, v ? 1 : 0)); }
  Stmt& bind(int i, std::string_view v) {
    // A null pointer would bind SQL NULL; an empty view is the empty text.
    const char* data = v.data() ? v.data() : "";
    return check(sqlite3_bind_text64(stmt_, i, data, v.size(), SQLITE_STATIC, SQLITE_UTF8));
  }
  Stmt& bind(int i, const std::string& v) { return bind(i, std::string_view(v)); }
  Stmt& bind(int i, std::string&& v) = delete;
  Stmt& bind(int i, const char* v) { return bind(i, std::string_view(v)); }
  Stmt& bind(int i, std::nullopt_t) { return check(sqlite3_bind_null(stmt_, i)); }
  template <class T>
  Stmt& bind(int i, const std::optional<T>& v) {
    if (!v) return bind(i, std::nullopt);
    return bind(i, *v);
  }

  // True with a row to read, false when done; throws the database error.
  bool step() {
    int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    throw sqlite_error(raw_, rc);
  }
  // Makes the statement ready to run again with new bindings.
  void reset() { sqlite3_reset(stmt_); }
  // Runs a statement that returns no rows.
  void run() {
    while (step()) {
    }
  }

  std::int64_t i64(int col) const { return sqlite3_column_int64(stmt_, col); }
  int type(int col) const { return sqlite3_column_type(stmt_, col); }
  bool is_null(int col) const { return type(col) == SQLITE_NULL; }
  std::optional<std::int64_t> opt_i64(int col) const {
    if (is_null(col)) return std::nullopt;
    return i64(col);
  }
  std::string_view text(int col) const {
    const unsigned char* p = sqlite3_column_text(stmt_, col);
    int n = sqlite3_column_bytes(stmt_, col);
    return p ? std::string_view(reinterpret_cast<const char*>(p), static_cast<std::size_t>(n))
             : std::string_view();
  }
  std::optional<std::string_view> opt_text(int col) const {
    if (is_null(col)) return std::nullopt;
    return text(col);
  }

 private:
  Stmt& check(int rc) {
    if (rc != SQLITE_OK) throw sqlite_error(raw_, rc);
    return *this;
  }
  sqlite3* raw_;
  sqlite3_stmt* stmt_;
};

// "BEGIN IMMEDIATE" or "BEGIN DEFERRED" at construction. A transaction that
// writes begins IMMEDIATE: one that reads first and writes later cannot wait
// for the write lock in WAL mode (another writer makes SQLite answer busy at
// once, the busy timeout unused), while IMMEDIATE waits under the timeout.
// DEFERRED is for a read-only snapshot on the reader. commit() runs
// "COMMIT"; when the commit fails and the connection is still inside the
// transaction, "ROLLBACK" runs and the commit's error is thrown. Leaving the
// scope without a commit rolls back. A failing rollback is ignored: there is
// nothing left to undo it with.
class Transaction {
 public:
  enum class Begin { Deferred, Immediate };

  Transaction(Conn& conn, Begin begin) : conn_(conn) {
    conn_.exec(begin == Begin::Deferred ? "BEGIN DEFERRED" : "BEGIN IMMEDIATE");
  }
  ~Transaction() {
    if (!done_) rollback();
  }
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;

  void commit() {
    done_ = true;
    try {
      conn_.exec("COMMIT");
    } catch (...) {
      rollback();
      throw;
    }
  }

 private:
  void rollback() {
    if (!sqlite3_get_autocommit(conn_.raw())) {
      sqlite3_exec(conn_.raw(), "ROLLBACK", nullptr, nullptr, nullptr);
    }
  }
  Conn& conn_;
  bool done_ = false;
};

}  // namespace wexa::db
