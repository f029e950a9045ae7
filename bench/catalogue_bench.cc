// Listing-store figures on a real catalogue file, through the catalogue
// threads, measured in one run against a baseline of plain inserts.
// Prints each figure, its ratio to the baseline and whether its goal holds;
// exits 1 when a goal does not hold.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "bench_support.h"
#include "catalogue_baseline.h"
#include "wexa/db.h"
#include "wexa/runtime.h"
#include "wexa/store.h"

using namespace wexa;
using Clock = std::chrono::steady_clock;
using bench::median;
using bench::ms_since;

namespace {

constexpr int ROWS = bench::BASELINE_ROWS;
constexpr int CHILDREN = 1'000;
constexpr int ROUNDS = 3;

}  // namespace

int main() {
  // The temporary home holds the catalogue file; the inner block below ends first, so the Db is
  // destroyed before the home is.
  testing::TempHome home;
  int status = 0;
  {
    // Exits with 2, not 1, so a catalogue that fails to open is told apart from a missed goal.
    std::optional<Db> opened = Db::open_shared();
    if (!opened) return 2;
    const Db db = *opened;

    // Held by shared_ptr so that each write lambda captures the pointer rather than a copy of all
    // ROWS entries.
    auto entries = std::make_shared<std::vector<storage::Entry>>();
    for (int i = 0; i < ROWS; ++i) {
      storage::Entry e;
      e.name = SharedStr(bench::baseline_name(i));
      e.path = e.name;
      e.size = static_cast<std::uint64_t>(i) * 7;
      e.modified = 1700000000 + i;
      e.etag = SharedStr("0123456789abcdef0123456789abcdef");
      entries->push_back(std::move(e));
    }

    std::vector<double> base, fresh, again, load;
    bool unchanged_ok = true;
    // Each round saves into its own namespace "listing-N", so the first save of every round starts
    // from an empty listing.
    for (int round = 0; round < ROUNDS; ++round) {
      base.push_back(bench::baseline_ms(db, round));
      std::string ns_key = "listing-" + std::to_string(round);

      auto start = Clock::now();
      store::ListingStats first = runtime::io(db.write([entries, ns_key](db::Conn& c) {
        std::int64_t ns = store::namespace_id(c, ns_key);
        return store::save_listing(c, ns, "bench/", *entries, 1000);
      }));
      fresh.push_back(ms_since(start));

      start = Clock::now();
      // Saves the identical entries a second time, so every row is expected to come back as
      // unchanged.
      store::ListingStats second = runtime::io(db.write([entries, ns_key](db::Conn& c) {
        std::int64_t ns = store::namespace_id(c, ns_key);
        return store::save_listing(c, ns, "bench/", *entries, 2000);
      }));
      again.push_back(ms_since(start));
      // Holds only if the first save inserted every row and the second inserted, updated and
      // deleted none.
      unchanged_ok = unchanged_ok && first.inserted == ROWS && second.unchanged == ROWS &&
                     second.inserted + second.updated + second.deleted == 0;

      start = Clock::now();
      std::size_t loaded = runtime::io(db.read([ns_key](db::Conn& c) {
        // Dereferenced without a check because the write calls above created this namespace.
        std::int64_t ns = *store::find_namespace(c, ns_key);
        return store::load_listing(c, ns, "bench/")->entries.size();
      }));
      load.push_back(ms_since(start));
      // A load that returns any other count than ROWS also fails the unchanged check.
      if (loaded != ROWS) unchanged_ok = false;
    }

    // A folder with 1,000 child folders.
    std::vector<std::string> children;
    std::vector<storage::Entry> folders;
    for (int i = 0; i < CHILDREN; ++i) {
      storage::Entry e;
      e.name = SharedStr("child-" + std::to_string(i));
      e.is_dir = true;
      folders.push_back(e);
      children.push_back("tree/child-" + std::to_string(i) + "/");
    }
    // The child folders are saved once, into their own "totals" namespace, before the timed
    // queries.
    runtime::io(db.write([folders](db::Conn& c) {
      std::int64_t ns = store::namespace_id(c, "totals");
      store::save_listing(c, ns, "tree/", folders, 1000);
    }));
    std::vector<double> totals;
    std::size_t found = 0;
    for (int i = 0; i < 20; ++i) {
      auto [ms, n] = runtime::io(db.read([children](db::Conn& c) {
        std::int64_t ns = *store::find_namespace(c, "totals");
        // The clock starts inside the read lambda, so each timing leaves out the wait for the
        // catalogue thread.
        auto start = Clock::now();
        store::ListingTotals t = store::listing_totals(c, ns, "tree/", children);
        return std::make_pair(ms_since(start), t.children.size());
      }));
      totals.push_back(ms);
      found = n;
    }

    // The three save and load figures are judged against this median baseline.
    double b = median(base);
    auto report = [&](const char* what, double ms, double limit) {
      // A figure passes when it is within limit times the baseline; with a 200 ms baseline,
      // load_listing at 0.5 must take at most 100 ms.
      bool ok = ms <= limit * b;
      std::printf("%-38s %9.1f ms  %5.2fx baseline  goal <= %.1fx  %s\n", what, ms, ms / b, limit,
                  ok ? "holds" : "FAILS");
      if (!ok) status = 1;
    };
    std::printf("rows per listing: %d, rounds: %d (medians)\n", ROWS, ROUNDS);
    std::printf("%-38s %9.1f ms\n", "baseline: 100,000 prepared INSERTs", b);
    report("save_listing, new listing", median(fresh), 4.0);
    report("save_listing, same listing again", median(again), 1.0);
    report("load_listing", median(load), 0.5);
    double t = median(totals);
    // Unlike the others, this goal is an absolute 5 ms and also needs all CHILDREN folders found.
    bool totals_ok = t <= 5.0 && found == CHILDREN;
    std::printf("%-38s %9.3f ms  (%zu children found)  goal <= 5 ms  %s\n",
                "listing_totals, 1,000 child folders", t, found, totals_ok ? "holds" : "FAILS");
    std::printf("second save wrote no objects row: %s\n", unchanged_ok ? "yes" : "NO");
    // status may already be 1 from report; these two checks can only raise it.
    if (!totals_ok || !unchanged_ok) status = 1;
  }
  return status;
}
