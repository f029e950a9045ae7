// The name index and name matching on real catalogue files: the normal form
// of names, the index's append and apply, publishing into slots and the
// rebuild it triggers, the name search's loading protocol, the ranking, the
// scope and the hydration of hits.
#include "wexa/search.h"

#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <filesystem>
#include <random>
#include <set>
#include <thread>
#include <tuple>

#include "catalogue_support.h"
#include "wexa/store.h"
#include "wexa/text.h"

namespace wexa::search {

// Defined in wexa::search, the namespace of Detail, so googletest finds it by argument-dependent
// lookup and prints a failing Detail field by field. An absent modification time prints as "none"
// rather than a number.
void PrintTo(const Detail& d, std::ostream* os) {
  *os << "{" << d.name << ", dir " << d.dir << (d.is_dir ? ", folder" : ", file") << ", size " << d.size
      << ", modified " << (d.modified ? std::to_string(*d.modified) : "none") << "}";
}

namespace {

// Composition to NFC comes before lower-casing, so a decomposed capital lowers the same as its
// composed form. The choice of final sigma looks at the characters on both sides of each sigma. A
// name that is not UTF-8 has only its ASCII letters lowered.
TEST(NormalizeNameTest, NfcThenTheFullDefaultLowerCaseMapping) {
  struct Case { std::string_view in, out; };
  const Case cases[] = {
      {"ABC.txt", "abc.txt"},
      {"Read Me 2.PDF", "read me 2.pdf"},
      {"\xC3\x84rger", "\xC3\xA4rger"},            // Ärger
      {"A\xCC\x88rger", "\xC3\xA4rger"},           // A + combining diaeresis composes first
      {"STRASSE \xC3\x9F", "strasse \xC3\x9F"},    // ß stays: no case folding
      {"\xE1\xBA\x9E", "\xC3\x9F"},                // capital sharp s
      {"\xC4\xB0stanbul", "i\xCC\x87stanbul"},     // İ becomes i + combining dot above
      {"\xCE\xA3\xCE\x91\xCE\xA3", "\xCF\x83\xCE\xB1\xCF\x82"},  // ΣΑΣ: σας
      {"\xCE\xA3", "\xCF\x83"},                    // Σ alone is no final sigma
      {"\xCE\x91\xCE\xA3.", "\xCE\xB1\xCF\x82."},  // a case-ignorable full stop after it
      {"\xCE\x91\xCE\xA3'\xCE\x91", "\xCE\xB1\xCF\x83'\xCE\xB1"},  // a letter follows across '
      {"\xCE\x91\xCE\xA3 \xCE\x91", "\xCE\xB1\xCF\x82 \xCE\xB1"},  // a space ends the word
      {"\xC7\x85", "\xC7\x86"},                    // title-case Dž
      {"\xE2\x84\xAA", "k"},                       // Kelvin sign: NFC gives K
      {"AB\xFF", "ab\xFF"},                        // not UTF-8: ASCII letters only
      {"\xCE\x9F\xCE\x94\xCE\x9F\xCE\xA3", "\xCE\xBF\xCE\xB4\xCE\xBF\xCF\x82"},  // ΟΔΟΣ: οδος
      {"\xCA\xB0\xCE\xA3", "\xCA\xB0\xCF\x82"},    // ʰ is cased (and ignorable): final
      {"\xCE\x91\xCE\xA3\xCC\x81", "\xCE\xB1\xCF\x82\xCC\x81"},  // a combining mark after it
      {std::string_view("A\xCC\x88\0\xCE\xA3", 6), std::string_view("\xC3\xA4\0\xCF\x83", 5)},  // NUL ends no word
      {"\xE2\x85\xA0.TXT", "\xE2\x85\xB0.txt"},     // Roman numeral one has a lower case
  };
  // The input is streamed with each failure so the failing case can be told apart.
  for (const Case& c : cases) EXPECT_EQ(normalize_name(c.in), c.out) << c.in;
}

// Reads every entry in append order, dead and tombstoned ones included, so tests can check the raw
// layout rather than what a search returns.
std::vector<std::string> names(const NameIndex& index) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < index.ids.size(); ++i) out.emplace_back(index.name_at(i));
  return out;
}

// The first apply appends both added rows with their names normalized. The names sit back to back
// in one text buffer, each ended by a NUL, and offsets holds where each one starts. Worked:
// "alpha.txt" is 9 bytes plus its NUL, so "beta" starts at 10, and the buffer is 10 + 5 = 15
// bytes.
TEST(NameIndexTest, ApplyAppendsNormalisedNamesAndTombstonesRemovals) {
  NameIndex index;
  index.apply(NameDelta{{{"Alpha.TXT", 1, 10}, {"beta", 2, 11}}, {}});
  EXPECT_EQ(names(index), (std::vector<std::string>{"alpha.txt", "beta"}));
  EXPECT_EQ(index.text, std::string("alpha.txt\0beta\0", 15));
  EXPECT_EQ(index.offsets, (std::vector<std::uint32_t>{0, 10}));
  // The third field of each added row becomes that entry's folder id.
  EXPECT_EQ(index.dir_ids, (std::vector<std::uint32_t>{10, 11}));

  // A removal adds ids to the tombstone set. The repeated 2 is kept once, and 7 is kept although
  // no entry has that id. Entry 1 stops being live because its id, 2, is tombstoned.
  index.apply(NameDelta{{}, {2, 2, 7}});
  EXPECT_EQ(index.tombstones, (std::unordered_set<std::int64_t>{2, 7}));
  EXPECT_TRUE(index.live(0));
  EXPECT_FALSE(index.live(1));
}

// Adding an id that is tombstoned does three things: it sets the old entry's id to 0, drops the
// tombstone and appends the new row. Only the new entry is then live, though the old name stays in
// the text.
TEST(NameIndexTest, AReusedIdKillsItsOldEntryAndIsAppendedOnce) {
  NameIndex index;
  index.apply(NameDelta{{{"old", 5, 1}}, {}});
  index.apply(NameDelta{{}, {5}});
  index.apply(NameDelta{{{"new", 5, 1}}, {}});
  EXPECT_EQ(index.ids, (std::vector<std::int64_t>{0, 5}));
  EXPECT_EQ(names(index), (std::vector<std::string>{"old", "new"}));
  EXPECT_TRUE(index.tombstones.empty());
  EXPECT_TRUE(index.live(1));
  // Only inserted rows are published: a live id added again gets a second entry.
  index.apply(NameDelta{{{"again", 5, 1}}, {}});
  // The earlier entry for 5 keeps its id, so both entries are live.
  EXPECT_EQ(index.ids, (std::vector<std::int64_t>{0, 5, 5}));
}

// dir_ids holds 32-bit values, so a row whose folder id is negative or at least 2^32 is skipped
// entirely rather than truncated. 4294967295, the largest 32-bit value, is still indexed.
TEST(NameIndexTest, FolderIdsOutside32BitsAreNeverIndexed) {
  NameIndex index;
  index.apply(NameDelta{{{"neg", 1, -1}, {"big", 2, std::int64_t{1} << 32}, {"max", 3, 4294967295}}, {}});
  EXPECT_EQ(index.ids, std::vector<std::int64_t>{3});
  EXPECT_EQ(index.dir_ids, std::vector<std::uint32_t>{4294967295u});
}

// append takes an id, a folder id and a name, like the rows of a delta. valid_utf8 is recorded per
// entry next to the normalized name: a stray 0xFF byte or a lone lead byte marks it false, and the
// empty name counts as valid.
TEST(NameIndexTest, EachEntryKnowsWhetherItsNameIsUtf8) {
  NameIndex index;
  index.apply(NameDelta{{{"ok", 1, 1}, {"BAD\xFF", 2, 1}, {"\xC3\x89t\xC3\xA9", 3, 1}}, {}});
  index.append(4, 1, "\xC3");
  index.append(5, 1, "");
  EXPECT_EQ(names(index), (std::vector<std::string>{"ok", "bad\xFF", "\xC3\xA9t\xC3\xA9", "\xC3", ""}));
  EXPECT_EQ(index.valid_utf8, (std::vector<bool>{true, false, true, false, true}));
}

// ---------------------------------------------------------------------------
// Publishing into registered slots.

// Registers a slot for the scope.
class Registered {
 public:
  // Puts the slot in the process-wide registry under its mutex, replacing any slot already there
  // for the namespace, so publish and clone_slot find it.
  Registered(std::int64_t ns, std::shared_ptr<Slot> slot) : ns_(ns), slot_(std::move(slot)) {
    std::lock_guard lock(registry().mu);
    registry().slots[ns_] = slot_;
  }
  // Erases whatever slot is registered for the namespace when the object leaves scope, so a test
  // leaves no slot behind even when an assertion ends it early.
  ~Registered() {
    std::lock_guard lock(registry().mu);
    registry().slots.erase(ns_);
  }
  Slot& operator*() const { return *slot_; }
  Slot* operator->() const { return slot_.get(); }

 private:
  std::int64_t ns_;
  std::shared_ptr<Slot> slot_;
};

class PublishTest : public testing::CatalogueTest {
 protected:
  // Returns a slot on the test catalogue that already holds `index` and is marked ready. Because
  // it is ready, publish applies deltas to it at once instead of queuing them.
  std::shared_ptr<Slot> ready_slot(NameIndex index) {
    auto slot = std::make_shared<Slot>(db(), 1);
    slot->inner.index = std::move(index);
    slot->inner.ready = true;
    return slot;
  }
  // Waits until no rebuild is scheduled; a stuck one fails the test.
  void settle(Slot& slot) {
    // Polls through testing::eventually. The ASSERT only returns from this helper, so the caller
    // carries on after a failure.
    ASSERT_TRUE(testing::eventually([&] { return !slot.reload_scheduled.load(); }))
        << "the rebuild did not finish";
  }
};

// Namespace 77 has no registered slot, so both deltas are dropped and no slot is created. The
// published_ hook still records each call, the empty delta included, and take() drains it.
TEST_F(PublishTest, DeltasWithoutASlotOrWithoutRowsAreDropped) {
  publish(77, NameDelta{});
  publish(77, NameDelta{{{"a", 1, 1}}, {}});
  EXPECT_EQ(clone_slot(77), nullptr);
  EXPECT_EQ(published_.take().size(), 2u);  // the test hook sees every delta

  Registered slot(78, ready_slot({}));
  // An empty delta sent to a ready slot leaves its version at 0, and the registry still holds the
  // very same slot object.
  publish(78, NameDelta{});
  EXPECT_EQ(slot->version.load(), 0u);
  EXPECT_EQ(clone_slot(78).get(), &*slot);
}

// A slot that is constructed but not marked ready keeps each delta in pending, in arrival order.
// Its index and version are left alone.
TEST_F(PublishTest, AnArmedSlotQueuesAndAReadySlotApplies) {
  Registered armed(80, std::make_shared<Slot>(db(), 3));
  publish(80, NameDelta{{{"a", 1, 1}}, {}});
  publish(80, NameDelta{{}, {9}});
  ASSERT_EQ(armed->inner.pending.size(), 2u);
  EXPECT_EQ(armed->inner.pending[0].added[0].name, "a");
  EXPECT_EQ(armed->inner.pending[1].removed, std::vector<std::int64_t>{9});
  EXPECT_TRUE(armed->inner.index.ids.empty());
  EXPECT_EQ(armed->version.load(), 0u);

  // A ready slot applies each delta straight away, lowering the names. Its version rises once per
  // delta: two deltas give version 2, although the first delta carried two rows.
  Registered ready(81, ready_slot({}));
  publish(81, NameDelta{{{"A", 1, 1}, {"B", 2, 1}}, {}});
  publish(81, NameDelta{{{"C", 3, 1}}, {}});
  EXPECT_EQ(names(ready->inner.index), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_TRUE(ready->inner.pending.empty());
  EXPECT_EQ(ready->version.load(), 2u);
}

// A rebuild fires when five times the tombstone count exceeds the number of entries. Worked: ten
// files give ten entries. Two removals make 5 x 2 = 10, which is not more than 10. The third makes
// 15, so a rebuild reloads from the catalogue, and the index ends with the seven survivors and no
// tombstones.
TEST_F(PublishTest, TombstonesBeyondAFifthOfTheEntriesRebuildFromTheCatalogue) {
  std::int64_t ns = write([](db::Conn& c) {
    std::int64_t id = store::namespace_id(c, "ns");
    std::vector<store::WrittenFile> files;
    for (int i = 0; i < 10; ++i) files.push_back({"f" + std::to_string(i), 1, 1});
    store::record_files(c, id, files, 1000);
    return id;
  });
  // All ten files sit in the root folder, so the load yields exactly ten entries.
  NameIndex loaded = read([ns](db::Conn& c) { return load(c, ns); });
  ASSERT_EQ(loaded.ids.size(), 10u);
  Registered slot(ns, ready_slot(std::move(loaded)));

  // Deleting through the store is what publishes each removal to the registered slot; the test
  // never calls publish here.
  auto remove = [this, ns](std::string key) {
    write([ns, key](db::Conn& c) { store::delete_entries(c, ns, {store::DeletedEntry{key, false}}); });
  };
  remove("f0");
  remove("f1");  // 5 x 2 is not more than 10
  EXPECT_FALSE(slot->reload_scheduled.load());
  EXPECT_EQ(slot->inner.index.tombstones.size(), 2u);
  EXPECT_EQ(slot->version.load(), 2u);

  remove("f2");  // 15 > 10
  settle(*slot);
  // The rebuild swaps the slot's index from another thread, so the index is read under the slot's
  // shared lock.
  std::shared_lock lock(slot->lock);
  std::vector<std::string> now = names(slot->inner.index);
  std::sort(now.begin(), now.end());
  EXPECT_EQ(now, (std::vector<std::string>{"f3", "f4", "f5", "f6", "f7", "f8", "f9"}));
  EXPECT_TRUE(slot->inner.index.tombstones.empty());
}

// Two tombstones against zero entries would pass the ratio test, yet no rebuild is scheduled for
// an empty index.
TEST_F(PublishTest, AnEmptyIndexNeverRebuilds) {
  Registered slot(90, ready_slot({}));
  publish(90, NameDelta{{}, {1, 2}});
  EXPECT_FALSE(slot->reload_scheduled.load());
  EXPECT_EQ(slot->inner.index.tombstones.size(), 2u);
}

// TEST_take_queues stops the catalogue's reader. The single tombstone then triggers a rebuild (5 x
// 1 > 1 entry), and that rebuild fails. The error goes to standard error, the scheduled flag is
// cleared, and the old index stays, tombstone and all.
TEST_F(PublishTest, AFailedRebuildKeepsTheOldIndexAndSaysSo) {
  NameIndex one;
  one.append(42, 1, "x");
  Registered slot(91, ready_slot(std::move(one)));
  db().TEST_take_queues();
  testing::StderrCapture err;
  publish(91, NameDelta{{}, {42}});
  settle(*slot);
  EXPECT_EQ(err.text(), "search index reload failed: database reader stopped\n");
  std::shared_lock lock(slot->lock);
  EXPECT_EQ(slot->inner.index.ids, std::vector<std::int64_t>{42});
  EXPECT_TRUE(slot->inner.index.tombstones.contains(42));
}

// ---------------------------------------------------------------------------
// Scores.

TEST(ScoreNameTest, RulesInOrderWithEachStepIn32BitFloats) {
  // Scores are compared with exact float equality, and the hex literals pin exact bits, because
  // each arithmetic step is rounded to a 32-bit float. The rules are tried in this order: the
  // whole name, the stem before the last dot, a prefix, and then a score that falls as the match
  // moves right.
  struct Case { std::string_view name, query; std::size_t pos; float score; };
  const Case cases[] = {
      {"report", "report", 0, 1.0f},
      {"report.pdf", "report", 0, 0.949999988f},
      {"report.", "report", 0, 0.949999988f},
      {"a.b.c", "a.b", 0, 0.949999988f},       // the stem ends at the last "."
      {"a.b.c", "a", 0, 0.899999976f},         // "a.b" is the stem, not "a"
      {"report-2024.pdf", "report", 0, 0.899999976f},
      {".bashrc", ".bash", 0, 0.899999976f},
      // 0.5 + 0.3 x (1 - 7/17): 7/17, 1 - that, x 0.3, + 0.5, each rounded to float.
      {"annual report.pdf", "report", 7, 0x1.5a5a5ap-1f},
      // The dot at byte 0 gives no stem. In float steps 1/7 gives 0.757142901,
      // not the 0.757142842 that rounding the exact value would give.
      {".bashrc", "bash", 1, 0x1.83a83cp-1f},
  };
  for (const Case& c : cases) EXPECT_EQ(score_name(c.name, c.query, c.pos), c.score) << c.name << " / " << c.query;
}

// ---------------------------------------------------------------------------
// The name search's side, on a real catalogue.

// Lets a test hold another thread at a known point: the thread calls pass(),
// which reports its arrival and waits until the test opens the gate for it.
class Gate {
 public:
  // Each arrival takes the next ticket number and waits until opened_ reaches it, so open_one
  // releases waiting threads one at a time in arrival order. The notify wakes a test blocked in
  // arrived().
  void pass() {
    std::unique_lock lock(mu_);
    int me = ++arrived_;
    changed_.notify_all();
    changed_.wait(lock, [&] { return opened_ >= me; });
  }
  // Whether `n` passes have arrived; false after a minute.
  bool arrived(int n) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, std::chrono::minutes(1), [&] { return arrived_ >= n; });
  }
  void open_one() {
    std::lock_guard lock(mu_);
    ++opened_;
    changed_.notify_all();
  }
  // INT_MAX makes every ticket, present and future, pass at once.
  void open_all() {
    std::lock_guard lock(mu_);
    opened_ = INT_MAX;
    changed_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  // arrived_ counts the calls to pass() so far; opened_ is how many of them may go on.
  int arrived_ = 0;  // GUARDED_BY(mu_)
  int opened_ = 0;   // GUARDED_BY(mu_)
};

// Looks the name up among the threads listed by testing::thread_names, to show that work ran on a
// thread of that name.
bool has_thread(std::string_view name) {
  std::vector<std::string> all = testing::thread_names();
  return std::find(all.begin(), all.end(), name) != all.end();
}

// (id, name) of every live entry, sorted.
std::vector<std::pair<std::int64_t, std::string>> live_entries(const NameIndex& index) {
  // Dead and tombstoned entries are left out and the pairs are sorted, so two indexes with the
  // same live content compare equal whatever their append order.
  std::vector<std::pair<std::int64_t, std::string>> out;
  for (std::size_t i = 0; i < index.ids.size(); ++i) {
    if (index.live(i)) out.emplace_back(index.ids[i], std::string(index.name_at(i)));
  }
  std::sort(out.begin(), out.end());
  return out;
}

class NamesTest : public testing::CatalogueTest {
 protected:
  // The load hook is process-wide too, so it is reset before the next test. Slots are collected
  // under the registry lock and settled only after that lock is released, so waiting for a rebuild
  // does not hold the registry mutex.
  ~NamesTest() override {
    TEST_set_load_hook({});
    // Slots are process-wide, and the next test's catalogue numbers its
    // namespaces from 1 again.
    std::vector<std::shared_ptr<Slot>> slots;
    {
      std::lock_guard lock(registry().mu);
      for (auto& [ns, slot] : registry().slots) slots.push_back(slot);
      registry().slots.clear();
    }
    for (const auto& slot : slots) settle(*slot);
  }

  // Waits until no rebuild is scheduled; a stuck one fails the test.
  static void settle(Slot& slot) {
    ASSERT_TRUE(testing::eventually([&] { return !slot.reload_scheduled.load(); }))
        << "the rebuild did not finish";
  }

  // Records the files (size 1) under namespace `key`; returns its id.
  std::int64_t add_files(const std::vector<std::string>& keys, std::string key = "ns") {
    // store::namespace_id gives the id for the key. record_files also writes the folder rows a key
    // needs, and those rows count as entries in the index.
    return write([keys, key](db::Conn& c) {
      std::int64_t ns = store::namespace_id(c, key);
      std::vector<store::WrittenFile> files;
      for (const std::string& k : keys) files.push_back({k, 1, 1000});
      store::record_files(c, ns, files, 1000);
      return ns;
    });
  }
  // Each key is deleted through the store with false as the entry's second field, the same form
  // the file removals elsewhere in this file use.
  void remove_files(std::int64_t ns, const std::vector<std::string>& keys) {
    write([ns, keys](db::Conn& c) {
      std::vector<store::DeletedEntry> gone;
      for (const std::string& k : keys) gone.push_back({k, false});
      store::delete_entries(c, ns, gone);
    });
  }

  // What the name search does: arm, load on the load thread, install.
  void load_index(std::int64_t ns, std::uint64_t generation) {
    // The order matters. arm comes first, so any delta published while the load runs is queued in
    // the slot. The load then runs on the load thread. finish_load with the same generation
    // installs the index and replays the queue.
    arm(ns, db(), generation);
    NameIndex index = runtime::io(load_background(db(), ns));
    finish_load(ns, generation, std::move(index));
  }
  // Reads on the catalogue's reader with no slot involved, giving what a load from scratch would
  // hold right now. Tests compare installed indexes against it.
  NameIndex fresh_load(std::int64_t ns) {
    return read([ns](db::Conn& c) { return load(c, ns); });
  }

  // The id of the object `name` in folder `dir`.
  std::int64_t id_of(const std::string& dir, const std::string& name) {
    // The folder path is given with its trailing slash, or "" for the root, as stored in
    // dirs.path. An empty result means there is no such row, and the helper throws.
    std::string id = raw_.one("SELECT o.id FROM objects o JOIN dirs d ON d.id = o.dir WHERE d.path = '" + dir +
                              "' AND o.name = '" + name + "'");
    if (id.empty()) throw std::runtime_error("no object " + dir + name);
    return std::stoll(id);
  }
  std::int64_t dir_id(const std::string& path) { return std::stoll(raw_.one("SELECT id FROM dirs WHERE path = '" + path + "'")); }

  // The stored names of ranked hits, in their order.
  std::vector<std::string> names_of(const std::vector<Ranked>& ranked) {
    std::vector<std::string> out;
    // The stored name is read back for each id, so results show the original spelling and case,
    // not the normalized form.
    for (const Ranked& r : ranked) out.push_back(raw_.one("SELECT name FROM objects WHERE id = " + std::to_string(r.id)));
    return out;
  }
  std::vector<std::string> matches(std::int64_t ns, std::string_view query, const ScopeMap* scope = nullptr) {
    return names_of(matching_scores(ns, query, scope));
  }

  // Runs `gate->pass()` on the reader thread whenever it starts a name load.
  void gate_reader_loads(std::shared_ptr<Gate> gate) {
    // The trace is installed from inside read(), on the reader's own connection. on_statement then
    // holds the reader in Gate::pass at a load's count statement until the test opens the gate.
    // gated_ keeps the Gate alive while SQLite holds its raw pointer.
    read([gate](db::Conn& c) {
      sqlite3_trace_v2(c.raw(), SQLITE_TRACE_STMT, &NamesTest::on_statement, gate.get());
    });
    gated_ = std::move(gate);
  }
  // Opening the gate fully comes first, so any load held there goes on before the trace is taken
  // off the reader's connection.
  void ungate_reader() {
    gated_->open_all();
    read([](db::Conn& c) { sqlite3_trace_v2(c.raw(), 0, nullptr, nullptr); });
  }

 private:
  // With SQLITE_TRACE_STMT, the fourth argument is the statement's SQL text. Only a statement that
  // starts with this count query passes through the gate.
  static int on_statement(unsigned, void* gate, void*, void* sql) {
    if (std::string_view(static_cast<const char*>(sql)).starts_with("SELECT COUNT(*) FROM objects o JOIN dirs d")) {
      static_cast<Gate*>(gate)->pass();
    }
    return 0;
  }
  std::shared_ptr<Gate> gated_;
};

// Before load_index no slot exists, so indexed_len reports not ready with zero entries.
TEST_F(NamesTest, LoadsOnItsOwnThreadAndRanksMatches) {
  std::int64_t ns = add_files({"docs/report", "docs/Report.PDF", "docs/report-2024.pdf", "docs/annual report.pdf",
                               "docs/.bashrc", "other/unrelated.txt"});
  EXPECT_EQ(indexed_len(ns), (IndexedLen{false, 0}));
  load_index(ns, 1);
  EXPECT_EQ(indexed_len(ns), (IndexedLen{true, 8}));  // six files and the folder rows docs and other

  // The query is normalized like the names. "report" equals the whole name and scores 1.0.
  // "Report.PDF" matches its stem and scores 0.95. "report-2024.pdf" starts with the query and
  // scores 0.9. In "annual report.pdf" the match sits at byte 7 of 17.
  std::vector<Ranked> ranked = matching_scores(ns, "Report", nullptr);
  EXPECT_EQ(names_of(ranked), (std::vector<std::string>{"report", "Report.PDF", "report-2024.pdf", "annual report.pdf"}));
  std::vector<float> scores;
  for (const Ranked& r : ranked) scores.push_back(r.score);
  EXPECT_EQ(scores, (std::vector<float>{1.0f, 0.949999988f, 0.899999976f, 0x1.5a5a5ap-1f}));
  EXPECT_EQ(ranked[0].id, id_of("docs/", "report"));

  std::vector<Ranked> bash = matching_scores(ns, "bash", nullptr);
  ASSERT_EQ(bash.size(), 1u);
  EXPECT_EQ(bash[0].score, 0x1.83a83cp-1f);
}

// Names are stored as given and normalized only inside the index. Each query goes through the same
// normalization, so spelling variants of one name meet.
TEST_F(NamesTest, UpperCaseAndDecomposedQueriesFindStoredNames) {
  std::int64_t ns = add_files({"\xC3\x84rger.txt",     // Ärger, composed
                               "Cafe\xCC\x81.txt",     // Café, decomposed as stored
                               "STRASSE.doc", "stra\xC3\x9F" "e.doc", "\xC4\xB0stanbul.jpg"});
  load_index(ns, 1);
  struct Case { std::string_view query; std::vector<std::string> names; };
  const Case cases[] = {
      {"\xC3\x84RGER", {"\xC3\x84rger.txt"}},
      {"A\xCC\x88rger", {"\xC3\x84rger.txt"}},
      {"caf\xC3\xA9", {"Cafe\xCC\x81.txt"}},
      {"CAFE\xCC\x81.TXT", {"Cafe\xCC\x81.txt"}},
      {"STRASSE", {"STRASSE.doc"}},                // no case folding: ß is not ss
      {"\xC3\x9F", {"stra\xC3\x9F" "e.doc"}},
      {"\xE1\xBA\x9E", {"stra\xC3\x9F" "e.doc"}},  // capital ẞ lowers to ß
      {"\xC4\xB0stanbul", {"\xC4\xB0stanbul.jpg"}},
      {"i\xCC\x87stanbul", {"\xC4\xB0stanbul.jpg"}},
  };
  for (const Case& c : cases) EXPECT_EQ(matches(ns, c.query), c.names) << c.query;
}

// Without a ready slot there is nothing to search, whether no slot exists or one is armed and
// still loading.
TEST_F(NamesTest, EmptyNulAndInvalidQueriesAndUnreadySlotsMatchNothing) {
  std::int64_t ns = add_files({"report.txt", "\xC3\xA4.txt"});
  EXPECT_TRUE(matching_scores(ns, "report", nullptr).empty());  // no slot
  arm(ns, db(), 1);
  EXPECT_TRUE(matching_scores(ns, "report", nullptr).empty());  // armed, not ready
  NameIndex index = runtime::io(load_background(db(), ns));
  finish_load(ns, 1, std::move(index));

  // Empty, all-NUL and non-UTF-8 queries return nothing from both matching_scores and
  // matching_top.
  for (std::string_view none : {std::string_view(""), std::string_view("\0\0", 2),
                                std::string_view("\xA4"),    // a byte from the middle of ä
                                std::string_view("r\xFF")}) {
    EXPECT_TRUE(matching_scores(ns, none, nullptr).empty()) << none;
    EXPECT_TRUE(matching_top(ns, none, nullptr, 10).empty()) << none;
  }
  // A NUL inside the query does not stop "rep\0ort" from finding report.txt, so NUL bytes take no
  // part in the match. A k of 0 gives an empty top list.
  EXPECT_EQ(matches(ns, std::string_view("rep\0ort", 7)), std::vector<std::string>{"report.txt"});
  EXPECT_EQ(matches(ns, "\xC3\x84"), std::vector<std::string>{"\xC3\xA4.txt"});
  EXPECT_TRUE(matching_top(ns, "report", nullptr, 0).empty());
}

// The raw insert goes around the store, so no delta is published; the later load reads the row
// like any other. There are two entries because both names sit in the root, which adds no folder
// row.
TEST_F(NamesTest, NamesThatAreNotUtf8AreIndexedButNeverMatch) {
  std::int64_t ns = add_files({"good report.txt"});
  raw_.exec("INSERT INTO objects (dir, name, is_dir, size) VALUES ((SELECT id FROM dirs WHERE path = ''), "
            "CAST(X'62616420FF7265706F7274' AS TEXT), 0, 1)");  // "bad \xFFreport"
  load_index(ns, 1);
  EXPECT_EQ(indexed_len(ns).entries, 2u);
  EXPECT_EQ(matches(ns, "report"), std::vector<std::string>{"good report.txt"});
  EXPECT_TRUE(matches(ns, "bad").empty());
}

// Another program writing the catalogue may store a name as a blob; SQLite
// reads it as text, and so does the load.
TEST_F(NamesTest, NamesStoredAsBlobsOrNumbersAreLoadedAsText) {
  std::int64_t ns = add_files({"good report.txt"});
  for (const char* name : {"X'7265706F72742E706466'",       // "report.pdf"
                           "X'C3847267657220666F6F'",       // "Ärger foo"
                           "X'62616420FF7265706F7274'",     // "bad \xFFreport"
                           "X'00FF'", "X''", "42"}) {       // a number becomes text by affinity
    raw_.exec("INSERT INTO objects (dir, name, is_dir, size) VALUES ((SELECT id FROM dirs WHERE path = ''), " +
              std::string(name) + ", 0, 1)");
  }
  NameIndex loaded = fresh_load(ns);
  std::vector<std::string> names;
  for (std::size_t i = 0; i < loaded.ids.size(); ++i) names.emplace_back(loaded.name_at(i));
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"", std::string("\0\xFF", 2), "42", "bad \xFF" "report", "good report.txt",
                                             "report.pdf", "\xC3\xA4rger foo"}));

  // Worked: "report.pdf" matches its stem and scores 0.95. "good report.txt" matches at byte 5 of
  // 15, scoring 0.5 + 0.3 x (1 - 5/15) = 0.7, so it ranks second.
  load_index(ns, 1);
  EXPECT_EQ(indexed_len(ns).entries, 7u);
  EXPECT_EQ(matches(ns, "report"), (std::vector<std::string>{"report.pdf", "good report.txt"}));
  EXPECT_EQ(matches(ns, "\xC3\xA4RGER").size(), 1u);
  EXPECT_EQ(matches(ns, "42").size(), 1u);
  EXPECT_TRUE(matches(ns, "bad").empty());  // not UTF-8: indexed, never matched
}

// Entries appended to a slot's index directly, in the given order.
void install(std::int64_t ns, Db db, const std::vector<std::pair<std::int64_t, std::string>>& entries) {
  // Bypasses the catalogue. The entries get folder id 1 and go in in the given order. arm and
  // finish_load with generation 1 then install them as the ready index of namespace `ns`.
  NameIndex index;
  for (const auto& [id, name] : entries) index.append(id, 1, name);
  arm(ns, std::move(db), 1);
  finish_load(ns, 1, std::move(index));
}

// Ties are broken by name bytes and then by id, whatever the append order. The loop runs once with
// the entries as listed and once reversed. Worked: "ax" and "bx" both match at byte 1 of 2,
// scoring 0.5 + 0.3 x 0.5 = 0.65, and "ax" comes first by bytes. "y" does not match.
TEST_F(NamesTest, EqualScoresOrderByNameBytesThenIdWhateverTheEntryOrder) {
  std::vector<std::pair<std::int64_t, std::string>> entries = {
      {9, "x"}, {3, "x"},                   // 1.0 twice: by id
      {5, "xb"}, {4, "xa"}, {8, "xab"},     // 0.9: by bytes, a proper prefix first
      {2, "bx"}, {7, "ax"},                 // 0.65 both
      {6, "\xC3\xA9x"},                     // é then x: match at byte 2 of 3, 0.6
      {10, "y"},
  };
  const std::vector<std::int64_t> expected = {3, 9, 4, 8, 5, 7, 2, 6};
  for (int order = 0; order < 2; ++order) {
    install(50, db(), entries);
    std::vector<std::int64_t> ids;
    for (const Ranked& r : matching_scores(50, "X", nullptr)) ids.push_back(r.id);
    EXPECT_EQ(ids, expected) << "order " << order;
    // Every k from 1 to one past the number of hits must give exactly the first k of the full
    // ranking.
    for (std::size_t k = 1; k <= expected.size() + 1; ++k) {
      ids.clear();
      for (const Ranked& r : matching_top(50, "X", nullptr, k)) ids.push_back(r.id);
      EXPECT_EQ(ids, std::vector<std::int64_t>(expected.begin(), expected.begin() + std::min(k, expected.size())))
          << "order " << order << ", k " << k;
    }
    std::reverse(entries.begin(), entries.end());
  }
}

TEST_F(NamesTest, TheBestKAreThePrefixOfTheFullRanking) {
  // Many ties, repeated ids, dead and tombstoned entries.
  std::mt19937 rng(7);
  // A fixed seed keeps the data reproducible. Ids below 2500 repeat and include 0, which marks an
  // entry dead. Folder ids run from 0 to 3, so the scope {0, 2, 3} leaves out the entries in
  // folder 1.
  NameIndex index;
  const std::string alphabet = "ab.x";
  for (int i = 0; i < 3000; ++i) {
    std::string name;
    for (std::size_t n = 1 + rng() % 6; n > 0; --n) name += alphabet[rng() % alphabet.size()];
    index.append(static_cast<std::int64_t>(rng() % 2500), static_cast<std::uint32_t>(rng() % 4), name);
  }
  index.tombstones = {1, 2, 3, 50, 51, 52, 700};
  arm(60, db(), 1);
  finish_load(60, 1, std::move(index));
  ScopeMap scope(std::vector<std::int64_t>{0, 2, 3});
  for (std::string_view query : {"a", "x", "b.", "ab", ".x", "aaa"}) {
    const ScopeMap* scopes[] = {nullptr, &scope};
    for (const ScopeMap* s : scopes) {
      std::vector<Ranked> all = matching_scores(60, query, s);
      // Requiring a non-empty ranking stops the prefix comparison from passing on empty lists. The
      // k values cover one, a few, cuts inside the list and cuts past its end.
      ASSERT_FALSE(all.empty()) << query;
      for (std::size_t k : {std::size_t{1}, std::size_t{2}, std::size_t{10}, std::size_t{201}, all.size() - 1,
                            all.size(), all.size() + 5}) {
        std::vector<Ranked> top = matching_top(60, query, s, k);
        std::vector<Ranked> prefix(all.begin(), all.begin() + std::min(k, all.size()));
        EXPECT_EQ(top, prefix) << query << ", k " << k;
      }
    }
  }
}

// The ranking by definition: every qualifying name searched on its own.
std::vector<Ranked> plain_ranking(const NameIndex& index, std::string_view query, const ScopeMap* scope) {
  // A reference ranking that searches each name on its own with std::string_view::find. The first
  // occurrence is the one scored, which gives the best score because a later byte scores lower.
  // The sort key negates the score so higher scores come first, then orders by name bytes, then by
  // id.
  struct Hit { float score; std::string_view name; std::int64_t id; };
  std::vector<Hit> hits;
  for (std::size_t i = 0; i < index.ids.size(); ++i) {
    std::string_view name = index.name_at(i);
    if (!index.live(i) || !text::valid_utf8(name) || (scope && !scope->contains(index.dir_ids[i]))) continue;
    std::size_t pos = name.find(query);
    if (pos != std::string_view::npos) hits.push_back(Hit{score_name(name, query, pos), name, index.ids[i]});
  }
  std::sort(hits.begin(), hits.end(), [](const Hit& a, const Hit& b) {
    return std::make_tuple(-a.score, a.name, a.id) < std::make_tuple(-b.score, b.name, b.id);
  });
  std::vector<Ranked> out;
  for (const Hit& h : hits) out.push_back(Ranked{h.id, h.score});
  return out;
}

// Builds 4000 names of up to 29 random pieces each. Every 397th name ends in a lone lead byte, so
// it is indexed but is not UTF-8. The copy is taken before the index moves into the slot, so the
// reference ranking sees the same entries.
TEST_F(NamesTest, TheScanFindsWhatAPlainSearchOfEachNameFinds) {
  // Long and short names over a small alphabet: repeated occurrences, matches
  // across the scan's 16-byte blocks and at the ends of the text, two-byte
  // characters and a few names that are not UTF-8.
  std::mt19937 rng(11);
  const std::vector<std::string> pieces = {"a", "b", ".", "x", "\xC3\xA9", "ab", "ba"};
  NameIndex index;
  for (int i = 0; i < 4000; ++i) {
    std::string name;
    for (std::size_t n = rng() % 30; n > 0; --n) name += pieces[rng() % pieces.size()];
    if (i % 397 == 0) name += "\xC3";
    index.append(1 + static_cast<std::int64_t>(rng() % 3500), static_cast<std::uint32_t>(rng() % 5), name);
  }
  index.append(0, 1, "abab");  // dead
  index.tombstones = {4, 5, 6, 77};
  NameIndex copy = index;
  arm(61, db(), 1);
  finish_load(61, 1, std::move(index));
  ScopeMap scope(std::vector<std::int64_t>{1, 4});
  const ScopeMap* scopes[] = {nullptr, &scope};
  for (std::string_view query : {"a", "b", ".", "x", "ab", "ba", "aa", "a.", ".b", "aba", "bab", "b.a", "abab",
                                 "a.b.", "\xC3\xA9", "x\xC3\xA9", "\xC3\xA9\xC3\xA9" "a", "ababababababababab",
                                 "babababa.", "xxxxxxxxxxxxxxxxxxxxxxxx"}) {
    for (const ScopeMap* s : scopes) {
      std::vector<Ranked> want = plain_ranking(copy, query, s);
      EXPECT_EQ(matching_scores(61, query, s), want) << query;
      std::vector<Ranked> top = matching_top(61, query, s, 25);
      EXPECT_EQ(top, std::vector<Ranked>(want.begin(), want.begin() + std::min<std::size_t>(25, want.size()))) << query;
    }
  }
}

// scope_bitmap gives the ids of a folder and of every folder below it. The look-alike folders
// photos-old, photos0 and photosx share the text "photos" but not "photos/", and none of their
// files falls in the scope.
TEST_F(NamesTest, ScopeCoversAFolderAndEverythingBelowIt) {
  std::int64_t ns = add_files({"photos/a.jpg", "photos/2024/b.jpg", "photos-old/c.jpg", "photos0/d.jpg",
                               "photosx/e.jpg", "f.jpg"});
  load_index(ns, 1);
  struct Case { std::string path; std::vector<std::string> names; };
  const Case cases[] = {
      {"", {"a.jpg", "b.jpg", "c.jpg", "d.jpg", "e.jpg", "f.jpg"}},
      {"photos/", {"a.jpg", "b.jpg"}},  // bounded by "photos0"
      {"photos/2024/", {"b.jpg"}},
      {"nothing/", {}},
  };
  for (const Case& c : cases) {
    ScopeMap scope = read([ns, path = c.path](db::Conn& conn) { return scope_bitmap(conn, ns, path); });
    std::vector<std::string> found = matches(ns, ".jpg", &scope);
    std::sort(found.begin(), found.end());
    EXPECT_EQ(found, c.names) << c.path;
  }
  ScopeMap photos = read([ns](db::Conn& conn) { return scope_bitmap(conn, ns, "photos/"); });
  // The map's length is the highest id it holds plus one, here that of photos/2024/. The root lies
  // outside a photos/ scope.
  EXPECT_EQ(photos.length(), static_cast<std::uint64_t>(dir_id("photos/2024/")) + 1);
  EXPECT_TRUE(photos.contains(static_cast<std::uint32_t>(dir_id("photos/"))));
  EXPECT_FALSE(photos.contains(static_cast<std::uint32_t>(dir_id(""))));
  ScopeMap none = read([ns](db::Conn& conn) { return scope_bitmap(conn, ns, "nothing/"); });
  // A path with no folder gives an empty map whose length is still 1.
  EXPECT_EQ(none.length(), 1u);
}

// Negative ids are dropped. The length is the largest kept id plus one, or 1 when none is kept. An
// id at or beyond 2^32 still lengthens the map, but contains takes a 32-bit folder id, so such an
// id can match no index entry.
TEST(ScopeMapTest, KeepsTheIdsThatCanMatchAnIndexEntry) {
  constexpr std::int64_t BIG = std::int64_t{1} << 32;
  struct Case { std::vector<std::int64_t> ids; std::uint64_t length; std::vector<std::uint32_t> in, out; };
  const Case cases[] = {
      {{}, 1, {}, {0, 1}},
      {{-4}, 1, {}, {0}},
      {{0, 3}, 4, {0, 3}, {1, 2, 4, 4000}},  // beyond the end: out
      {{7, 3'000'000'000}, 3'000'000'001, {7, 3'000'000'000u}, {0, 8, 2'999'999'999u, 4'294'967'295u}},  // sparse
      {{5, BIG + 5}, BIG + 6, {5}, {0, 6}},  // 2^32 + 5 matches no entry
  };
  for (const Case& c : cases) {
    ScopeMap map(c.ids);
    EXPECT_EQ(map.length(), c.length) << c.ids.size();
    for (std::uint32_t dir : c.in) EXPECT_TRUE(map.contains(dir)) << dir;
    for (std::uint32_t dir : c.out) EXPECT_FALSE(map.contains(dir)) << dir;
  }
}

// The catalogue gets 1201 file rows. f17's row is deleted before hydration, which leaves 1200 rows
// to find.
TEST_F(NamesTest, HydrationKeepsTheRankOrderInStatementsOf500) {
  std::vector<std::string> keys;
  for (int i = 0; i < 1201; ++i) keys.push_back("h/f" + std::to_string(i));
  std::int64_t ns = add_files(keys);
  std::int64_t gone = id_of("h/", "f17");
  remove_files(ns, {"h/f17"});

  // Rank order: descending ids, one deleted id and one id given twice.
  std::vector<Ranked> ranked;
  // From gone + 1200 down to gone - 17 is 1218 ids, and the highest of them lie past any row. With
  // a copy of one entry inserted at index 3, the list holds 1219. Whether or not the repeat is
  // dropped first, a limit of 500 ids per statement takes three statements.
  for (std::int64_t id = gone + 1200; id >= gone - 17; --id) ranked.push_back(Ranked{id, 0.5f + static_cast<float>(id % 7) / 100});
  ranked.insert(ranked.begin() + 3, ranked[700]);

  auto recorded = std::make_shared<std::vector<std::string>>();
  // The trace records only the hydration SELECTs. It is set and cleared inside one reader call,
  // and it writes into a vector that the captured shared pointer keeps alive.
  std::vector<std::pair<Detail, float>> out = read([ranked, recorded](db::Conn& c) {
    auto note = [](unsigned, void* ctx, void*, void* sql) {
      std::string_view text(static_cast<const char*>(sql));
      if (text.starts_with("SELECT o.id, o.name")) static_cast<std::vector<std::string>*>(ctx)->emplace_back(text);
      return 0;
    };
    sqlite3_trace_v2(c.raw(), SQLITE_TRACE_STMT, note, recorded.get());
    std::vector<std::pair<Detail, float>> hits = hydrate_ranked(c, ranked);
    sqlite3_trace_v2(c.raw(), 0, nullptr, nullptr);
    return hits;
  });

  ASSERT_EQ(recorded->size(), 3u);
  const std::string head =
      "SELECT o.id, o.name, o.is_dir, o.size, o.modified, d.path\n"
      "         FROM objects o JOIN dirs d ON d.id = o.dir WHERE o.id IN (?";
  // Each statement carries at most 500 placeholders, and the ",?)" ending shows it has more than
  // one.
  for (const std::string& sql : *recorded) {
    EXPECT_TRUE(sql.starts_with(head)) << sql.substr(0, 120);
    EXPECT_LE(std::count(sql.begin(), sql.end(), '?'), 500);
    EXPECT_TRUE(sql.ends_with(",?)"));
  }

  // Every listed id that still has a row, once, at its first place.
  std::vector<std::string> want;
  std::vector<float> want_scores;
  std::set<std::int64_t> emitted;
  // The expectation skips the deleted id and any repeat, keeping each id at its first place with
  // its score. An id with no row, read back as an empty name, is dropped.
  for (const Ranked& r : ranked) {
    if (r.id == gone || !emitted.insert(r.id).second) continue;
    std::string name = raw_.one("SELECT name FROM objects WHERE id = " + std::to_string(r.id));
    if (name.empty()) continue;  // ids beyond the catalogue's
    want.push_back(name);
    want_scores.push_back(r.score);
  }
  std::vector<std::string> got;
  std::vector<float> got_scores;
  for (const auto& [detail, score] : out) {
    got.push_back(detail.name);
    got_scores.push_back(score);
  }
  EXPECT_EQ(got.size(), 1200u);  // every file but the deleted one
  EXPECT_EQ(got, want);
  EXPECT_EQ(got_scores, want_scores);
}

// Sizes and times are set raw: a negative size and a null time for top.txt, and real values for
// file.txt.
TEST_F(NamesTest, HydrationReadsEachField) {
  add_files({"a/b/file.txt", "top.txt"});
  raw_.exec("UPDATE objects SET size = -5, modified = NULL WHERE name = 'top.txt'");
  raw_.exec("UPDATE objects SET size = 42, modified = 1700000000 WHERE name = 'file.txt'");
  // The ranked list is deliberately not sorted by score. Hydration returns the hits in this given
  // order with their scores unchanged.
  std::vector<Ranked> ranked = {{id_of("a/b/", "file.txt"), 0.9f}, {id_of("", "a"), 0.6f},
                                {id_of("a/", "b"), 0.7f}, {id_of("", "top.txt"), 1.0f}};
  auto out = read([ranked](db::Conn& c) { return hydrate_ranked(c, ranked); });
  // A negative stored size reads as 0. A folder row comes back as a folder with size 0 and no
  // time. dir is the folder's path with its trailing slash, or "" for the root.
  std::vector<std::pair<Detail, float>> want = {
      {Detail{"file.txt", "a/b/", false, 42, 1700000000}, 0.9f},
      {Detail{"a", "", true, 0, std::nullopt}, 0.6f},  // folder rows carry no time
      {Detail{"b", "a/", true, 0, std::nullopt}, 0.7f},
      {Detail{"top.txt", "", false, 0, std::nullopt}, 1.0f},
  };
  EXPECT_EQ(out, want);

  // An empty ranking returns an empty result. A size stored as text makes hydration throw rather
  // than read it.
  EXPECT_TRUE(read([](db::Conn& c) { return hydrate_ranked(c, {}); }).empty());
  raw_.exec("UPDATE objects SET size = 'big' WHERE name = 'top.txt'");
  try {
    read([ranked](db::Conn& c) { return hydrate_ranked(c, ranked); });
    ADD_FAILURE() << "a text size was read";
  } catch (const Error& e) {
    EXPECT_EQ(e.text(), "column size is not an integer");
  }
}

// Writes and deletes through the store publish deltas straight into the ready slot: the new file
// and its folder row become searchable, and the removal tombstones the file. Version 2 counts one
// delta per store call. Worked: six files plus folder "a" make 7 entries, and the write adds "new"
// and the file for 9. One tombstone gives 5 x 1 = 5, which is not above 9.
TEST_F(NamesTest, WritesAndDeletesShowInALoadedIndexWithoutAReload) {
  std::int64_t ns = add_files({"a/one.txt", "a/two.txt", "a/three.txt", "a/four.txt", "a/five.txt", "a/six.txt"});
  load_index(ns, 1);
  std::shared_ptr<Slot> slot = clone_slot(ns);
  EXPECT_TRUE(matches(ns, "fresh").empty());
  add_files({"new/Fresh.TXT"});
  EXPECT_EQ(matches(ns, "fresh"), std::vector<std::string>{"Fresh.TXT"});
  EXPECT_EQ(matches(ns, "new"), std::vector<std::string>{"new"});  // its folder row came with it
  remove_files(ns, {"new/Fresh.TXT"});
  EXPECT_TRUE(matches(ns, "fresh").empty());
  EXPECT_EQ(slot->version.load(), 2u);
  EXPECT_FALSE(slot->reload_scheduled.load());  // 5 x 1 is not above 9 entries
  std::shared_lock lock(slot->lock);
  EXPECT_EQ(live_entries(slot->inner.index), live_entries(fresh_load(ns)));
}

// The load hook runs on the load thread before the load opens its connection, so the gate holds
// the load there while the test writes.
TEST_F(NamesTest, DeltasDuringTheLoadThreadAreReplayedOnce) {
  std::int64_t ns = add_files({"a/a1.txt", "a/a2.txt", "a/a3.txt"});
  std::int64_t a1 = id_of("a/", "a1.txt");
  auto gate = std::make_shared<Gate>();
  TEST_set_load_hook([gate](std::int64_t) { gate->pass(); });
  arm(ns, db(), 7);
  runtime::JoinHandle<NameIndex> loading = runtime::spawn(load_background(db(), ns));
  ASSERT_TRUE(gate->arrived(1));
  EXPECT_TRUE(has_thread("wexa-idx-load"));

  // The load opens its connection after these commit: it reads late.txt
  // itself, and never sees a1.
  add_files({"a/late.txt"});
  remove_files(ns, {"a/a1.txt"});
  std::shared_ptr<Slot> slot = clone_slot(ns);
  {
    std::shared_lock lock(slot->lock);
    // Both writes arrive while the slot is armed, so they queue as two pending deltas and the slot
    // still reports not ready.
    EXPECT_EQ(slot->inner.pending.size(), 2u);
  }
  EXPECT_EQ(indexed_len(ns), (IndexedLen{false, 0}));

  gate->open_all();
  NameIndex index = runtime::io(loading.join());
  // finish_load replays the queue onto what the load read. The add of late.txt names an id the
  // load already holds, so it is not appended again. The removal of a1 becomes a tombstone
  // although the load never saw a1.
  finish_load(ns, 7, std::move(index));
  EXPECT_EQ(matches(ns, "late"), std::vector<std::string>{"late.txt"});  // once
  std::shared_lock lock(slot->lock);
  EXPECT_TRUE(slot->inner.ready);
  EXPECT_TRUE(slot->inner.pending.empty());
  EXPECT_EQ(slot->inner.index.tombstones, std::unordered_set<std::int64_t>{a1});
  EXPECT_EQ(live_entries(slot->inner.index), live_entries(fresh_load(ns)));
}

TEST_F(NamesTest, DeltasTheLoadMissedAreReplayedOntoIt) {
  std::int64_t ns = add_files({"m/a.txt", "m/b.txt"});
  std::int64_t b = id_of("m/", "b.txt");
  // The snapshot is read before the slot is armed and before the writes, so the writes are queued
  // and must be replayed onto an index that lacks them.
  NameIndex early = fresh_load(ns);  // the load read its snapshot before these:
  arm(ns, db(), 3);
  remove_files(ns, {"m/b.txt"});
  add_files({"m/c.txt", "m/d.txt"});
  ASSERT_EQ(id_of("m/", "c.txt"), b) << "the catalogue reuses the highest rowid";
  // Removing b tombstones its id. Adding c under that same id sets b's old entry to id 0, drops
  // the tombstone and appends c, so the id appears once and only the new entry is live.
  finish_load(ns, 3, std::move(early));

  std::shared_ptr<Slot> slot = clone_slot(ns);
  std::shared_lock lock(slot->lock);
  const NameIndex& index = slot->inner.index;
  EXPECT_EQ(live_entries(index), live_entries(fresh_load(ns)));
  // b's entry died with its id's reuse, and c was appended once.
  EXPECT_EQ(std::count(index.ids.begin(), index.ids.end(), b), 1);
  EXPECT_TRUE(index.tombstones.empty());
  EXPECT_EQ(names(index), (std::vector<std::string>{"m", "a.txt", "b.txt", "c.txt", "d.txt"}));
}

// Replay rules on a hand-built load. An added id that the load already holds and that is not
// tombstoned is not appended. An id removed in one delta and added in a later one is appended
// anew. Removing an id that was never loaded still leaves a tombstone.
TEST_F(NamesTest, ReplayTombstonesRemovalsAndAppliesEachAddedRowOnce) {
  NameIndex loaded;
  loaded.append(1, 1, "kept");
  loaded.append(2, 1, "read by the load");
  arm(70, db(), 1);
  publish(70, NameDelta{{{"Read By The Load", 2, 1}, {"New", 3, 1}}, {9}});  // 9: never loaded
  publish(70, NameDelta{{{"new again", 3, 1}}, {1}});
  // The folder id of "far" does not fit in 32 bits, so that row is dropped.
  publish(70, NameDelta{{{"Kept Renamed", 1, 1}, {"far", 4, std::int64_t{1} << 32}}, {}});
  finish_load(70, 1, std::move(loaded));

  std::shared_ptr<Slot> slot = clone_slot(70);
  std::shared_lock lock(slot->lock);
  const NameIndex& index = slot->inner.index;
  EXPECT_EQ(names(index), (std::vector<std::string>{"kept", "read by the load", "new", "kept renamed"}));
  // The first entry's id is 0 because its id 1 was removed and then added again. "new again" was
  // not appended because id 3 was already present.
  EXPECT_EQ(index.ids, (std::vector<std::int64_t>{0, 2, 3, 1}));
  EXPECT_EQ(index.tombstones, std::unordered_set<std::int64_t>{9});
}

// Arming again with generation 2 supersedes generation 1. A finish_load for generation 1 is
// discarded and the slot stays not ready, and disarm with the old generation leaves the newer slot
// registered.
TEST_F(NamesTest, ALateLoadIsDiscardedAndAnOlderDisarmKeepsTheNewerSlot) {
  NameIndex stale;
  stale.append(1, 1, "stale");
  arm(80, db(), 1);
  arm(80, db(), 2);
  finish_load(80, 1, std::move(stale));
  EXPECT_EQ(indexed_len(80), (IndexedLen{false, 0}));
  disarm(80, 1);
  ASSERT_NE(clone_slot(80), nullptr);

  NameIndex current;
  current.append(2, 1, "current");
  finish_load(80, 2, std::move(current));
  EXPECT_EQ(indexed_len(80), (IndexedLen{true, 1}));
  disarm(80, 1);
  EXPECT_EQ(indexed_len(80), (IndexedLen{true, 1}));
  // Disarming with the current generation removes the slot. A finish_load with no slot leaves the
  // registry empty.
  disarm(80, 2);
  EXPECT_EQ(clone_slot(80), nullptr);
  finish_load(80, 2, NameIndex{});  // no slot: nothing happens
  EXPECT_EQ(clone_slot(80), nullptr);
}

// Each failure of load_background reaches the caller of runtime::io as an Error.
TEST_F(NamesTest, LoadFailuresReachTheCaller) {
  std::int64_t ns = add_files({"x.txt"});
  auto failure = [&]() -> std::optional<Error> {
    try {
      runtime::io(load_background(db(), ns));
    } catch (const Error& e) {
      return e;
    }
    return std::nullopt;
  };

  // An Error thrown on the load thread arrives unchanged.
  TEST_set_load_hook([](std::int64_t) { throw Error("injected"); });
  std::optional<Error> e = failure();
  ASSERT_TRUE(e);
  EXPECT_EQ(e->text(), "injected");

  // Any other exception ends the load worker, and the caller sees only that its channel closed.
  TEST_set_load_hook([](std::int64_t) { throw std::runtime_error("abnormal"); });
  e = failure();
  ASSERT_TRUE(e);
  EXPECT_EQ(e->text(), "search load worker stopped: channel closed");

  std::filesystem::path file = testing::catalogue_file(home_);
  std::filesystem::path aside = file.string() + ".aside";
  // Moving the catalogue file away before the load opens it makes the open fail with
  // SQLITE_CANTOPEN, which find locates in the error chain. The file is moved back before any
  // assertion can end the test.
  TEST_set_load_hook([&](std::int64_t) { std::filesystem::rename(file, aside); });
  e = failure();
  std::filesystem::rename(aside, file);
  ASSERT_TRUE(e);
  ASSERT_NE(e->find<db::SqliteError>(), nullptr) << e->text();
  EXPECT_EQ(e->find<db::SqliteError>()->code, SQLITE_CANTOPEN);

  // With the hook cleared and the reader's queues taken, the load fails with the reader's stopped
  // error.
  TEST_set_load_hook({});
  db().TEST_take_queues();
  e = failure();
  ASSERT_TRUE(e);
  EXPECT_EQ(e->text(), "database reader stopped");
}

// Two in-memory SQLite connections make a catalogue with no file. load_background, which opens its
// own connection, then has no path to open and fails.
TEST(LoadBackgroundTest, ACatalogueWithoutAFileHasNoPathToLoadFrom) {
  sqlite3* writer = nullptr;
  sqlite3* reader = nullptr;
  ASSERT_EQ(sqlite3_open(":memory:", &writer), SQLITE_OK);
  ASSERT_EQ(sqlite3_open(":memory:", &reader), SQLITE_OK);
  Db memory = db::start(db::Conn(writer), db::Conn(reader));
  try {
    runtime::io(load_background(memory, 1));
    ADD_FAILURE() << "an in-memory catalogue was loaded";
  } catch (const Error& e) {
    EXPECT_EQ(e.text(), "search database has no file path");
  }
}

// Ten entries and three removals give 15 > 10, which starts a rebuild on the wexa-idx-reload
// thread. Its load runs on the reader, where the traced count statement holds it at the gate.
TEST_F(NamesTest, ARebuildReplacesTheIndexOnlyWhenNoDeltaCameMeanwhile) {
  std::vector<std::string> keys;
  for (int i = 0; i < 10; ++i) keys.push_back("f" + std::to_string(i));
  std::int64_t ns = add_files(keys);
  load_index(ns, 1);
  std::shared_ptr<Slot> slot = clone_slot(ns);
  auto gate = std::make_shared<Gate>();
  gate_reader_loads(gate);

  remove_files(ns, {"f0"});
  remove_files(ns, {"f1"});
  remove_files(ns, {"f2"});  // 15 > 10: the rebuild starts and its load waits at the gate
  ASSERT_TRUE(gate->arrived(1));
  EXPECT_TRUE(has_thread("wexa-idx-reload"));
  EXPECT_TRUE(slot->reload_scheduled.load());

  // A delta applied while the rebuild loads: that load is stale.
  publish(ns, NameDelta{{{"phantom", 999, dir_id("")}}, {}});
  gate->open_one();
  ASSERT_TRUE(gate->arrived(2));  // it loads again...
  {
    std::shared_lock lock(slot->lock);  // ...and the first load did not replace the index
    EXPECT_EQ(slot->inner.index.tombstones.size(), 3u);
    EXPECT_EQ(names(slot->inner.index).back(), "phantom");
  }
  // Once released, the second load replaces the index. The tombstones go, and so does phantom,
  // whose id has no row in the catalogue.
  ungate_reader();
  settle(*slot);
  std::shared_lock lock(slot->lock);
  EXPECT_TRUE(slot->inner.index.tombstones.empty());
  std::vector<std::string> now = names(slot->inner.index);
  std::sort(now.begin(), now.end());
  EXPECT_EQ(now, (std::vector<std::string>{"f3", "f4", "f5", "f6", "f7", "f8", "f9"}));
}

}  // namespace
}  // namespace wexa::search
