#include "wexa/listing.h"

#include <gtest/gtest.h>

#include <asio/experimental/awaitable_operators.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <map>
#include <mutex>
#include <random>
#include <regex>
#include <set>
#include <system_error>
#include <thread>

#include "wexa/runtime.h"
#include "wexa/testing/support.h"

namespace wexa::listing {
namespace {

using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
using storage::Entry;

// ---------------------------------------------------------------------------
// An in-memory storage service behind the listing factory: a sorted key list,
// listed in chunks the way a storage page comes, honouring start-after unless
// told not to. It can fail chosen chunks, or hold them until the test releases
// them or the caller cancels, and counts what happens.

struct StoreOptions {
  bool one_level = false;           // group keys into folders at the next "/", as a delimiter listing does
  bool ignore_start_after = false;  // list from the first key whatever the start-after key
  std::size_t chunk = 1000;         // entries per chunk
  std::optional<std::string> fail_at{};    // the chunk covering this key fails instead
  std::size_t held_before_failing = 0;     // ...once this many chunks are held
  std::optional<std::string> hold_above{};  // a chunk starting above this key is held
  bool hold_all = false;                    // every chunk is held
  std::chrono::microseconds max_jitter{0};  // each chunk waits a random time up to this
  std::size_t max_opens = 1000;             // a runaway engine fails instead of listing forever
};

class MemoryStore : public std::enable_shared_from_this<MemoryStore> {
 public:
  MemoryStore(std::set<std::string> keys, std::string prefix, StoreOptions opts)
      : keys_(keys.begin(), keys.end()), prefix_(std::move(prefix)), opts_(std::move(opts)) {
    if (prefix_ == "/") {
      lo_ = 0;
      hi_ = keys_.size();
    } else {
      lo_ = std::lower_bound(keys_.begin(), keys_.end(), prefix_) - keys_.begin();
      hi_ = lo_;
      while (hi_ < keys_.size() && keys_[hi_].starts_with(prefix_)) ++hi_;
    }
  }

  storage::ListerFactory factory() { return Factory{shared_from_this()}; }

  std::vector<std::optional<std::string>> opened() {
    std::lock_guard lock(mu_);
    return opened_;
  }
  std::size_t held_now() const { return held_now_; }
  std::size_t open_listers() const { return open_listers_; }
  std::size_t holds() const { return holds_; }
  // Holds ended by the caller's cancellation, not by release_one_below().
  std::size_t cancelled() const { return cancelled_; }

  // Lets the longest-held chunk go on, unless `n` are held at once (that
  // state then stays until the caller cancels). False when none is released.
  bool release_one_below(std::size_t n) {
    std::lock_guard lock(mu_);
    if (held_now_ >= n) return false;
    while (!held_.empty()) {
      OneshotSender<bool> tx = std::move(held_.front());
      held_.pop_front();
      if (tx.send(true)) return true;  // else that hold was cancelled meanwhile
    }
    return false;
  }

  // Returns once `n` chunks are held at the same time, or after a long while.
  static awaitable<void> until_held(std::shared_ptr<MemoryStore> store, std::size_t n) {
    for (int i = 0; i < 20000 && store->held_now_ < n; ++i) {
      awaitable<void> pause = sleep_for(1ms);
      co_await std::move(pause);
    }
  }

 private:
  class Lister final : public storage::Lister {
   public:
    Lister(std::shared_ptr<MemoryStore> store, std::size_t pos)
        : store_(std::move(store)), pos_(pos) {
      ++store_->open_listers_;
    }
    ~Lister() override { --store_->open_listers_; }
    awaitable<std::optional<std::vector<Entry>>> next() override {
      std::shared_ptr<MemoryStore> store = store_;
      std::size_t begin = pos_;
      if (begin >= store->hi_) co_return std::nullopt;
      std::vector<Entry> chunk;
      std::size_t end = store->take(begin, chunk);
      const StoreOptions& o = store->opts_;
      if (o.fail_at && store->keys_[begin] <= *o.fail_at &&
          (end == store->hi_ || *o.fail_at < store->keys_[end])) {
        for (int i = 0; i < 20000 && store->held_now_ < o.held_before_failing; ++i) {
          awaitable<void> pause = sleep_for(1ms);
          co_await std::move(pause);
        }
        throw Error("injected failure at " + *o.fail_at);
      }
      if (o.hold_all || (o.hold_above && store->keys_[begin] > *o.hold_above)) {
        awaitable<void> wait = MemoryStore::hold(store);
        co_await std::move(wait);
      }
      std::chrono::microseconds jitter = store->jitter();
      if (jitter.count() > 0) {
        awaitable<void> pause = sleep_for(jitter);
        co_await std::move(pause);
      }
      pos_ = end;
      co_return chunk;
    }

   private:
    std::shared_ptr<MemoryStore> store_;
    std::size_t pos_;
  };

  struct Factory {
    std::shared_ptr<MemoryStore> store;
    awaitable<std::unique_ptr<storage::Lister>> operator()(std::optional<std::string> after) const {
      return open(store, std::move(after));
    }
  };

  static awaitable<std::unique_ptr<storage::Lister>> open(std::shared_ptr<MemoryStore> store,
                                                          std::optional<std::string> after) {
    std::size_t pos = store->lo_;
    {
      std::lock_guard lock(store->mu_);
      store->opened_.push_back(after);
      if (store->opened_.size() > store->opts_.max_opens) throw Error("too many listings opened");
    }
    if (after && !store->opts_.ignore_start_after) {
      pos = std::upper_bound(store->keys_.begin(), store->keys_.end(), *after) - store->keys_.begin();
      pos = std::clamp(pos, store->lo_, store->hi_);
    }
    co_return std::make_unique<Lister>(std::move(store), pos);
  }

  // Waits until released, or until cancelled and then fails as a cancelled
  // operation does.
  static awaitable<void> hold(std::shared_ptr<MemoryStore> store) {
    OneshotPair<bool> ch = oneshot<bool>();
    {
      std::lock_guard lock(store->mu_);
      store->held_.push_back(std::move(ch.tx));
      ++store->holds_;
      ++store->held_now_;
    }
    bool cancelled = false;
    try {
      std::optional<bool> released = co_await ch.rx.recv();
      (void)released;
    } catch (const std::system_error&) {
      cancelled = true;
    }
    --store->held_now_;
    if (cancelled) {
      ++store->cancelled_;
      throw std::system_error(asio::error::operation_aborted);
    }
  }

  // Appends the entries of the chunk starting at key index `pos` to `out`;
  // returns the index after the chunk.
  std::size_t take(std::size_t pos, std::vector<Entry>& out) const {
    std::size_t skip = prefix_ == "/" ? 0 : prefix_.size();
    while (pos < hi_ && out.size() < opts_.chunk) {
      const std::string& key = keys_[pos];
      std::size_t slash = opts_.one_level ? key.find('/', skip) : std::string::npos;
      if (slash == std::string::npos) {
        out.push_back(entry(key));
        ++pos;
        continue;
      }
      // The folder is reported once, at its first key after the start; its
      // keys all sort before the folder path with "/" bumped to "0".
      std::string folder = key.substr(0, slash + 1);
      out.push_back(entry(folder));
      std::string past = key.substr(0, slash) + "0";
      pos = std::lower_bound(keys_.begin() + pos, keys_.begin() + hi_, past) - keys_.begin();
    }
    return pos;
  }

  std::chrono::microseconds jitter() {
    if (opts_.max_jitter.count() == 0) return 0us;
    std::lock_guard lock(mu_);
    return std::chrono::microseconds(rng_() % opts_.max_jitter.count());
  }

  static Entry entry(const std::string& path) {
    storage::BackendEntry b;
    b.path = path;
    b.is_dir = path.ends_with('/');
    b.size = b.is_dir ? 0 : path.size();
    return Entry::from_backend(b);
  }

  const std::vector<std::string> keys_;
  const std::string prefix_;
  const StoreOptions opts_;
  std::size_t lo_ = 0, hi_ = 0;  // the keys under prefix_
  std::atomic<std::size_t> open_listers_{0};
  std::atomic<std::size_t> holds_{0};
  std::atomic<std::size_t> held_now_{0};  // rises only under mu_
  std::atomic<std::size_t> cancelled_{0};
  std::mutex mu_;
  std::vector<std::optional<std::string>> opened_;  // GUARDED_BY(mu_)
  std::deque<OneshotSender<bool>> held_;            // GUARDED_BY(mu_); front held longest
  std::mt19937 rng_{7};                             // GUARDED_BY(mu_)
};

std::shared_ptr<MemoryStore> make_store(std::set<std::string> keys, std::string prefix,
                                        StoreOptions opts = {}) {
  return std::make_shared<MemoryStore>(std::move(keys), std::move(prefix), std::move(opts));
}

// `prefix` followed by i as `width` digits, for i in [from, to).
std::set<std::string> numbered(std::string_view prefix, int from, int to, int width = 5) {
  std::set<std::string> out;
  char buf[32];
  for (int i = from; i < to; ++i) {
    std::snprintf(buf, sizeof buf, "%0*d", width, i);
    out.insert(std::string(prefix) + buf);
  }
  return out;
}

std::set<std::string> join(std::set<std::string> a, const std::set<std::string>& b) {
  a.insert(b.begin(), b.end());
  return a;
}

// What a listing of `prefix` over `keys` must deliver: every key under it
// (recursive) or every direct child with folders by their own path, never the
// prefix itself nor "/".
std::vector<std::string> expected(const std::set<std::string>& keys, const std::string& prefix,
                                  bool one_level) {
  std::set<std::string> out;
  std::size_t skip = prefix == "/" ? 0 : prefix.size();
  for (const std::string& key : keys) {
    if (prefix != "/" && !key.starts_with(prefix)) continue;
    if (key == prefix) continue;
    std::size_t slash = one_level ? key.find('/', skip) : std::string::npos;
    std::string path = slash == std::string::npos ? key : key.substr(0, slash + 1);
    if (path != "/") out.insert(path);
  }
  return {out.begin(), out.end()};
}

// ---------------------------------------------------------------------------
// Running the engine and the stream.

// Runs `task` on a fresh strand of the runtime and waits for it.
template <class T>
T on_strand(awaitable<T> task) {
  asio::any_io_executor strand = asio::make_strand(runtime::context());
  awaitable<T> there = asio::co_spawn(strand, std::move(task), asio::use_awaitable);
  return runtime::io(std::move(there));
}

struct EngineRun {
  std::vector<ListEvent> events;
  std::optional<Error> error;
  bool item_after_error = false;
  std::uint64_t entries = 0, peak = 0, splits = 0;

  std::vector<std::string> keys() const {
    std::vector<std::string> out;
    for (const ListEvent& e : events) {
      if (auto* b = std::get_if<ListEvent::Batch>(&e.event)) {
        for (const Entry& entry : b->entries) out.push_back(entry.path.str());
      }
    }
    std::sort(out.begin(), out.end());
    return out;
  }
  std::vector<ListEvent::Split> splits_seen() const {
    std::vector<ListEvent::Split> out;
    for (const ListEvent& e : events) {
      if (auto* s = std::get_if<ListEvent::Split>(&e.event)) out.push_back(*s);
    }
    return out;
  }
};

awaitable<EngineRun> run_engine(std::string prefix, storage::ListerFactory factory, KeyRange range) {
  asio::any_io_executor ex = co_await asio::this_coro::executor;
  std::unique_ptr<Engine> engine =
      sharded_with(ex, std::move(prefix), std::move(factory), std::move(range), MAX_IN_FLIGHT);
  EngineRun run;
  for (;;) {
    awaitable<std::optional<EventItem>> step = engine->next();
    std::optional<EventItem> item = co_await std::move(step);
    if (!item) break;
    if (run.error) run.item_after_error = true;
    if (!item->ok()) {
      run.error = item->error();
      continue;
    }
    run.events.push_back(std::move(item->value()));
  }
  run.entries = engine->entries();
  run.peak = engine->peak();
  run.splits = engine->splits();
  co_return run;
}

EngineRun list_with_engine(const std::shared_ptr<MemoryStore>& store, std::string prefix,
                     KeyRange range = {}) {
  return on_strand(run_engine(std::move(prefix), store->factory(), std::move(range)));
}

// The events in a short form: "batch 0 999 d/k00998", "split 0 1 d/a5 -", "done 0".
std::vector<std::string> describe(const std::vector<ListEvent>& events) {
  std::vector<std::string> out;
  for (const ListEvent& e : events) {
    if (auto* b = std::get_if<ListEvent::Batch>(&e.event)) {
      out.push_back("batch " + std::to_string(b->shard) + " " + std::to_string(b->entries.size()) +
                    " " + b->last);
    } else if (auto* s = std::get_if<ListEvent::Split>(&e.event)) {
      out.push_back("split " + std::to_string(s->shard) + " " + std::to_string(s->new_shard) + " " +
                    s->after + " " + s->until.value_or("-"));
    } else {
      out.push_back("done " + std::to_string(std::get<ListEvent::ShardDone>(e.event).shard));
    }
  }
  return out;
}

// Every batch lies inside its shard's key range as it stood when the batch
// came (splits narrow a shard after its batch), and in key order.
void expect_batches_within_ranges(const EngineRun& run) {
  std::map<std::uint32_t, KeyRange> ranges{{0, KeyRange{}}};
  for (const ListEvent& e : run.events) {
    if (auto* s = std::get_if<ListEvent::Split>(&e.event)) {
      ranges[s->new_shard] = KeyRange{s->after, s->until};
      ranges[s->shard].until = s->after;
    } else if (auto* b = std::get_if<ListEvent::Batch>(&e.event)) {
      const KeyRange& r = ranges.at(b->shard);
      EXPECT_FALSE(b->entries.empty());
      EXPECT_LE(b->entries.size(), PAGE_SIZE);
      EXPECT_EQ(b->last, b->entries.back().path.str());
      for (std::size_t i = 0; i < b->entries.size(); ++i) {
        const std::string& key = b->entries[i].path.str();
        if (r.after) {
          EXPECT_GT(key, *r.after) << "shard " << b->shard;
        }
        if (r.until) {
          EXPECT_LE(key, *r.until) << "shard " << b->shard;
        }
        if (i > 0) {
          EXPECT_LT(b->entries[i - 1].path.str(), key);
        }
      }
    }
  }
}

struct Drained {
  std::vector<std::vector<Entry>> batches;
  std::optional<Error> error;
  bool item_after_error = false;

  std::vector<std::string> keys() const {
    std::vector<std::string> out;
    for (const auto& b : batches) {
      for (const Entry& e : b) out.push_back(e.path.str());
    }
    std::sort(out.begin(), out.end());
    return out;
  }
};

awaitable<Drained> drain(storage::BatchStream rx) {
  Drained out;
  for (;;) {
    std::optional<storage::BatchItem> item = co_await rx.recv();
    if (!item) break;
    if (out.error) out.item_after_error = true;
    if (!item->ok()) {
      out.error = item->error();
      continue;
    }
    out.batches.push_back(std::move(item->value()));
  }
  co_return out;
}

// Reads the stream until `n` chunks of the store are held at once, then drops
// it and sets `finished`. False if the stream ended first.
awaitable<bool> read_until_held(storage::BatchStream rx, std::shared_ptr<MemoryStore> store,
                                std::size_t n, std::shared_ptr<std::atomic<bool>> finished) {
  bool held_enough = false;
  for (;;) {
    awaitable<std::optional<storage::BatchItem>> item = rx.recv();
    awaitable<void> held = MemoryStore::until_held(store, n);
    awaitable<std::variant<std::optional<storage::BatchItem>, std::monostate>> either =
        std::move(item) || std::move(held);
    std::variant<std::optional<storage::BatchItem>, std::monostate> got = co_await std::move(either);
    held_enough = got.index() == 1;
    if (held_enough || !std::get<0>(got)) break;
  }
  rx.close();
  *finished = true;
  co_return held_enough;
}

std::size_t count_lines_with(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  for (std::size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

// ---------------------------------------------------------------------------

TEST(ShardedEngineTest, SmallListingsTakeOneShardAndOnePage) {
  struct Case {
    int keys;
    std::vector<std::string> events;
  };
  // The folder's own marker is listed too, and never delivered.
  for (const Case& c : {Case{0, {"done 0"}},
                        Case{1, {"batch 0 1 d/k00000", "done 0"}},
                        Case{999, {"batch 0 999 d/k00998", "done 0"}}}) {
    std::set<std::string> keys = join(numbered("d/k", 0, c.keys), {"d/"});
    std::shared_ptr<MemoryStore> store = make_store(keys, "d/");
    testing::ScopedEnv trace("WEXA_LIST_TRACE", "1");
    testing::StderrCapture err;
    EngineRun run = list_with_engine(store, "d/");
    EXPECT_EQ(describe(run.events), c.events) << c.keys;
    EXPECT_FALSE(run.error) << c.keys;
    EXPECT_EQ(store->opened(), std::vector<std::optional<std::string>>{std::nullopt}) << c.keys;
    std::regex line("listed d/: " + std::to_string(c.keys) +
                    " entries in [0-9]+ ms, 1 shards, 0 splits\n");
    EXPECT_TRUE(std::regex_match(err.text(), line)) << err.text();
  }
}

TEST(ShardedEngineTest, TraceLineOnlyWhenAskedForAndAlwaysOneLine) {
  // A key may hold line breaks; the line must stay one line.
  std::string prefix = "a\\b\nc\rd/";
  std::string shown = "listed a\\\\b\\nc\\rd/: 0 entries in ";
  for (std::optional<std::string> flag :
       {std::optional<std::string>(), std::optional<std::string>("0"),
        std::optional<std::string>("true"), std::optional<std::string>("1 "),
        std::optional<std::string>("1")}) {
    std::shared_ptr<MemoryStore> store = make_store({}, prefix);
    testing::ScopedEnv trace("WEXA_LIST_TRACE", flag);
    testing::StderrCapture err;
    list_with_engine(store, prefix);
    std::string text = err.text();
    if (flag == "1") {
      EXPECT_TRUE(text.starts_with(shown)) << text;
      EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
    } else {
      EXPECT_EQ(text, "") << flag.value_or("(unset)");
    }
  }
}

TEST(ShardedEngineTest, AFullPageSplitsAndEveryKeyComesOnceFromTheShardThatOwnsIt) {
  // The first page runs d/a0000 to d/a0999, which gives the split point d/a5;
  // the key d/a5 itself belongs to the left shard.
  std::set<std::string> keys = join(numbered("d/a", 0, 10000, 4), {"d/a5"});
  std::shared_ptr<MemoryStore> store = make_store(keys, "d/");
  EngineRun run = list_with_engine(store, "d/");
  ASSERT_FALSE(run.error) << run.error->text();
  EXPECT_EQ(run.keys(), expected(keys, "d/", false));
  std::vector<ListEvent::Split> splits = run.splits_seen();
  ASSERT_FALSE(splits.empty());
  EXPECT_EQ(splits[0].shard, 0u);
  EXPECT_EQ(splits[0].new_shard, 1u);
  EXPECT_EQ(splits[0].after, "d/a5");
  EXPECT_EQ(splits[0].until, std::nullopt);
  expect_batches_within_ranges(run);
  for (const ListEvent& e : run.events) {
    if (auto* b = std::get_if<ListEvent::Batch>(&e.event)) {
      for (const Entry& entry : b->entries) {
        if (entry.path == "d/a5") {
          EXPECT_NE(b->shard, 1u);
        }
      }
    }
  }
  // Each shard opens one listing, keeps it across its pages, and ends once.
  EXPECT_EQ(run.splits, splits.size());
  EXPECT_EQ(store->opened().size(), splits.size() + 1);
  std::multiset<std::uint32_t> done;
  for (const ListEvent& e : run.events) {
    if (auto* d = std::get_if<ListEvent::ShardDone>(&e.event)) done.insert(d->shard);
  }
  EXPECT_EQ(done.size(), splits.size() + 1);
  EXPECT_EQ(std::set<std::uint32_t>(done.begin(), done.end()).size(), done.size());
  EXPECT_EQ(run.entries, keys.size());
  EXPECT_GT(run.peak, 1u);
  EXPECT_LE(run.peak, MAX_IN_FLIGHT);
}

TEST(ShardedEngineTest, AServiceIgnoringStartAfterDeliversNothingTwiceAndStopsSplitting) {
  // Files and folders, listed recursively and one level deep.
  std::set<std::string> keys = join(numbered("p/f", 0, 6000), numbered("p/d", 0, 300, 3));
  for (int i = 0; i < 300; i += 7) keys.insert("p/d" + std::to_string(100 + i) + "/x");
  for (bool one_level : {false, true}) {
    std::shared_ptr<MemoryStore> store =
        make_store(keys, "p/", {.one_level = one_level, .ignore_start_after = true});
    EngineRun run = list_with_engine(store, "p/");
    ASSERT_FALSE(run.error) << run.error->text();
    EXPECT_EQ(run.keys(), expected(keys, "p/", one_level)) << one_level;
    EXPECT_GE(run.splits, 1u) << one_level;
    // Every shard but 0 has a lower bound, so its first page sees keys at or
    // below it. Nothing splits once such a page has been handled.
    bool seen_overlap = false;
    for (const ListEvent& e : run.events) {
      if (std::holds_alternative<ListEvent::Split>(e.event)) {
        EXPECT_FALSE(seen_overlap) << "split after an overlapping page, one_level " << one_level;
        continue;
      }
      auto* b = std::get_if<ListEvent::Batch>(&e.event);
      std::uint32_t shard = b ? b->shard : std::get<ListEvent::ShardDone>(e.event).shard;
      if (shard != 0) seen_overlap = true;
    }
    EXPECT_TRUE(seen_overlap) << one_level;
  }
}

TEST(ShardedEngineTest, AFolderStraddlingAShardBoundIsDeliveredOnceByTheShardCoveringIt) {
  // One level deep: folder q/m/ holds keys on both sides of q/m/05.
  std::set<std::string> keys =
      join(join(numbered("q/a", 0, 3000), numbered("q/m/", 0, 1000, 4)), numbered("q/z", 0, 3000));
  StoreOptions opts{.one_level = true};
  // The right-hand shard is told about q/m/ although q/m/ is below its bound:
  // it skips it, and takes that as a sign to stop splitting.
  std::shared_ptr<MemoryStore> store = make_store(keys, "q/", opts);
  EngineRun right = list_with_engine(store, "q/", KeyRange{.after = "q/m/05"});
  EXPECT_EQ(right.splits, 0u);
  std::shared_ptr<MemoryStore> left_store = make_store(keys, "q/", opts);
  EngineRun left = list_with_engine(left_store, "q/", KeyRange{.until = "q/m/05"});
  std::vector<std::string> both = left.keys();
  for (const std::string& k : right.keys()) both.push_back(k);
  std::sort(both.begin(), both.end());
  EXPECT_EQ(both, expected(keys, "q/", true));
  EXPECT_EQ(std::count(both.begin(), both.end(), "q/m/"), 1);
  // The same range starting past the folder splits as usual.
  std::shared_ptr<MemoryStore> past = make_store(keys, "q/", opts);
  EXPECT_GT(list_with_engine(past, "q/", KeyRange{.after = "q/m0"}).splits, 0u);
}

TEST(ShardedEngineTest, DedupDirsKeepsTheFirstReportOfEachFolder) {
  auto entry = [](std::string path) {
    storage::BackendEntry b;
    b.path = std::move(path);
    b.is_dir = b.path.ends_with('/');
    return Entry::from_backend(b);
  };
  std::unordered_set<SharedStr> seen{SharedStr("a/")};
  std::vector<Entry> page{entry("a/"), entry("b"), entry("c/"), entry("c/"), entry("d/")};
  dedup_dirs(page, seen);
  std::vector<std::string> kept;
  for (const Entry& e : page) kept.push_back(e.path.str());
  EXPECT_EQ(kept, (std::vector<std::string>{"b", "c/", "d/"}));
  EXPECT_EQ(seen, (std::unordered_set<SharedStr>{"a/", "c/", "d/"}));
}

// ---------------------------------------------------------------------------
// The stream.

TEST(ShardedStreamTest, AFailingShardEndsTheStreamAndCancelsTheOtherPulls) {
  // Chunks above d/k02500 are held until cancelled; the chunk holding
  // d/k02500 fails once at least one is held.
  std::set<std::string> keys = numbered("d/k", 0, 20000);
  std::shared_ptr<MemoryStore> store = make_store(keys, "d/",
                                                  {.fail_at = "d/k02500",
                                                   .held_before_failing = 1,
                                                   .hold_above = "d/k02500"});
  Drained got = runtime::io(drain(sharded_batches("d/", store->factory())));
  ASSERT_TRUE(got.error);
  EXPECT_EQ(got.error->text(), "injected failure at d/k02500");
  EXPECT_FALSE(got.item_after_error);
  // The batches before the failure came through: at least the first page.
  std::vector<std::string> delivered = got.keys();
  EXPECT_GE(delivered.size(), PAGE_SIZE);
  EXPECT_EQ(std::adjacent_find(delivered.begin(), delivered.end()), delivered.end());
  for (const std::string& k : delivered) EXPECT_LT(k, "d/k02500");
  EXPECT_TRUE(testing::eventually([&] { return store->held_now() == 0; }));
  EXPECT_GE(store->holds(), 1u);
  EXPECT_EQ(store->cancelled(), store->holds());
}

TEST(ShardedStreamTest, DroppingTheStreamCancelsAllEightPullsAndTracesOnce) {
  std::set<std::string> keys = numbered("d/k", 0, 50000);
  std::shared_ptr<MemoryStore> store = make_store(keys, "d/", {.hold_all = true});
  testing::ScopedEnv trace("WEXA_LIST_TRACE", "1");
  testing::StderrCapture err;
  auto finished = std::make_shared<std::atomic<bool>>(false);
  runtime::JoinHandle<bool> consumer = runtime::spawn(
      read_until_held(sharded_batches("d/", store->factory()), store, MAX_IN_FLIGHT, finished));
  // Let one page through at a time until eight pulls wait on storage at once;
  // the consumer then drops the stream. A page is let through only once the
  // engine has settled: every open listing waits on a held chunk, and no new
  // one came since the last look.
  std::size_t last_holds = 0;
  for (int i = 0; i < 20000 && !*finished; ++i) {
    std::this_thread::sleep_for(1ms);
    std::size_t holds = store->holds();
    bool settled = holds == last_holds && store->held_now() == store->open_listers();
    last_holds = holds;
    if (settled) store->release_one_below(MAX_IN_FLIGHT);
  }
  ASSERT_TRUE(runtime::io(consumer.join())) << "the listing ended before eight pulls ran at once";
  EXPECT_TRUE(testing::eventually([&] {
    return store->cancelled() == MAX_IN_FLIGHT && err.text().find('\n') != std::string::npos;
  }));
  EXPECT_EQ(store->cancelled(), MAX_IN_FLIGHT);
  EXPECT_EQ(store->held_now(), 0u);
  std::string text = err.text();
  EXPECT_EQ(count_lines_with(text, "listed "), 1u) << text;
  EXPECT_TRUE(std::regex_match(text, std::regex("listed d/: [0-9]+ entries in [0-9]+ ms, 8 shards, "
                                                "[0-9]+ splits\n")))
      << text;
}

// A tree of about 50,000 keys: dated photo folders per team, folder markers,
// names with spaces and non-ASCII letters, and one large flat folder.
std::set<std::string> random_tree() {
  std::mt19937 rng(20240501);
  std::set<std::string> keys;
  const std::vector<std::string> teams = {"alpha", "beta", "gamma", "δelta", "team 5", "Zulu"};
  const std::vector<std::string> stems = {"IMG_", "report-", "notes ", "café-", "数据-", "Scan_"};
  const std::vector<std::string> exts = {".jpg", ".pdf", ".txt", ".csv", ""};
  char buf[64];
  while (keys.size() < 30000) {
    const std::string& team = teams[rng() % teams.size()];
    std::snprintf(buf, sizeof buf, "%d/%02d/", 2019 + int(rng() % 6), 1 + int(rng() % 12));
    std::string folder = "proj/" + team + "/" + buf;
    if (rng() % 10 == 0) keys.insert(folder);  // a folder marker
    keys.insert(folder + stems[rng() % stems.size()] + std::to_string(rng() % 100000) +
                exts[rng() % exts.size()]);
  }
  keys.insert("proj/");
  keys.insert("proj/README.md");
  while (keys.size() < 50000) {
    if (rng() % 8 == 0) {
      std::snprintf(buf, sizeof buf, "proj/inbox/batch-%04u/part-%u", unsigned(rng() % 3000),
                    unsigned(rng() % 4));
    } else {
      std::snprintf(buf, sizeof buf, "proj/inbox/scan-%06u.tif", unsigned(rng() % 1000000));
    }
    keys.insert(buf);
  }
  keys.insert("archive/2018.zip");
  keys.insert("/");  // an odd key at the root, never delivered
  return keys;
}

TEST(ShardedStreamTest, ARandomTreeIsDeliveredExactlyOnce) {
  const std::set<std::string> keys = random_tree();
  struct Case {
    std::string prefix;
    bool one_level;
  };
  for (const Case& c : {Case{"proj/", false}, Case{"proj/inbox/", true}, Case{"/", false},
                        Case{"proj/", true}}) {
    // Chunks the size of a page, and chunks that never line up with one.
    for (std::size_t chunk : {std::size_t(1000), std::size_t(337)}) {
      std::shared_ptr<MemoryStore> store =
          make_store(keys, c.prefix,
                     {.one_level = c.one_level, .chunk = chunk, .max_jitter = 300us});
      Drained got = runtime::io(drain(sharded_batches(c.prefix, store->factory())));
      std::string what = c.prefix + (c.one_level ? " one level" : " recursive") + " chunk " +
                         std::to_string(chunk);
      ASSERT_FALSE(got.error) << what << ": " << got.error->text();
      for (const auto& batch : got.batches) {
        EXPECT_FALSE(batch.empty()) << what;
        EXPECT_LE(batch.size(), PAGE_SIZE) << what;
      }
      EXPECT_EQ(got.keys(), expected(keys, c.prefix, c.one_level)) << what;
    }
  }
}

}  // namespace
}  // namespace wexa::listing
