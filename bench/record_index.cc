// Records a complete index of one mount's storage in the catalogue under
// HOME, as the desktop application leaves it after an index run: the whole
// namespace listed live through the sharded engine (storage::list_tree), the
// listing of every folder stored with store::save_listing, folders that exist
// only as key prefixes included, and then the namespace's index time.
// bench/grep_bench.py runs it so that grep takes its candidates from the
// catalogue, which it does only for a namespace with a recorded index.
//
// Usage: record_index <workspace> <mount>, with agent.json and profiles.json
// under HOME as the agent reads them. Prints one line with what it stored;
// exits 1 on any failure.
#include <sqlite3.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "bench_support.h"
#include "wexa/agent/config.h"
#include "wexa/db.h"
#include "wexa/error.h"
#include "wexa/format.h"
#include "wexa/profile.h"
#include "wexa/runtime.h"
#include "wexa/storage.h"
#include "wexa/store.h"
#include "wexa/vfs/vfs.h"

using namespace wexa;
using Clock = std::chrono::steady_clock;

namespace {

// Folder path ("" for the bucket root) to its entries by path.
using Folders = std::map<std::string, std::map<std::string, storage::Entry>>;

storage::Entry folder_entry(const std::string& path) {
  storage::Entry e;
  e.path = SharedStr(path);
  e.name = SharedStr(std::string(storage::last_segment(path)));
  e.is_dir = true;
  return e;
}

// Puts `e` into the listing of its folder. Every folder between the root and
// it gets a listing and its entry in its parent, marker or not: a listing of
// one level reports such a folder as a common prefix.
void place(Folders& folders, storage::Entry e) {
  const std::string key = e.path.str();
  std::size_t from = 0;
  for (;;) {
    std::size_t slash = key.find('/', from);
    std::string folder = key.substr(0, from);
    if (slash == std::string::npos || slash + 1 == key.size()) {
      if (e.is_dir) folders[key];
      folders[folder].insert_or_assign(key, std::move(e));
      return;
    }
    std::string child = key.substr(0, slash + 1);
    folders[folder].try_emplace(child, folder_entry(child));
    folders[child];
    from = slash + 1;
  }
}

awaitable<std::size_t> gather(storage::BatchStream stream, std::shared_ptr<Folders> folders) {
  std::size_t listed = 0;
  for (;;) {
    std::optional<storage::BatchItem> item = co_await stream.recv();
    if (!item) break;
    if (!item->ok()) throw item->error();
    for (storage::Entry& e : item->value()) {
      ++listed;
      place(*folders, std::move(e));
    }
  }
  co_return listed;
}

int record(const std::string& workspace_name, const std::string& mount_name) {
  agent::Config config = agent::Config::load_at(profile::state_path("agent.json"));
  const agent::Workspace& workspace = config.workspace(workspace_name);
  std::optional<Db> db = Db::open_shared();
  if (!db) fail("the catalogue did not open");
  std::shared_ptr<vfs::Vfs> fs = workspace.resolve(profile::load(), db);
  vfs::Resolved root = fs->resolve(vfs::VPath::parse("/" + mount_name + "/"), /*write=*/false, /*full=*/false);
  const std::string ns_key = root.mount->namespace_key();

  // The index covers the namespace, not only the mount's prefix.
  const std::int64_t started_at = format::unix_now();
  Clock::time_point start = Clock::now();
  auto folders = std::make_shared<Folders>();
  (*folders)[""];
  std::size_t listed = runtime::io(gather(storage::list_tree(root.client, "/"), folders));
  double list_ms = bench::ms_since(start);

  start = Clock::now();
  runtime::io(db->write([ns_key, folders, started_at](db::Conn& c) {
    std::int64_t ns = store::namespace_id(c, ns_key);
    for (const auto& [folder, by_path] : *folders) {  // parents before their subfolders
      std::vector<storage::Entry> entries;
      entries.reserve(by_path.size());
      for (const auto& [path, e] : by_path) entries.push_back(e);
      store::save_listing(c, ns, folder, entries, started_at);
    }
    sqlite3_stmt* mark = c.cached("UPDATE namespaces SET indexed_at = ?1 WHERE id = ?2");
    sqlite3_bind_int64(mark, 1, started_at);
    sqlite3_bind_int64(mark, 2, ns);
    int rc = sqlite3_step(mark);
    sqlite3_reset(mark);
    if (rc != SQLITE_DONE) throw db::sqlite_error(c.raw(), rc);
  }));
  std::printf("recorded a complete index of /%s: %zu entries in %zu folders, listed in %.0f ms, stored in %.0f ms\n",
              mount_name.c_str(), listed, folders->size(), list_ms, bench::ms_since(start));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: record_index <workspace> <mount>\n");
    return 1;
  }
  try {
    return record(argv[1], argv[2]);
  } catch (const Error& e) {
    std::fprintf(stderr, "record_index: %s\n", e.text().c_str());
  } catch (const std::exception& e) {
    std::fprintf(stderr, "record_index: %s\n", e.what());
  }
  return 1;
}
