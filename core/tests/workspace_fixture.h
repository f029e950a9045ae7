// A workspace on a fresh moto bucket behind our fault proxy, with the
// catalogue as a real file under a temporary HOME, for the operations that
// change storage and tell the catalogue: what the bucket holds is read
// straight from moto, what the catalogue holds through a raw connection.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "catalogue_support.h"
#include "ops_fixture.h"
#include "wexa/format.h"
#include "wexa/store.h"

namespace wexa::vfs::test {

using Keys = std::vector<std::string>;

// How a task ended: "ok", the VfsError's debug form, the StorageError's kind,
// or the text of any other error.
template <class T>
std::string outcome(awaitable<T> task) {
  try {
    run(std::move(task));
  } catch (const Error& e) {
    if (const VfsError* v = e.find<VfsError>()) return v->debug();
    if (const s3::StorageError* s = s3::storage_error(e)) return std::string(s3::kind_name(s->kind()));
    return e.text();
  }
  return "ok";
}

inline std::string conflict(std::optional<std::string> etag, bool changed) {
  return VfsError::conflict(std::move(etag), changed).debug();
}

inline std::size_t count_of(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

class WorkspaceTest : public OpsTest {
 protected:
  WorkspaceTest() : db_(Db::open_shared()), raw_(testing::catalogue_file(home_)) {
    if (!db_) throw std::runtime_error("the catalogue did not open");
  }

  // A workspace of `mounts` with the catalogue; its clients have short layers
  // and whatever `adjust` changes.
  std::shared_ptr<Vfs> workspace_of(std::vector<Mount> mounts,
                                    std::function<void(s3::ClientConfig&)> adjust = {}) {
    OperatorPool pool;
    pool.TEST_configure([adjust](s3::ClientConfig& c) {
      c.layers = s3::test::quick_layers();
      if (adjust) adjust(c);
    });
    // Each namespace starts with a recent complete index, as the desktop
    // application leaves it, so that a mark for re-indexing shows as an aged
    // index time: a namespace never indexed keeps none.
    for (const Mount& m : mounts) indexed_recently(m);
    return Vfs::create(std::move(mounts), std::move(pool), db_);
  }

  void indexed_recently(const Mount& m) {
    std::string ns = m.namespace_key();
    runtime::io(db_->write([ns](db::Conn& c) { store::namespace_id(c, ns); }));
    sqlite3_stmt* stmt = nullptr;
    sqlite3_prepare_v2(raw_.raw(), "UPDATE namespaces SET indexed_at = ?2 WHERE key = ?1", -1, &stmt, nullptr);
    sqlite3_bind_text(stmt, 1, ns.data(), static_cast<int>(ns.size()), SQLITE_TRANSIENT);
    sqlite3_bind_int64(stmt, 2, format::unix_now() - 10);
    sqlite3_step(stmt);
    sqlite3_finalize(stmt);
  }

  // Every key of `of` (the test's bucket by default), in key order.
  Keys keys(const std::string& of = "") const {
    s3::StorageClient client =
        s3::StorageClient::build(s3::test::config_for(moto, of.empty() ? bucket : of));
    s3::Lister lister = client.list("/", s3::ListOptions{true, std::nullopt, std::nullopt});
    Keys out;
    while (std::optional<std::vector<storage::BackendEntry>> page = run(lister.next())) {
      for (const storage::BackendEntry& e : *page) out.push_back(e.path);
    }
    std::sort(out.begin(), out.end());
    return out;
  }

  void put(const std::string& key, const std::string& body) { run(direct().write(key, body)); }
  std::string body_of(const std::string& key) { return run(direct().read(key)); }
  std::string etag_of(const std::string& key) { return run(direct().stat(key)).etag.value_or("none"); }

  // The change journal, "path|kind" in insertion order.
  std::vector<std::string> changes() { return raw_.rows("SELECT path, kind FROM changes ORDER BY id"); }

  // Whether the namespace of `m` is marked for re-indexing: its index time
  // aged by six hours (workspace_of() made it recent).
  bool marked(const Mount& m) {
    sqlite3_stmt* stmt = nullptr;
    sqlite3_prepare_v2(raw_.raw(), "SELECT indexed_at < ?2 FROM namespaces WHERE key = ?1", -1, &stmt, nullptr);
    std::string ns = m.namespace_key();
    sqlite3_bind_text(stmt, 1, ns.data(), static_cast<int>(ns.size()), SQLITE_TRANSIENT);
    sqlite3_bind_int64(stmt, 2, format::unix_now() - 3600);
    bool out = sqlite3_step(stmt) == SQLITE_ROW && sqlite3_column_int(stmt, 0) == 1;
    sqlite3_finalize(stmt);
    return out;
  }

  // Waits, boundedly, until the proxy's request log satisfies `ok`.
  std::vector<Seen> wait_for_log(const std::function<bool(const std::vector<Seen>&)>& ok) const {
    std::vector<Seen> log;
    testing::eventually([&] { return ok(log = proxy->requests()); });
    return log;
  }

  testing::TempHome home_;
  std::optional<Db> db_;
  testing::RawDb raw_;
};

// Keeps every RUNTIME worker busy until release(), so that a task spawned
// meanwhile cannot start before the test has done what it must first.
class RuntimeStall {
 public:
  RuntimeStall() : st_(std::make_shared<State>()) {
    std::size_t workers = runtime::worker_count();
    for (std::size_t i = 0; i < workers; ++i) {
      asio::post(runtime::context(), [st = st_] {
        std::unique_lock lock(st->mu);
        ++st->busy;
        st->changed.notify_all();
        st->changed.wait(lock, [&] { return st->released; });
      });
    }
    std::unique_lock lock(st_->mu);
    if (!st_->changed.wait_for(lock, 20s, [&] { return st_->busy == workers; })) {
      st_->released = true;
      st_->changed.notify_all();
      throw std::runtime_error("not every runtime worker could be held");
    }
  }
  ~RuntimeStall() { release(); }
  RuntimeStall(const RuntimeStall&) = delete;
  RuntimeStall& operator=(const RuntimeStall&) = delete;

  void release() {
    std::lock_guard lock(st_->mu);
    st_->released = true;
    st_->changed.notify_all();
  }

 private:
  // Shared with the held workers, which may wake after this object is gone.
  struct State {
    std::mutex mu;
    std::condition_variable changed;
    std::size_t busy = 0;   // GUARDED_BY(mu)
    bool released = false;  // GUARDED_BY(mu)
  };
  std::shared_ptr<State> st_;
};

}  // namespace wexa::vfs::test
