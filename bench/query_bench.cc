// The query tools through the wexa-agent binary (raw JSON lines on its pipes,
// one call at a time after the handshake) against the file system's own calls
// in this process, in one run:
// - ls of a stored 10,000-entry folder: pages of 200 at the start, middle and
//   end, after 100 warm-up pages on each side, and paging through it all;
//   goal: pipeline page p50 <= 1.5x Vfs::list.
//   The pipeline clock runs from writing the request until its answer line
//   has arrived whole: then the server's work is done and the page is in the
//   client's hands, as a Listing is when Vfs::list returns. Parsing the line
//   (about 30 KB) is the client's own cost, and its library's; it is timed
//   apart and printed beside, not counted.
// - search over the names catalogue of 1,000,000 names, its 20 queries, limit
//   200; goal: pipeline p50 <= 2x Vfs::search_names.
// - ls depth 2, fresh, over 200 folders of 50 files on the fast list server,
//   paged to the end: list requests (counted by the fault proxy) and time per
//   page; goal: no call lists a folder live more than once.
// - ls depth 2, fresh, limit 1000, of one 5,000-file folder, paged to the
//   end, in a HOME and agent of its own; goals: no call makes more list
//   requests than one live listing of the folder, and the last page p50 <= 3x
//   a depth-1 fresh page of the folder.
// The binary runs under the temporary HOME whose catalogue this program builds
// first, so both sides read the same stored listing and names.
// Prints each figure and whether its goal holds; exits 1 when one does not.
#include <chrono>
#include <cstdlib>
#include <csignal>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent_process.h"
#include "bench_support.h"
#include "names_catalogue.h"
#include "wexa/agent/tools/tools.h"
#include "wexa/db.h"
#include "wexa/format.h"
#include "wexa/profile.h"
#include "wexa/runtime.h"
#include "wexa/store.h"
#include "wexa/testing/fault_proxy.h"
#include "wexa/testing/list_requests.h"
#include "wexa/testing/list_server.h"
#include "wexa/testing/support.h"
#include "wexa/vfs/vfs.h"

using namespace wexa;
using Clock = std::chrono::steady_clock;
using nlohmann::json;

namespace {

constexpr int RUNS = 50;
// An ls page takes under a millisecond: more runs steady its median on a
// shared machine.
constexpr int LS_RUNS = 300;
constexpr int LS_WARMUP = 100;
constexpr std::size_t PAGE = 200;
constexpr int FOLDER_ENTRIES = 10'000;
constexpr double RATIO_GOAL = 2.0;
constexpr double LS_RATIO_GOAL = 1.5;

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[static_cast<std::size_t>(p * static_cast<double>(v.size() - 1))];
}

struct Figures {
  double p50 = 0;
  double p99 = 0;
};

Figures figures(const std::vector<double>& ms) { return {percentile(ms, 0.50), percentile(ms, 0.99)}; }

vfs::Mount offline_mount(const std::string& name, const std::string& bucket) {
  Profile p;
  p.name = "off";
  p.endpoint = "http://127.0.0.1:9";  // never asked: stored listings and the catalogue answer
  p.region = "us-east-1";
  p.bucket = bucket;
  return vfs::Mount{name, p, bucket, "", vfs::MountMode::Read};
}

}  // namespace

// The fresh walks: how often one call lists a folder live, from the fault
// proxy's log, and what a walk's last page costs against a depth-1 page.
namespace {

constexpr std::size_t WALK_LIMIT = 1000;
constexpr int WALK_FOLDER_FILES = 5'000;
constexpr int WALK_ROUNDS = 5;
constexpr double LAST_PAGE_GOAL = 3.0;

// The listings of one call: the proxy was reset before it.
struct CallListings {
  int requests = 0;  // ListObjectsV2 requests
  int folders = 0;   // folders listed live
  int most = 0;      // live listings of the folder listed most often
};

CallListings call_listings(const testing::FaultProxy& proxy) {
  std::vector<testing::FaultProxy::Request> log = proxy.requests();
  CallListings out;
  out.requests = testing::list_requests(log);
  for (const auto& [folder, times] : testing::live_listings(log)) {
    ++out.folders;
    out.most = std::max(out.most, times);
  }
  return out;
}

// ls depth 2, fresh, over the list server's tree, paged to the end.
bool tree_walk(bench::AgentProcess& server, testing::FaultProxy& proxy) {
  std::printf("\nls depth 2, fresh, over 200 folders of 50 files on the list server, limit %zu, to the end "
              "(every call walks from the start; goal: no folder listed live twice in one call)\n",
              PAGE);
  json walk = {{"path", "/t/"}, {"depth", 2}, {"fresh", true}, {"limit", PAGE}};
  int most = 0;
  for (int page = 1;; ++page) {
    proxy.reset();
    Clock::time_point start = Clock::now();
    json data = server.call("ls", walk);
    double ms = bench::ms_since(start);
    CallListings got = call_listings(proxy);
    most = std::max(most, got.most);
    std::printf("  page %2d: %3zu entries, %4d list requests, %3d folders listed live, at most %d times each, "
                "%7.1f ms\n",
                page, data["entries"].size(), got.requests, got.folders, got.most, ms);
    if (!data["cut"].get<bool>()) break;
    walk["cursor"] = data["cursor"];
  }
  std::printf("  live listings of one folder in one call: at most %d (goal: <= 1); %s\n", most,
              bench::load_average().c_str());
  return bench::goal("tree walk lists each folder live at most once per call", most <= 1);
}

// ls depth 2, fresh, limit 1000, of one folder of 5,000 files, paged to the
// end, against a depth-1 fresh page of the same folder, interleaved round by
// round. Its own HOME, list server and agent: the folder sits alone.
bool folder_walk() {
  testing::TempHome home;
  testing::ListServerOptions options;
  options.generate = {"flat:" + std::to_string(WALK_FOLDER_FILES) + "@big/"};
  testing::ListServer listed(options);
  testing::FaultProxy proxy(listed.endpoint());
  json profiles = json::array({{{"name", "lp"}, {"endpoint", proxy.endpoint()}, {"region", "us-east-1"},
                                {"bucket", listed.bucket()}, {"access_key_id", "k"}, {"secret_access_key", "s"}}});
  json mounts = json::array(
      {{{"name", "b"}, {"profile", "lp"}, {"bucket", listed.bucket()}, {"prefix", ""}, {"mode", "read"}}});
  testing::write_file(home.app_support() / "profiles.json", profiles.dump());
  testing::write_file(home.app_support() / "agent.json",
                      json{{"workspaces", json::array({{{"name", "walk"}, {"mounts", mounts}}})}}.dump());
  bench::AgentProcess agent("walk");

  std::printf("\nls of a folder of %d files on the list server, fresh, limit %zu: depth 2 paged to the end "
              "against a depth-1 page, %d rounds (goals: list requests per call <= one live listing of the "
              "folder; last page p50 <= %.0fx depth-1 page p50)\n",
              WALK_FOLDER_FILES, WALK_LIMIT, WALK_ROUNDS, LAST_PAGE_GOAL);
  json page_args = {{"path", "/b/big/"}, {"fresh", true}, {"limit", WALK_LIMIT}};
  agent.call("ls", page_args);  // the first save inserts every row; later ones find them unchanged
  std::vector<double> page_ms, last_ms;
  int one_listing = 0;  // list requests of one live listing of the folder
  int most_requests = 0, most_listings = 0;
  for (int round = 0; round < WALK_ROUNDS; ++round) {
    proxy.reset();
    Clock::time_point start = Clock::now();
    json page = agent.call("ls", page_args);
    page_ms.push_back(bench::ms_since(start));
    if (page["entries"].size() != WALK_LIMIT) throw std::runtime_error("short depth-1 page");
    one_listing = std::max(one_listing, call_listings(proxy).requests);

    json walk = page_args;
    walk["depth"] = 2;
    std::size_t seen = 0;
    for (int n = 1;; ++n) {
      proxy.reset();
      start = Clock::now();
      json data = agent.call("ls", walk);
      double ms = bench::ms_since(start);
      CallListings got = call_listings(proxy);
      most_requests = std::max(most_requests, got.requests);
      most_listings = std::max(most_listings, got.most);
      seen += data["entries"].size();
      if (round == 0) {
        std::printf("  page %d: %4zu entries, %3d list requests, %d live listings, %8.1f ms\n", n,
                    data["entries"].size(), got.requests, got.most, ms);
      }
      if (!data["cut"].get<bool>()) {
        last_ms.push_back(ms);
        break;
      }
      walk["cursor"] = data["cursor"];
    }
    if (seen != static_cast<std::size_t>(WALK_FOLDER_FILES)) throw std::runtime_error("the walk missed entries");
  }
  bool met = true;
  std::printf("  list requests per call: at most %d; one live listing of the folder: %d; live listings of it in "
              "one call: at most %d (goal: <= 1); %s\n",
              most_requests, one_listing, most_listings, bench::load_average().c_str());
  met &= bench::goal("walk list requests per call <= one live listing of the folder",
                     most_listings <= 1 && most_requests <= one_listing);
  double last = bench::median(last_ms), single = bench::median(page_ms);
  std::printf("  last page p50 %.1f ms; depth-1 fresh page p50 %.1f ms; ratio %.2f (goal: <= %.0f); %s\n", last,
              single, last / single, LAST_PAGE_GOAL, bench::load_average().c_str());
  met &= bench::goal("walk last page <= 3x depth-1 fresh page", last <= LAST_PAGE_GOAL * single);
  return met;
}

}  // namespace

int main() {
  signal(SIGPIPE, SIG_IGN);
  bool all_met = true;
  try {
    testing::TempHome home;
    testing::ListServerOptions tree_options;
    tree_options.generate = {"tree:1,200,50"};
    testing::ListServer tree(tree_options);
    testing::FaultProxy proxy(tree.endpoint());

    json profiles = json::array({
        {{"name", "off"}, {"endpoint", "http://127.0.0.1:9"}, {"region", "us-east-1"}, {"bucket", "stored"},
         {"access_key_id", "k"}, {"secret_access_key", "s"}},
        {{"name", "lp"}, {"endpoint", proxy.endpoint()}, {"region", "us-east-1"}, {"bucket", tree.bucket()},
         {"access_key_id", "k"}, {"secret_access_key", "s"}},
    });
    json mounts = json::array({
        {{"name", "s"}, {"profile", "off"}, {"bucket", "stored"}, {"prefix", ""}, {"mode", "read"}},
        {{"name", "n"}, {"profile", "off"}, {"bucket", "names"}, {"prefix", ""}, {"mode", "read"}},
        {{"name", "t"}, {"profile", "lp"}, {"bucket", tree.bucket()}, {"prefix", ""}, {"mode", "read"}},
    });
    testing::write_file(home.app_support() / "profiles.json", profiles.dump());
    testing::write_file(home.app_support() / "agent.json",
                        json{{"workspaces", json::array({{{"name", "bench"}, {"mounts", mounts}}})}}.dump());

    std::optional<Db> db = Db::open_shared();
    if (!db) throw std::runtime_error("the catalogue did not open");
    vfs::Mount stored = offline_mount("s", "stored");
    vfs::Mount names = offline_mount("n", "names");
    std::vector<std::string> paths;
    runtime::io(db->write([key = stored.namespace_key(), &paths](db::Conn& c) {
      std::int64_t ns = store::namespace_id(c, key);
      std::vector<storage::Entry> entries;
      for (int i = 0; i < FOLDER_ENTRIES; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "file-%05d.txt", i);
        storage::Entry e;
        e.path = SharedStr("big/" + std::string(name));
        e.name = SharedStr(std::string(name));
        e.size = static_cast<std::uint64_t>(i);
        e.modified = 1'700'000'000;
        entries.push_back(e);
        paths.push_back("/s/big/" + std::string(name));
      }
      store::save_listing(c, ns, "big/", entries, format::unix_now());
    }));
    std::int64_t names_ns = 0;
    Clock::time_point building = Clock::now();
    bench::build_catalogue(*db, names.namespace_key(), names_ns);
    std::printf("catalogue: %d stored entries, %lld names (%.0f ms)\n", FOLDER_ENTRIES,
                static_cast<long long>(bench::CATALOGUE_OBJECTS), bench::ms_since(building));

    std::shared_ptr<vfs::Vfs> fs = vfs::Vfs::create({stored, names}, vfs::OperatorPool(), db);
    bench::AgentProcess server("bench");

    // --- ls pages ---
    std::printf("\nls of a stored %d-entry folder, pages of %zu, %d runs each (goal: pipeline p50 <= %.1fx "
                "Vfs::list p50)\n",
                FOLDER_ENTRIES, PAGE, LS_RUNS, LS_RATIO_GOAL);
    struct Position {
      const char* name;
      std::optional<std::string> after;
    };
    const Position positions[] = {{"start", std::nullopt},
                                  {"middle", paths[FOLDER_ENTRIES / 2 - 1]},
                                  {"end", paths[FOLDER_ENTRIES - PAGE - 1]}};
    vfs::VPath folder = vfs::VPath::parse("/s/big/");
    // A fresh process's first hundred or so calls run slower (each worker
    // and catalogue reader warms its caches and heap). After a single
    // warm-up call, the first position's median carried them.
    for (int i = 0; i < LS_WARMUP; ++i) {
      server.call("ls", {{"path", "/s/big/"}, {"limit", PAGE}});
      runtime::io(fs->list(folder, std::nullopt, PAGE, false));
    }
    for (const Position& pos : positions) {
      json args = {{"path", "/s/big/"}, {"limit", PAGE}};
      if (pos.after) args["cursor"] = agent::tools::encode_cursor(*pos.after);
      server.call("ls", args);
      runtime::io(fs->list(folder, pos.after, PAGE, false));
      std::vector<double> pipe_ms, parse_ms, core_ms;
      // Interleaved, so that the load of a shared machine falls on both alike.
      for (int i = 0; i < LS_RUNS; ++i) {
        Clock::time_point start = Clock::now();
        std::string line = server.call_line("ls", args);
        pipe_ms.push_back(bench::ms_since(start));
        start = Clock::now();
        json data = server.data_of(line);
        parse_ms.push_back(bench::ms_since(start));
        if (data["entries"].size() != PAGE) throw std::runtime_error("short ls page");
        start = Clock::now();
        vfs::Listing l = runtime::io(fs->list(folder, pos.after, PAGE, false));
        core_ms.push_back(bench::ms_since(start));
        if (l.entries.size() != PAGE) throw std::runtime_error("short list page");
      }
      Figures pipe = figures(pipe_ms), core = figures(core_ms);
      std::printf("  %-6s pipeline p50 %.2f ms p99 %.2f ms; Vfs::list p50 %.2f ms p99 %.2f ms; ratio %.2f; "
                  "client's parse of the answer p50 %.2f ms, not counted (%s)\n",
                  pos.name, pipe.p50, pipe.p99, core.p50, core.p99, pipe.p50 / core.p50, bench::median(parse_ms),
                  bench::load_average().c_str());
      all_met &= bench::goal(("ls page at the " + std::string(pos.name) + " <= 1.5x Vfs::list").c_str(),
                             pipe.p50 <= LS_RATIO_GOAL * core.p50);
    }
    Clock::time_point paging = Clock::now();
    json args = {{"path", "/s/big/"}, {"limit", PAGE}};
    int pages = 0;
    for (;;) {
      json data = server.call("ls", args);
      ++pages;
      if (!data["cut"].get<bool>()) break;
      args["cursor"] = data["cursor"];
    }
    std::printf("  paging through it all: %d pages in %.1f ms\n", pages, bench::ms_since(paging));

    // --- search ---
    std::printf("\nsearch over %lld names: %zu queries, %d runs each, limit %zu (goal: pipeline p50 <= %.0fx "
                "Vfs::search_names p50)\n",
                static_cast<long long>(bench::CATALOGUE_OBJECTS), bench::NAME_QUERIES.size(), RUNS, PAGE, RATIO_GOAL);
    vfs::VPath scope = vfs::VPath::parse("/n/");
    Clock::time_point warming = Clock::now();
    server.call("search", json{{"path", "/n/"}, {"query", "report"}, {"limit", PAGE}});
    runtime::io(fs->search_names(scope, "report", PAGE, std::nullopt));
    std::printf("  warm-up (index loads in both processes): %.0f ms\n", bench::ms_since(warming));
    std::vector<double> pipe_all, core_all;
    for (const std::string& q : bench::NAME_QUERIES) {
      json args = {{"path", "/n/"}, {"query", q}, {"limit", PAGE}};
      std::vector<double> pipe, core;
      for (int i = 0; i < RUNS; ++i) {
        Clock::time_point start = Clock::now();
        server.call("search", args);
        pipe.push_back(bench::ms_since(start));
        start = Clock::now();
        runtime::io(fs->search_names(scope, q, PAGE, std::nullopt));
        core.push_back(bench::ms_since(start));
      }
      pipe_all.insert(pipe_all.end(), pipe.begin(), pipe.end());
      core_all.insert(core_all.end(), core.begin(), core.end());
      Figures p = figures(pipe), c = figures(core);
      std::printf("  %-14s pipeline p50 %7.2f p99 %7.2f ms; core p50 %7.2f p99 %7.2f ms\n", q.c_str(), p.p50, p.p99,
                  c.p50, c.p99);
    }
    Figures pipe = figures(pipe_all), core = figures(core_all);
    std::printf("  all: pipeline p50 %.2f ms p99 %.2f ms; core p50 %.2f ms p99 %.2f ms; ratio %.2f (%s)\n",
                pipe.p50, pipe.p99, core.p50, core.p99, pipe.p50 / core.p50, bench::load_average().c_str());
    all_met &= bench::goal("search p50", pipe.p50 <= RATIO_GOAL * core.p50);

    // --- fresh walks ---
    all_met &= tree_walk(server, proxy);
    all_met &= folder_walk();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "query_bench: %s\n", e.what());
    return 1;
  }
  std::printf("\n%s\n", all_met ? "all goals met" : "goal MISSED");
  return all_met ? 0 : 1;
}
