// Name-index figures on a real catalogue file of 1,000,000 objects: the load
// through its own thread, the memory the loaded index holds, warm queries
// (scan, ranking and the best 201 for a first page of 200; no hydration), and
// the same queries through `fzf --filter` on the same names, in the same run.
// Then globs on the same catalogue through Vfs::glob, and warm name searches
// through Vfs::search_names (hydration included; for information).
// Prints each figure and whether its goal holds; exits 1 when one does not.
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fcntl.h>

#include <filesystem>
#include <functional>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "bench_support.h"
#include "names_catalogue.h"
#include "wexa/db.h"
#include "wexa/runtime.h"
#include "wexa/search.h"
#include "wexa/store.h"
#include "wexa/vfs/glob.h"
#include "wexa/vfs/vfs.h"

extern char** environ;

using namespace wexa;
using Clock = std::chrono::steady_clock;
using bench::ms_since;

namespace {

constexpr int RUNS = 50;
constexpr int FZF_RUNS = 3;
constexpr std::size_t PAGE = 200;

constexpr double LOAD_GOAL_MS = 3000;
constexpr double BYTES_PER_NAME_GOAL = 32;
constexpr double P50_GOAL_MS = 20;
constexpr double P99_GOAL_MS = 60;
constexpr double GLOB_PREFIX_GOAL_MS = 20;
constexpr double GLOB_ANYWHERE_GOAL_MS = 300;
// The first page of a glob whose matches come early reads a small share of
// the namespace: at most this share of the time a glob that reads every row
// takes, in the same run.
constexpr double GLOB_EARLY_SHARE_GOAL = 0.25;
constexpr double GLOB_PEAK_GROWTH_GOAL_MB = 50;
constexpr int GLOB_PREFIX_RUNS = 20;
constexpr int GLOB_ANYWHERE_RUNS = 5;

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  std::size_t i = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

// `s` followed by spaces up to `width` characters (not bytes).
std::string padded(const std::string& s, std::size_t width) {
  std::size_t chars = 0;
  for (unsigned char c : s) chars += (c & 0xC0) != 0x80;
  return s + std::string(chars < width ? width - chars : 0, ' ');
}

// Resident memory of this process, in bytes.
std::int64_t rss_bytes() {
  std::ifstream in("/proc/self/statm");
  std::int64_t size = 0, resident = 0;
  in >> size >> resident;
  return resident * sysconf(_SC_PAGESIZE);
}

// Starts a new peak at the current resident size; false when the kernel
// refuses.
bool reset_peak_rss() {
  std::ofstream out("/proc/self/clear_refs");
  out << "5";
  out.flush();
  return static_cast<bool>(out);
}

// ---------------------------------------------------------------------------
// fzf, run on a file of the same names.

// Wall time of one `fzf --filter query` over `input`, output discarded.
double time_fzf(const std::string& input, const std::string& query) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, input.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  std::string program = "fzf";
  std::string flag = "--filter";
  std::string q = query;
  char* argv[] = {program.data(), flag.data(), q.data(), nullptr};
  auto start = Clock::now();
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, "fzf", &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  double ms = ms_since(start);
  // fzf exits 1 when nothing matches; anything else but 0 is a failure.
  if (!WIFEXITED(status) || WEXITSTATUS(status) > 1) return -1;
  return ms;
}

}  // namespace

int main() {
  testing::TempHome home;
  unsetenv("FZF_DEFAULT_OPTS");
  bool met = true;
  auto goal = [&met](bool ok, const char* what) {
    std::printf("  %s: %s\n", what, ok ? "goal met" : "goal MISSED");
    met = met && ok;
  };
  {
    std::optional<Db> opened = Db::open_shared();
    if (!opened) return 2;
    const Db db = *opened;

    auto build_start = Clock::now();
    std::int64_t ns = 0;
    // The mount the globs and searches go through: the whole bucket of the
    // catalogue's namespace. Nothing here sends a request.
    vfs::Mount mount;
    mount.name = "m";
    mount.profile.endpoint = "http://127.0.0.1:9";
    mount.profile.bucket = "bench";
    std::vector<std::string> names = bench::build_catalogue(db, mount.namespace_key(), ns);
    std::printf("catalogue: %zu objects built in %.0f ms\n", names.size(), ms_since(build_start));
    std::string names_file = (home.path() / "names.txt").string();
    {
      std::ofstream out(names_file, std::ios::binary);
      for (const std::string& n : names) out << n << '\n';
    }

    // Load as the name search does, on "wexa-idx-load".
    std::int64_t rss_before = rss_bytes();
    auto load_start = Clock::now();
    search::arm(ns, db, 1);
    search::NameIndex index = runtime::io(search::load_background(db, ns));
    search::finish_load(ns, 1, std::move(index));
    double load_ms = ms_since(load_start);
    std::int64_t rss_after = rss_bytes();

    std::size_t entries = 0;
    std::size_t name_bytes = 0;
    {
      std::shared_ptr<search::Slot> slot = search::clone_slot(ns);
      std::shared_lock lock(slot->lock);
      entries = slot->inner.index.ids.size();
      name_bytes = slot->inner.index.text.size() - entries;  // without the NULs
    }
    double per_name = (static_cast<double>(rss_after - rss_before) - static_cast<double>(name_bytes)) /
                      static_cast<double>(entries);
    std::printf("\nload: %zu entries in %.0f ms (goal <= %.0f ms)\n", entries, load_ms, LOAD_GOAL_MS);
    goal(load_ms <= LOAD_GOAL_MS, "load time");
    std::printf("memory: RSS %.1f MiB before, %.1f MiB after; names %.1f MiB (%.1f bytes each)\n",
                static_cast<double>(rss_before) / 1048576, static_cast<double>(rss_after) / 1048576,
                static_cast<double>(name_bytes) / 1048576, static_cast<double>(name_bytes) / static_cast<double>(entries));
    std::printf("  %.1f bytes per name beyond its own bytes (goal <= %.0f)\n", per_name, BYTES_PER_NAME_GOAL);
    goal(per_name <= BYTES_PER_NAME_GOAL, "memory per name");

    const std::vector<std::string>& queries = bench::NAME_QUERIES;

    std::printf("\nwarm queries: best %zu of the ranking, %d runs each (goals p50 <= %.0f ms, p99 <= %.0f ms)\n",
                PAGE + 1, RUNS, P50_GOAL_MS, P99_GOAL_MS);
    std::printf("fzf: `fzf --filter q` on the same names, best of %d runs; its time includes starting the\n"
                "process and reading %zu lines, ours starts from the loaded index\n\n",
                FZF_RUNS, names.size());
    std::printf("%-16s %9s %9s %9s %10s %10s %8s\n", "query", "matches", "p50 ms", "p99 ms", "full ms", "fzf ms",
                "fzf/p50");
    std::vector<double> all;
    bool latency_ok = true;
    bool fzf_ok = true;
    for (const std::string& q : queries) {
      std::vector<double> times;
      std::size_t kept = search::matching_top(ns, q, nullptr, PAGE + 1).size();  // warm-up
      for (int r = 0; r < RUNS; ++r) {
        auto start = Clock::now();
        std::vector<search::Ranked> top = search::matching_top(ns, q, nullptr, PAGE + 1);
        times.push_back(ms_since(start));
        kept = top.size();
      }
      (void)kept;
      // The whole ranked list, as the plain interface returns it: for reference.
      auto full_start = Clock::now();
      std::size_t matches = search::matching_scores(ns, q, nullptr).size();
      double full_ms = ms_since(full_start);

      double fzf = -1;
      for (int r = 0; r < FZF_RUNS; ++r) {
        double t = time_fzf(names_file, q);
        if (t < 0) {
          fzf = -1;
          break;
        }
        fzf = fzf < 0 ? t : std::min(fzf, t);
      }
      double p50 = percentile(times, 0.50);
      double p99 = percentile(times, 0.99);
      all.insert(all.end(), times.begin(), times.end());
      latency_ok = latency_ok && p50 <= P50_GOAL_MS && p99 <= P99_GOAL_MS;
      fzf_ok = fzf_ok && fzf > 0 && p50 < fzf;
      std::printf("%s %9zu %9.2f %9.2f %10.1f %10.1f %8.1f\n", padded(q, 16).c_str(), matches, p50, p99, full_ms,
                  fzf, fzf > 0 ? fzf / p50 : 0.0);
      if (fzf < 0) std::printf("  fzf did not run: it is installed by scripts/setup\n");
    }
    std::printf("\nall queries: p50 %.2f ms, p99 %.2f ms\n", percentile(all, 0.50), percentile(all, 0.99));
    goal(latency_ok, "p50 and p99 of every query");
    goal(fzf_ok, "faster than fzf on every query");

    // Globs through the Vfs: the catalogue job, the matching and the page.
    std::shared_ptr<vfs::Vfs> fs = vfs::Vfs::create({mount}, vfs::OperatorPool(), db);
    struct GlobCase {
      const char* what;
      const char* pattern;
      const char* name_pattern;  // the same on the last segment, to count the share of names
      double goal_ms;
      int runs;
    };
    const GlobCase globs[] = {
        {"literal folder prefix", "/m/Projects/2021/**/*.pdf", nullptr, GLOB_PREFIX_GOAL_MS, GLOB_PREFIX_RUNS},
        {"starting with **", "/m/**/DSC0*.jpg", "DSC0*.jpg", GLOB_ANYWHERE_GOAL_MS, GLOB_ANYWHERE_RUNS},
    };
    std::printf("\nglob through Vfs::glob, first page of %zu, warm (goal on the median), %s\n", PAGE,
                bench::load_average().c_str());
    auto glob_runs = [&](const char* pattern, int runs, std::size_t& got, bool& more) {
      std::vector<double> times;
      for (int r = 0; r <= runs; ++r) {  // the first run only warms up
        auto start = Clock::now();
        vfs::Listing page = runtime::io(fs->glob(vfs::VPath::parse("/m"), pattern, std::nullopt, PAGE));
        double ms = ms_since(start);
        if (r > 0) times.push_back(ms);
        got = page.entries.size();
        more = page.next.has_value();
      }
      return times;
    };
    double anywhere_median = 0;
    std::int64_t anywhere_growth = -1;
    for (const GlobCase& g : globs) {
      std::size_t got = 0;
      bool more = false;
      std::int64_t rss_start = rss_bytes();
      bool peak_reset = g.name_pattern && reset_peak_rss();
      std::vector<double> times = glob_runs(g.pattern, g.runs, got, more);
      std::printf("%-22s %-28s %4zu entries%s  min %.1f ms, median %.1f ms, max %.1f ms (goal <= %.0f ms)\n", g.what,
                  g.pattern, got, more ? " and more" : "", percentile(times, 0), percentile(times, 0.5),
                  percentile(times, 1), g.goal_ms);
      if (g.name_pattern) {
        std::size_t n = 0;
        for (const std::string& name : names) n += vfs::glob::glob_match(g.name_pattern, name);
        std::printf("  %s matches %.2f%% of the names (%zu)\n", g.name_pattern,
                    100.0 * static_cast<double>(n) / static_cast<double>(names.size()), n);
        anywhere_median = percentile(times, 0.5);
        if (peak_reset) anywhere_growth = bench::peak_rss_bytes() - rss_start;
      }
      goal(got > 0 && percentile(times, 0.5) <= g.goal_ms, g.what);
    }
    if (anywhere_growth < 0) {
      std::printf("peak RSS during the ** glob: not measured (/proc/self/clear_refs refused)\n");
    } else {
      std::printf("peak RSS during the ** glob: %.1f MB above the RSS before it (goal <= %.0f MB)\n",
                  static_cast<double>(anywhere_growth) / 1e6, GLOB_PEAK_GROWTH_GOAL_MB);
    }
    goal(anywhere_growth >= 0 &&
             static_cast<double>(anywhere_growth) / 1e6 <= GLOB_PEAK_GROWTH_GOAL_MB,
         "peak RSS growth of the ** glob");
    {
      // A pattern that matches nothing reads every row of the namespace; the
      // first page of the ** glob above, whose matches come early, must not.
      std::size_t got = 0;
      bool more = false;
      std::vector<double> times = glob_runs("/m/**/no-such-name.none", 3, got, more);
      double all_rows = percentile(times, 0.5);
      double share = anywhere_median / all_rows;
      std::printf("%-22s %-28s %4zu entries  median %.1f ms: the ** glob's first page took %.1f%% of it "
                  "(goal <= %.0f%%), %s\n",
                  "reading every row", "/m/**/no-such-name.none", got, all_rows, 100 * share,
                  100 * GLOB_EARLY_SHARE_GOAL, bench::load_average().c_str());
      goal(got == 0 && share <= GLOB_EARLY_SHARE_GOAL, "first page of the ** glob without reading the rest");
    }
    {
      // For reference: one statement that joins every folder with its
      // objects and sorts them by key, up to its first row. It sorts every
      // row of the range before the first one comes out, whatever the page
      // needs; the glob walks the indexes in key order instead.
      std::vector<double> times;
      for (int r = 0; r < GLOB_ANYWHERE_RUNS; ++r) {
        times.push_back(runtime::io(db.read([ns](db::Conn& c) {
          sqlite3_stmt* q = c.cached(
              "SELECT d.path, o.name, o.is_dir, o.size, o.modified, o.etag FROM dirs d JOIN objects o ON "
              "o.dir = d.id WHERE d.ns = ?1 AND d.path >= ?2 AND d.path < ?3 AND d.path || o.name >= ?4 "
              "AND d.path || o.name < ?5 ORDER BY d.path || o.name || CASE WHEN o.is_dir THEN '/' ELSE '' "
              "END");
          const std::string top = "\xF4\x8F\xBF\xBF";
          sqlite3_bind_int64(q, 1, ns);
          sqlite3_bind_text(q, 2, "", 0, SQLITE_STATIC);
          sqlite3_bind_text(q, 3, top.data(), static_cast<int>(top.size()), SQLITE_TRANSIENT);
          sqlite3_bind_text(q, 4, "", 0, SQLITE_STATIC);
          sqlite3_bind_text(q, 5, top.data(), static_cast<int>(top.size()), SQLITE_TRANSIENT);
          auto start = Clock::now();
          sqlite3_step(q);
          double ms = ms_since(start);
          sqlite3_reset(q);
          return ms;
        })));
      }
      std::printf("  for reference, a statement that sorts the whole namespace, up to its first row: median %.1f ms\n",
                  percentile(times, 0.5));
    }

    // Name searches through the Vfs, warm, hydration included: for information.
    const std::vector<std::string> searched = {"report", "img_20", "e", "σημειώσεις", "xyzzy"};
    runtime::io(fs->search_names(vfs::VPath::parse("/m"), "warm-up", PAGE, std::nullopt));  // loads the index
    std::printf("\nsearch_names through the Vfs, first page of %zu, warm, %d runs each (no goal)\n", PAGE, RUNS);
    std::printf("%-16s %6s %9s %9s\n", "query", "hits", "p50 ms", "p99 ms");
    for (const std::string& q : searched) {
      std::vector<double> times;
      std::size_t hits = 0;
      for (int r = 0; r < RUNS; ++r) {
        auto start = Clock::now();
        vfs::NamePage page = runtime::io(fs->search_names(vfs::VPath::parse("/m"), q, PAGE, std::nullopt));
        times.push_back(ms_since(start));
        hits = page.hits.size();
      }
      std::printf("%s %6zu %9.2f %9.2f\n", padded(q, 16).c_str(), hits, percentile(times, 0.5), percentile(times, 0.99));
    }
  }
  return met ? 0 : 1;
}
