// The name search through the Vfs, on real catalogue files under a temporary
// HOME: hits and pages, the cursor, what is left out, when the name index is
// loaded again, changes reaching a loaded index, and searches that meet a
// load already running.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

#include "catalogue_support.h"
#include "wexa/format.h"
#include "wexa/runtime.h"
#include "wexa/search.h"
#include "wexa/store.h"
#include "wexa/vfs/glob.h"
#include "wexa/vfs/vfs.h"
#include "wexa/write_hook.h"

namespace wexa::vfs {
namespace {

using Paths = std::vector<std::string>;
using Clock = std::chrono::steady_clock;

// Holds the threads that call pass() (the name-index load threads, through
// the load hook), each numbered by its arrival, until the test lets that
// number go. A number can be told to fail instead of going on.
class Turnstile {
 public:
  void pass() {
    std::unique_lock lock(mu_);
    int me = ++arrived_;
    changed_.notify_all();
    changed_.wait(lock, [&] { return open_.contains(me); });
    if (fail_.contains(me)) throw Error("injected");
  }
  // Whether `n` threads have arrived; false after a minute.
  bool arrived(int n) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, std::chrono::minutes(1), [&] { return arrived_ >= n; });
  }
  int arrivals() const {
    std::lock_guard lock(mu_);
    return arrived_;
  }
  void open(int n, bool fail = false) {
    std::lock_guard lock(mu_);
    open_.insert(n);
    if (fail) fail_.insert(n);
    changed_.notify_all();
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable changed_;
  int arrived_ = 0;      // GUARDED_BY(mu_)
  std::set<int> open_;   // GUARDED_BY(mu_)
  std::set<int> fail_;   // GUARDED_BY(mu_)
};

Paths paths_of(const NamePage& page) {
  Paths out;
  for (const NameHit& h : page.hits) out.push_back(h.entry.path.str());
  return out;
}

class NameSearchTest : public testing::CatalogueTest {
 protected:
  NameSearchTest() {
    search::TEST_set_load_hook([loads = loads_](std::int64_t) { loads->fetch_add(1); });
    vfs_ = workspace({mount("m"), mount("t", "team/")});
    vfs_->TEST_set_names_clock([shift = shift_] { return Clock::now() + std::chrono::seconds(shift->load()); });
  }
  ~NameSearchTest() override {
    search::TEST_set_load_hook({});
    // Slots are process-wide, and the next test's catalogue numbers its
    // namespaces from 1 again.
    std::lock_guard lock(search::registry().mu);
    search::registry().slots.clear();
  }

  static Mount mount(std::string name, std::string prefix = "", std::string bucket = "names") {
    Profile p;
    p.name = "p";
    p.endpoint = "http://127.0.0.1:9";  // nothing here sends a request
    p.bucket = std::move(bucket);
    return Mount{std::move(name), p, "", std::move(prefix), MountMode::Read};
  }
  std::shared_ptr<Vfs> workspace(std::vector<Mount> mounts, bool with_catalogue = true) {
    return Vfs::create(std::move(mounts), OperatorPool(), with_catalogue ? db_ : std::optional<Db>());
  }
  std::string ns_key() const { return mount("m").namespace_key(); }

  // Records files (size 1) under the shared namespace; returns its id.
  std::int64_t add(const std::vector<std::string>& keys) {
    return write([keys, key = ns_key()](db::Conn& c) {
      std::int64_t ns = store::namespace_id(c, key);
      std::vector<store::WrittenFile> files;
      for (const std::string& k : keys) files.push_back({k, 1, 1000});
      store::record_files(c, ns, files, 1000);
      return ns;
    });
  }

  NamePage find(const std::string& scope, const std::string& query, std::size_t limit = 100,
                std::optional<std::string> cursor = std::nullopt, const Vfs* on = nullptr) {
    const Vfs& vfs = on ? *on : *vfs_;
    return runtime::io(vfs.search_names(VPath::parse(scope), query, limit, std::move(cursor)));
  }
  Error failure(const std::string& scope, const std::string& query, std::size_t limit,
                std::optional<std::string> cursor, const Vfs* on = nullptr) {
    try {
      find(scope, query, limit, std::move(cursor), on);
    } catch (const Error& e) {
      return e;
    }
    ADD_FAILURE() << "the search succeeded";
    return Error("succeeded");
  }

  int loads() const { return loads_->load(); }
  void advance(int seconds) { shift_->fetch_add(seconds); }

  // Lets the load threads through `gate` (and counts them) from now on.
  void hold_loads(std::shared_ptr<Turnstile> gate) {
    search::TEST_set_load_hook([gate, loads = loads_](std::int64_t) {
      loads->fetch_add(1);
      gate->pass();
    });
  }
  // Waits until a second search has settled on the load held at `gate`:
  // waiting for it, or (wrongly) loading for itself.
  bool second_settled(const Turnstile& gate, const Vfs& vfs) {
    for (int i = 0; i < 30000; ++i) {
      if (vfs.TEST_load_waiters(ns_key()) >= 2 || gate.arrivals() >= 2) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return false;
  }
  runtime::JoinHandle<NamePage> start(const std::string& query, const Vfs& vfs) {
    return runtime::spawn(vfs.search_names(VPath::parse("/m"), query, 100, std::nullopt));
  }
  static NamePage join(runtime::JoinHandle<NamePage>& h) { return runtime::io(h.join()); }

  std::shared_ptr<std::atomic<int>> loads_ = std::make_shared<std::atomic<int>>(0);
  std::shared_ptr<std::atomic<int>> shift_ = std::make_shared<std::atomic<int>>(0);
  std::shared_ptr<Vfs> vfs_;
};

TEST_F(NameSearchTest, HitsCarryWorkspacePathsStoredNamesAndScores) {
  add({"docs/report", "docs/Report.PDF", "docs/sub/report-2024.pdf", "docs/annual report.pdf", "docs/other.txt"});
  raw_.exec("UPDATE objects SET size = 42, modified = 1700000000 WHERE name = 'Report.PDF'");
  NamePage page = find("/m", "REPORT");
  EXPECT_EQ(paths_of(page), (Paths{"/m/docs/report", "/m/docs/Report.PDF", "/m/docs/sub/report-2024.pdf",
                                   "/m/docs/annual report.pdf"}));
  std::vector<float> scores;
  for (const NameHit& h : page.hits) {
    scores.push_back(h.score);
    EXPECT_GT(h.score, 0.5f);
    EXPECT_LE(h.score, 1.0f);
    EXPECT_FALSE(h.entry.etag);
  }
  EXPECT_EQ(scores, (std::vector<float>{1.0f, 0.949999988f, 0.899999976f, 0x1.5a5a5ap-1f}));
  const storage::Entry& pdf = page.hits[1].entry;
  EXPECT_EQ(pdf.name, "Report.PDF");  // as stored, not normalised
  EXPECT_EQ(pdf.size, 42u);
  EXPECT_EQ(pdf.modified, 1700000000);
  EXPECT_FALSE(pdf.is_dir);
  EXPECT_FALSE(page.next);
  EXPECT_FALSE(page.index_age);  // never indexed

  NamePage folder = find("/m/docs", "sub");
  ASSERT_EQ(paths_of(folder), Paths{"/m/docs/sub/"});
  EXPECT_EQ(folder.hits[0].entry.name, "sub");
  EXPECT_TRUE(folder.hits[0].entry.is_dir);
  EXPECT_EQ(folder.hits[0].score, 1.0f);

  std::int64_t before = format::unix_now();
  raw_.exec("UPDATE namespaces SET indexed_at = " + std::to_string(before - 60));
  std::optional<std::int64_t> age = find("/m", "report").index_age;
  ASSERT_TRUE(age);
  EXPECT_GE(*age, 60);
  EXPECT_LE(*age, format::unix_now() - before + 60);

  // A file's path searches the folder of that name, normally absent.
  EXPECT_TRUE(find("/m/docs/report", "report").hits.empty());
  EXPECT_EQ(paths_of(find("/m/docs/sub", "report")), Paths{"/m/docs/sub/report-2024.pdf"});
}

TEST_F(NameSearchTest, NamesStoredAsBlobsAreSearchedAsText) {
  add({"docs/report.txt"});
  for (const char* name : {"X'7265706F72742E706466'", "X'62616420FF7265706F7274'"}) {  // report.pdf, bad \xFFreport
    raw_.exec("INSERT INTO objects (dir, name, is_dir, size) VALUES ((SELECT id FROM dirs WHERE path = 'docs/'), " +
              std::string(name) + ", 0, 7)");
  }
  NamePage page = find("/m", "report");
  EXPECT_EQ(paths_of(page), (Paths{"/m/docs/report.pdf", "/m/docs/report.txt"}));
  ASSERT_FALSE(page.hits.empty());
  EXPECT_EQ(page.hits[0].entry.name, "report.pdf");
  EXPECT_EQ(page.hits[0].entry.size, 7u);
  EXPECT_TRUE(find("/m", "bad").hits.empty());
}

TEST_F(NameSearchTest, TheCursorIsAnOffsetIntoTheRanking) {
  std::vector<std::string> keys;
  for (int i = 1; i <= 7; ++i) keys.push_back("seven/match-" + std::to_string(i));
  for (int i = 1; i <= 6; ++i) keys.push_back("six/match-" + std::to_string(i));
  add(keys);
  auto names = [](const NamePage& p) {
    std::string out;
    for (const NameHit& h : p.hits) out += h.entry.name.str().substr(6);
    return out;
  };
  struct Case {
    std::string scope;
    std::optional<std::string> cursor;
    std::string hits;
    std::optional<std::string> next;
  };
  const Case cases[] = {
      {"/m/seven", std::nullopt, "123", "3"},
      {"/m/seven", "3", "456", "6"},
      {"/m/seven", "6", "7", std::nullopt},
      {"/m/seven", "+5", "67", std::nullopt},
      {"/m/seven", "007", "", std::nullopt},
      {"/m/seven", "18446744073709551615", "", std::nullopt},  // the largest offset
      {"/m/six", "3", "456", std::nullopt},
  };
  for (const Case& c : cases) {
    NamePage page = find(c.scope, "MATCH", 3, c.cursor);
    EXPECT_EQ(names(page), c.hits) << c.scope << " " << c.cursor.value_or("(none)");
    EXPECT_EQ(page.next, c.next) << c.scope << " " << c.cursor.value_or("(none)");
  }
  for (const char* bad : {"-5", "", "5a", "+", "++5", " 5", "18446744073709551616", "99999999999999999999"}) {
    Error e = failure("/m/seven", "match", 3, bad);
    EXPECT_TRUE(is_vfs(e, VfsError::Kind::InvalidArgument)) << bad << ": " << e.text();
  }
  EXPECT_EQ(failure("/m/seven", "match", 0, std::nullopt).text(), "limit must be positive");
}

TEST_F(NameSearchTest, WithoutTheNamespaceOrTheCatalogue) {
  add({"docs/report.txt"});
  // A namespace the catalogue never saw: nothing, and limit and cursor are
  // not even looked at.
  std::shared_ptr<Vfs> unseen = workspace({mount("m", "", "elsewhere")});
  NamePage none = runtime::io(unseen->search_names(VPath::parse("/m"), "report", 0, "bad"));
  EXPECT_TRUE(none.hits.empty());
  EXPECT_FALSE(none.next || none.index_age);
  EXPECT_EQ(loads(), 0);

  std::shared_ptr<Vfs> bare = workspace({mount("m")}, /*with_catalogue=*/false);
  Error e = failure("/m", "report", 5, std::nullopt, bare.get());
  EXPECT_TRUE(is_vfs(e, VfsError::Kind::IndexUnavailable)) << e.text();
  EXPECT_TRUE(is_vfs(failure("/nope", "report", 5, std::nullopt), VfsError::Kind::OutsideWorkspace));
  EXPECT_TRUE(is_vfs(failure("/", "report", 5, std::nullopt), VfsError::Kind::OutsideWorkspace));
}

TEST_F(NameSearchTest, TrashOutsideThePrefixAndVanishedRowsAreLeftOutOfAFullPage) {
  // Better-ranked hits that are all dropped: the page still holds the best
  // hits that remain, as a full ranking would.
  std::vector<std::string> keys;
  for (int i = 0; i < 12; ++i) keys.push_back("team/.jorvo-trash/" + std::to_string(i) + "/report");
  for (int i = 0; i < 5; ++i) keys.push_back("elsewhere/" + std::to_string(i) + "/report");  // outside team/
  keys.insert(keys.end(), {"team/a/report.txt", "team/b/report.txt", "team/c/report-old.txt", "team/d/my report"});
  add(keys);
  EXPECT_TRUE(find("/m", "nothing like it").hits.empty());  // loads the index
  // Gone behind the index's back: nothing publishes it, nothing reloads.
  raw_.exec("DELETE FROM objects WHERE name = 'report.txt' AND dir = (SELECT id FROM dirs WHERE path = 'team/a/')");

  NamePage first = find("/t", "report", 2);
  EXPECT_EQ(paths_of(first), (Paths{"/t/b/report.txt", "/t/c/report-old.txt"}));
  EXPECT_EQ(first.next, "2");
  NamePage second = find("/t", "report", 2, first.next);
  EXPECT_EQ(paths_of(second), Paths{"/t/d/my report"});
  EXPECT_FALSE(second.next);
  // The mount on the whole bucket sees the others, but never the trash.
  NamePage all = find("/m", "report", 100);
  EXPECT_EQ(all.hits.size(), 8u);
  for (const NameHit& h : all.hits) EXPECT_EQ(h.entry.path.str().find(".jorvo-trash"), std::string::npos);
  EXPECT_EQ(loads(), 1);
}

TEST_F(NameSearchTest, TheIndexIsLoadedAgainOnlyWhenTheCatalogueMovedOn) {
  std::int64_t ns = add({"docs/report.txt"});
  auto journal = [&] { raw_.exec("INSERT INTO changes (ns, path, kind, at) VALUES (" + std::to_string(ns) + ", 'x', 'write', 1)"); };
  EXPECT_EQ(find("/m", "report").hits.size(), 1u);
  EXPECT_EQ(loads(), 1);
  find("/m", "report");
  EXPECT_EQ(loads(), 1);

  // Only the journal grew: reused for 30 seconds after the load.
  journal();
  advance(29);
  find("/m", "report");
  EXPECT_EQ(loads(), 1);
  advance(1);
  find("/m", "report");
  EXPECT_EQ(loads(), 2);
  journal();
  find("/m", "report");
  EXPECT_EQ(loads(), 2);  // 30 seconds count from the last load

  // A new listing generation or index time loads again at once.
  raw_.exec("UPDATE namespaces SET gen = gen + 1");
  find("/m", "report");
  EXPECT_EQ(loads(), 3);
  raw_.exec("UPDATE namespaces SET indexed_at = 5");
  find("/m", "report");
  EXPECT_EQ(loads(), 4);
  raw_.exec("UPDATE namespaces SET indexed_at = NULL");
  find("/m", "report");
  EXPECT_EQ(loads(), 5);
  find("/m", "report");
  EXPECT_EQ(loads(), 5);

  // A slot that is not ready is loaded again whatever the cache says.
  search::arm(ns, db(), glob::GENERATION.fetch_add(1));
  EXPECT_EQ(find("/m", "report").hits.size(), 1u);
  EXPECT_EQ(loads(), 6);
  EXPECT_TRUE(search::indexed_len(ns).ready);
}

TEST_F(NameSearchTest, WritesAndDeletesReachALoadedIndexWithoutALoad) {
  add({"docs/report.txt"});
  EXPECT_EQ(paths_of(find("/m", "report")), Paths{"/m/docs/report.txt"});
  runtime::io(write_hook::record_object(db(), ns_key(), "docs/new report.md", 3));
  EXPECT_EQ(paths_of(find("/m", "report")), (Paths{"/m/docs/report.txt", "/m/docs/new report.md"}));
  runtime::io(write_hook::delete_objects(db(), ns_key(), {store::DeletedEntry{"docs/report.txt", false}}));
  EXPECT_EQ(paths_of(find("/m", "report")), Paths{"/m/docs/new report.md"});
  EXPECT_EQ(loads(), 1);
}

TEST_F(NameSearchTest, ChangesWhileTheLoadRunsAreNotLost) {
  add({"docs/report.txt", "docs/old report.txt"});
  auto gate = std::make_shared<Turnstile>();
  hold_loads(gate);
  runtime::JoinHandle<NamePage> search = start("report", *vfs_);
  ASSERT_TRUE(gate->arrived(1));
  runtime::io(write_hook::record_object(db(), ns_key(), "docs/new report.md", 3));
  runtime::io(write_hook::delete_objects(db(), ns_key(), {store::DeletedEntry{"docs/old report.txt", false}}));
  gate->open(1);
  EXPECT_EQ(paths_of(join(search)), (Paths{"/m/docs/report.txt", "/m/docs/new report.md"}));
  EXPECT_EQ(loads(), 1);
}

// Two searches meet one load: the second waits for it instead of arming a
// slot of its own, and both answer in full.
TEST_F(NameSearchTest, SearchesThatMeetARunningLoadShareIt) {
  add({"docs/report.txt", "docs/report.md"});
  auto gate = std::make_shared<Turnstile>();
  hold_loads(gate);
  runtime::JoinHandle<NamePage> one = start("report", *vfs_);
  ASSERT_TRUE(gate->arrived(1));
  runtime::JoinHandle<NamePage> two = start("md", *vfs_);
  ASSERT_TRUE(second_settled(*gate, *vfs_));
  // The first load alone goes on: the first search answers from it in full,
  // even if a second load had armed the namespace meanwhile.
  gate->open(1);
  EXPECT_EQ(paths_of(join(one)), (Paths{"/m/docs/report.md", "/m/docs/report.txt"}));
  gate->open(2);  // a second load, had there been one
  EXPECT_EQ(paths_of(join(two)), Paths{"/m/docs/report.md"});
  EXPECT_EQ(gate->arrivals(), 1);
  EXPECT_EQ(vfs_->TEST_load_waiters(ns_key()), 0u);
}

TEST_F(NameSearchTest, AFailedLoadFailsEverySearchWaitingForIt) {
  std::int64_t ns = add({"docs/report.txt"});
  auto gate = std::make_shared<Turnstile>();
  hold_loads(gate);
  runtime::JoinHandle<NamePage> one = start("report", *vfs_);
  ASSERT_TRUE(gate->arrived(1));
  runtime::JoinHandle<NamePage> two = start("report", *vfs_);
  ASSERT_TRUE(second_settled(*gate, *vfs_));
  gate->open(1, /*fail=*/true);
  for (runtime::JoinHandle<NamePage>* h : {&one, &two}) {
    try {
      join(*h);
      ADD_FAILURE() << "a search succeeded although the load it waited for failed";
    } catch (const Error& e) {
      EXPECT_EQ(e.text(), "injected");
    }
    gate->open(2);  // a second load, had there been one
  }
  EXPECT_EQ(search::clone_slot(ns), nullptr);  // its slot went with it
  EXPECT_EQ(paths_of(find("/m", "report")), Paths{"/m/docs/report.txt"});  // the next search loads again
  EXPECT_EQ(loads(), 2);
}

// Another Vfs on the same catalogue (with a cache of its own) arms a later
// load while the first one runs: the first load's index is discarded, or its
// failure leaves the later slot alone; either way every search answers.
TEST_F(NameSearchTest, ALaterLoadFromElsewhereWins) {
  std::int64_t ns = add({"docs/report.txt"});
  for (bool older_fails : {false, true}) {
    auto gate = std::make_shared<Turnstile>();
    hold_loads(gate);
    std::shared_ptr<Vfs> a = workspace({mount("m")});
    std::shared_ptr<Vfs> b = workspace({mount("m")});
    runtime::JoinHandle<NamePage> older = start("report", *a);
    ASSERT_TRUE(gate->arrived(1));
    runtime::JoinHandle<NamePage> later = start("report", *b);
    ASSERT_TRUE(gate->arrived(2));
    gate->open(2);
    EXPECT_EQ(paths_of(join(later)), Paths{"/m/docs/report.txt"}) << older_fails;
    std::shared_ptr<search::Slot> slot = search::clone_slot(ns);
    gate->open(1, older_fails);
    if (older_fails) {
      EXPECT_THROW(join(older), Error);
    } else {
      EXPECT_EQ(paths_of(join(older)), Paths{"/m/docs/report.txt"});
    }
    EXPECT_EQ(search::clone_slot(ns), slot) << older_fails;
    EXPECT_TRUE(search::indexed_len(ns).ready) << older_fails;
    int before = loads();
    EXPECT_EQ(paths_of(find("/m", "report", 10, std::nullopt, b.get())), Paths{"/m/docs/report.txt"});
    EXPECT_EQ(loads(), before);  // b's load is fresh and its slot ready
  }
}

}  // namespace
}  // namespace wexa::vfs
