// Live and stored listings of 100,000 keys. Prints its figures and whether
// each goal holds; exits 1 when one is missed.
//
// 1. storage::list_tree of 100,000 keys, once as a flat folder and once as a
//    tree three levels deep, on the fast listing server (testing/) with 20 ms
//    added to every answer: sharded, serial (the start-after capability
//    switched off) and awscli's list-objects-v2, which pages through the
//    same listing itself. Sharded / serial is printed without a goal: splits
//    come only after full pages and from the keys at hand, which caps the
//    gain on these shapes. Goals: sharded at most a quarter of awscli on the
//    flat folder and at most 0.6 of it on the tree, and every listing
//    delivers each key exactly once.
// 2. A page of 200 from the stored listing of a 100,000-entry folder
//    (Vfs::list without fresh) at its start, middle and end. Goal: median at
//    most 10 ms at each. Also prints the time to page through the whole
//    folder.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <sstream>
#include <string>
#include <unordered_set>
#include <vector>

#include "bench_support.h"
#include "wexa/runtime.h"
#include "wexa/s3/client.h"
#include "wexa/storage.h"
#include "wexa/testing/list_server.h"
#include "wexa/testing/support.h"
#include "wexa/vfs/vfs.h"

using namespace wexa;
using Clock = std::chrono::steady_clock;
using bench::goal;
using bench::median;
using bench::ms_since;

namespace {

constexpr int KEYS = 100'000;
constexpr int LATENCY_MS = 20;
constexpr int ROUNDS = 3;
constexpr int PAGE_ROUNDS = 11;
constexpr std::size_t PAGE = 200;
constexpr double PAGE_GOAL_MS = 10;

// Keys delivered, and whether one came twice or an error ended the listing.
struct Tally {
  std::size_t keys = 0;
  std::size_t unique = 0;
  bool failed = false;
  bool exact() const { return !failed && keys == KEYS && unique == KEYS; }
};

awaitable<Tally> count(storage::BatchStream stream) {
  Tally t;
  std::unordered_set<std::string> seen;
  seen.reserve(KEYS);
  for (;;) {
    std::optional<storage::BatchItem> item = co_await stream.recv();
    if (!item) break;
    if (!item->ok()) {
      std::fprintf(stderr, "listing failed: %s\n", item->error().text().c_str());
      t.failed = true;
      break;
    }
    for (const storage::Entry& e : item->value()) seen.insert(e.path.str());
    t.keys += item->value().size();
  }
  t.unique = seen.size();
  co_return t;
}

s3::StorageClient client(const testing::ListServer& server, bool start_after) {
  s3::ClientConfig c = bench::server_config(server.endpoint(), server.bucket());
  c.capabilities.list_start_after = start_after;
  return s3::StorageClient::build(c);
}

Tally aws_list(const testing::ListServer& server, const std::string& prefix) {
  static const std::map<std::string, std::string> env = {
      {"AWS_ACCESS_KEY_ID", "testing"},   {"AWS_SECRET_ACCESS_KEY", "testing"},
      {"AWS_DEFAULT_REGION", "us-east-1"}, {"AWS_CONFIG_FILE", "/dev/null"},
      {"AWS_SHARED_CREDENTIALS_FILE", "/dev/null"}, {"AWS_EC2_METADATA_DISABLED", "true"},
      {"NO_PROXY", "*"}};
  testing::ProcessResult r = testing::run_process(
      {"aws", "s3api", "list-objects-v2", "--endpoint-url", server.endpoint(), "--bucket",
       server.bucket(), "--prefix", prefix, "--query", "Contents[].Key", "--output", "text"},
      env);
  Tally t;
  if (r.exit_code != 0) {
    std::fprintf(stderr, "awscli failed: %s\n", r.err.c_str());
    t.failed = true;
    return t;
  }
  std::unordered_set<std::string> seen;
  std::istringstream words(r.out);
  for (std::string key; words >> key;) {
    ++t.keys;
    seen.insert(key);
  }
  t.unique = seen.size();
  return t;
}

struct Figure {
  std::vector<double> ms;
  bool exact = true;
  void add(double m, const Tally& t) {
    ms.push_back(m);
    exact = exact && t.exact();
  }
};

// Figure 1 for one key set; false when a goal is missed.
bool live_listing(const testing::ListServer& server, const std::string& prefix, const char* shape,
                  double peer_ratio, const char* peer_goal) {
  Figure sharded, serial, peer;
  for (int round = 0; round < ROUNDS; ++round) {
    auto start = Clock::now();
    Tally t = runtime::io(count(storage::list_tree(client(server, true), prefix)));
    sharded.add(ms_since(start), t);

    start = Clock::now();
    t = runtime::io(count(storage::list_tree(client(server, false), prefix)));
    serial.add(ms_since(start), t);

    start = Clock::now();
    t = aws_list(server, prefix);
    peer.add(ms_since(start), t);
  }
  double a = median(sharded.ms), b = median(serial.ms), c = median(peer.ms);
  std::printf("list_tree of %d keys, %s, %d ms per request, median of %d:\n", KEYS, shape,
              LATENCY_MS, ROUNDS);
  std::printf("  sharded  %8.0f ms\n", a);
  std::printf("  serial   %8.0f ms  (sharded / serial %.3f)\n", b, a / b);
  std::printf("  awscli   %8.0f ms  (sharded / awscli %.3f)\n", c, a / c);
  bool ok = true;
  ok &= goal(peer_goal, a <= c * peer_ratio);
  ok &= goal("every key exactly once (sharded, serial, awscli)",
             sharded.exact && serial.exact && peer.exact);
  return ok;
}

// Figure 2; false when a goal is missed.
bool stored_page(const testing::ListServer& server) {
  testing::TempHome home;
  std::optional<Db> db = Db::open_shared();
  if (!db) {
    std::fprintf(stderr, "the catalogue did not open\n");
    return false;
  }
  vfs::Mount mount;
  mount.name = "big";
  mount.prefix = "flat";
  mount.profile.name = "p";
  mount.profile.endpoint = server.endpoint();
  mount.profile.bucket = server.bucket();
  mount.profile.access_key_id = "testing";
  mount.profile.secret_access_key = "testing";
  std::shared_ptr<vfs::Vfs> fs = vfs::Vfs::create({mount}, vfs::OperatorPool(), db);
  vfs::VPath folder = vfs::VPath::parse("/big/");

  // Listed live once, which stores it.
  vfs::Listing first = runtime::io(fs->list(folder, std::nullopt, 200, /*fresh=*/true));
  bool ok = first.live && first.entries.size() == 200;

  // The start, the middle and the end of the folder.
  const std::pair<const char*, std::optional<std::string>> spots[] = {
      {"start", std::nullopt},
      {"middle", "/big/file-" + std::to_string(KEYS / 2)},
      {"end", "/big/file-" + std::to_string(KEYS - static_cast<int>(PAGE) - 1)}};  // the last page
  std::printf("a page of %zu from a stored folder of %d entries, median of %d:\n", PAGE, KEYS, PAGE_ROUNDS);
  bool fast = true;
  for (const auto& [where, after] : spots) {
    std::vector<double> ms;
    for (int round = 0; round < PAGE_ROUNDS; ++round) {
      auto start = Clock::now();
      vfs::Listing l = runtime::io(fs->list(folder, after, PAGE, /*fresh=*/false));
      ms.push_back(ms_since(start));
      ok = ok && !l.live && l.entries.size() == PAGE;
    }
    double p = median(ms);
    std::printf("  %-7s %8.2f ms\n", where, p);
    fast = fast && p <= PAGE_GOAL_MS;
  }

  // The whole folder, page after page.
  auto start = Clock::now();
  std::size_t seen = 0, pages = 0;
  std::optional<std::string> after;
  do {
    vfs::Listing l = runtime::io(fs->list(folder, after, PAGE, /*fresh=*/false));
    seen += l.entries.size();
    ++pages;
    after = l.next;
  } while (after);
  std::printf("  the whole folder: %zu pages, %zu entries in %.0f ms\n", pages, seen, ms_since(start));
  ok = ok && seen == static_cast<std::size_t>(KEYS);

  ok &= goal("pages came from the stored listing, every entry once", ok);
  return goal("page median <= 10 ms at the start, middle and end", fast) && ok;
}

}  // namespace

int main() {
  if (!bench::have_awscli()) return 1;
  testing::ListServerOptions o;
  o.generate = {"flat:" + std::to_string(KEYS) + "@flat/", "tree:3,10,100@tree/"};
  o.latency_ms = LATENCY_MS;
  testing::ListServer server(o);

  bool ok = true;
  ok &= live_listing(server, "flat/", "one flat folder", 0.25, "sharded <= 1/4 of awscli");
  ok &= live_listing(server, "tree/", "a tree 3 levels deep", 0.6, "sharded <= 0.6 of awscli");
  ok &= stored_page(server);
  std::printf("%s\n", ok ? "all goals met" : "a goal was MISSED");
  return ok ? 0 : 1;
}
