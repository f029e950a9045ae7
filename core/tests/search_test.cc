// The name index's registry side: the normal form of names, the index's
// append and apply, publishing into slots, and the rebuild it triggers.
#include "wexa/search.h"

#include <algorithm>
#include <chrono>
#include <thread>

#include "catalogue_support.h"
#include "wexa/store.h"

namespace wexa::search {
namespace {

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
  };
  for (const Case& c : cases) EXPECT_EQ(normalize_name(c.in), c.out) << c.in;
}

std::vector<std::string> names(const NameIndex& index) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < index.ids.size(); ++i) out.emplace_back(index.name_at(i));
  return out;
}

TEST(NameIndexTest, ApplyAppendsNormalisedNamesAndTombstonesRemovals) {
  NameIndex index;
  index.apply(NameDelta{{{"Alpha.TXT", 1, 10}, {"beta", 2, 11}}, {}});
  EXPECT_EQ(names(index), (std::vector<std::string>{"alpha.txt", "beta"}));
  EXPECT_EQ(index.text, std::string("alpha.txt\0beta\0", 15));
  EXPECT_EQ(index.offsets, (std::vector<std::uint32_t>{0, 10}));
  EXPECT_EQ(index.dir_ids, (std::vector<std::uint32_t>{10, 11}));

  index.apply(NameDelta{{}, {2, 2, 7}});
  EXPECT_EQ(index.tombstones, (std::unordered_set<std::int64_t>{2, 7}));
  EXPECT_TRUE(index.live(0));
  EXPECT_FALSE(index.live(1));
}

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
  EXPECT_EQ(index.ids, (std::vector<std::int64_t>{0, 5, 5}));
}

TEST(NameIndexTest, FolderIdsOutside32BitsAreNeverIndexed) {
  NameIndex index;
  index.apply(NameDelta{{{"neg", 1, -1}, {"big", 2, std::int64_t{1} << 32}, {"max", 3, 4294967295}}, {}});
  EXPECT_EQ(index.ids, std::vector<std::int64_t>{3});
  EXPECT_EQ(index.dir_ids, std::vector<std::uint32_t>{4294967295u});
}

// ---------------------------------------------------------------------------
// Publishing into registered slots.

// Registers a slot for the scope.
class Registered {
 public:
  Registered(std::int64_t ns, std::shared_ptr<Slot> slot) : ns_(ns), slot_(std::move(slot)) {
    std::lock_guard lock(registry().mu);
    registry().slots[ns_] = slot_;
  }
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
  std::shared_ptr<Slot> ready_slot(NameIndex index) {
    auto slot = std::make_shared<Slot>(db(), 1);
    slot->inner.index = std::move(index);
    slot->inner.ready = true;
    return slot;
  }
  // Waits until no rebuild is scheduled; a stuck one fails the test.
  void settle(Slot& slot) {
    for (int i = 0; i < 5000 && slot.reload_scheduled.load(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    ASSERT_FALSE(slot.reload_scheduled.load()) << "the rebuild did not finish";
  }
};

TEST_F(PublishTest, DeltasWithoutASlotOrWithoutRowsAreDropped) {
  publish(77, NameDelta{});
  publish(77, NameDelta{{{"a", 1, 1}}, {}});
  EXPECT_EQ(clone_slot(77), nullptr);
  EXPECT_EQ(published_.take().size(), 2u);  // the test hook sees every delta

  Registered slot(78, ready_slot({}));
  publish(78, NameDelta{});
  EXPECT_EQ(slot->version.load(), 0u);
  EXPECT_EQ(clone_slot(78).get(), &*slot);
}

TEST_F(PublishTest, AnArmedSlotQueuesAndAReadySlotApplies) {
  Registered armed(80, std::make_shared<Slot>(db(), 3));
  publish(80, NameDelta{{{"a", 1, 1}}, {}});
  publish(80, NameDelta{{}, {9}});
  ASSERT_EQ(armed->inner.pending.size(), 2u);
  EXPECT_EQ(armed->inner.pending[0].added[0].name, "a");
  EXPECT_EQ(armed->inner.pending[1].removed, std::vector<std::int64_t>{9});
  EXPECT_TRUE(armed->inner.index.ids.empty());
  EXPECT_EQ(armed->version.load(), 0u);

  Registered ready(81, ready_slot({}));
  publish(81, NameDelta{{{"A", 1, 1}, {"B", 2, 1}}, {}});
  publish(81, NameDelta{{{"C", 3, 1}}, {}});
  EXPECT_EQ(names(ready->inner.index), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_TRUE(ready->inner.pending.empty());
  EXPECT_EQ(ready->version.load(), 2u);
}

TEST_F(PublishTest, TombstonesBeyondAFifthOfTheEntriesRebuildFromTheCatalogue) {
  std::int64_t ns = write([](db::Conn& c) {
    std::int64_t id = store::namespace_id(c, "ns");
    std::vector<store::WrittenFile> files;
    for (int i = 0; i < 10; ++i) files.push_back({"f" + std::to_string(i), 1, 1});
    store::record_files(c, id, files, 1000);
    return id;
  });
  NameIndex loaded = read([ns](db::Conn& c) { return load(c, ns); });
  ASSERT_EQ(loaded.ids.size(), 10u);
  Registered slot(ns, ready_slot(std::move(loaded)));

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
  std::shared_lock lock(slot->lock);
  std::vector<std::string> now = names(slot->inner.index);
  std::sort(now.begin(), now.end());
  EXPECT_EQ(now, (std::vector<std::string>{"f3", "f4", "f5", "f6", "f7", "f8", "f9"}));
  EXPECT_TRUE(slot->inner.index.tombstones.empty());
}

TEST_F(PublishTest, AnEmptyIndexNeverRebuilds) {
  Registered slot(90, ready_slot({}));
  publish(90, NameDelta{{}, {1, 2}});
  EXPECT_FALSE(slot->reload_scheduled.load());
  EXPECT_EQ(slot->inner.index.tombstones.size(), 2u);
}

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

}  // namespace
}  // namespace wexa::search
