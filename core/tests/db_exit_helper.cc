// Exits while catalogue work is still queued, with the handle held by a
// process-wide static. Usage: db_exit_helper <static|leaked|exit-during-job> <db file>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <thread>

#include "wexa/db.h"

using namespace wexa;

namespace {

db::Conn open_conn(const char* path) {
  sqlite3* raw = nullptr;
  sqlite3_open_v2(path, &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
  sqlite3_busy_timeout(raw, 5000);
  return db::Conn(raw);
}

std::optional<Db>& static_db() {
  static std::optional<Db> holder;  // destroyed at exit
  return holder;
}

Db*& leaked_db() {
  static Db* holder = nullptr;  // never destroyed
  return holder;
}

void queue_work(const Db& db, int jobs) {
  db::JobQueue::Sender w = db.writer();
  db::JobQueue::Sender r = db.reader();
  for (int i = 0; i < jobs; ++i) {
    db::DbJob write([](db::Conn& c) {
      c.exec("INSERT INTO t VALUES (1)");
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    });
    // A full writer queue is fine: this process means to exit anyway.
    w->try_push(write);
    db::DbJob read([](db::Conn& c) { c.exec("SELECT count(*) FROM t"); });
    r->try_push(read);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  db::Conn w = open_conn(argv[2]);
  w.exec("PRAGMA journal_mode = WAL; CREATE TABLE IF NOT EXISTS t (v INTEGER);");
  Db db = db::start(std::move(w), open_conn(argv[2]));
  if (std::strcmp(argv[1], "static") == 0) {
    static_db() = db;
    queue_work(db, 200);
    return 0;
  }
  if (std::strcmp(argv[1], "leaked") == 0) {
    leaked_db() = new Db(db);
    queue_work(db, 200);
    return 0;
  }
  if (std::strcmp(argv[1], "exit-during-job") == 0) {
    leaked_db() = new Db(db);
    static_db() = db;
    db::JobQueue::Sender tx = db.writer();
    db::DbJob slow([](db::Conn&) { std::this_thread::sleep_for(std::chrono::milliseconds(200)); });
    tx->try_push(slow);
    queue_work(db, 50);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::exit(0);
  }
  return 2;
}
