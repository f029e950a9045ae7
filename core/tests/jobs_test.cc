// Jobs and batch removal, folder creation and share links. Storage is a real
// moto server behind our fault proxy, whose request log shows what was sent;
// where the write hooks run, the catalogue is a real file under a temporary
// HOME.
#include <gtest/gtest.h>

#include <algorithm>
#include <stdexcept>
#include <thread>

#include "catalogue_support.h"
#include "s3_fixture.h"
#include "wexa/storage.h"
#include "wexa/testing/fault_proxy.h"
#include "wexa/vfs/vfs.h"

namespace wexa::vfs {
namespace {

using namespace std::chrono_literals;
using s3::StorageError;
using testing::FaultProxy;
using Keys = std::vector<std::string>;

// Drives the task to completion through runtime::io and hands back its value, so synchronous test
// bodies can call coroutine APIs directly.
template <class T>
T run(awaitable<T> task) {
  return runtime::io(std::move(task));
}

// How a task ended: "ok", the VfsError's name, the StorageError's kind, or
// the text of any other error.
std::string outcome(awaitable<void> task) {
  // Only wexa::Error is caught, so any other exception escapes and fails the test outright. The
  // checks run in order: a VfsError anywhere in the error wins over a StorageError, and the plain
  // text is used only when neither is present.
  try {
    run(std::move(task));
  } catch (const Error& e) {
    if (const VfsError* v = e.find<VfsError>()) return v->debug();
    if (const StorageError* s = s3::storage_error(e)) return std::string(s3::kind_name(s->kind()));
    return e.text();
  }
  return "ok";
}

// Zero-pads to three digits so string order matches numeric order; for example, i = 7 gives digits
// "7", two zeros of padding and "k007". From 1000 on, the min caps the padding at zero, so the key
// becomes "k1000" with no padding.
Keys numbered(std::size_t n) {
  Keys out;
  for (std::size_t i = 0; i < n; ++i) {
    std::string digits = std::to_string(i);
    out.push_back("k" + std::string(3 - std::min<std::size_t>(3, digits.size()), '0') + digits);
  }
  return out;
}

// Takes the keys by value and returns a sorted copy, so listings can be compared whatever order
// they arrived in.
Keys sorted(Keys keys) {
  std::sort(keys.begin(), keys.end());
  return keys;
}

// ---------------------------------------------------------------------------
// Job::wait and the bounded runner need no storage.

awaitable<void> job_task(std::string how, OneshotSender<bool> finished) {
  // Signals before returning or throwing, so the test knows the body has run before it decides
  // whether to cancel.
  finished.send(true);
  // "fails" raises a wexa::Error, while "breaks" raises a non-Error exception, which Job::wait is
  // expected to report differently.
  if (how == "fails") throw Error("boom");
  if (how == "breaks") throw std::logic_error("broken invariant");
  co_return;
}

// The table crosses each ending with a cancel request. A cancel outranks both success and an Error
// failure, giving "Cancelled", but a non-Error exception is reported as an abnormal end either
// way.
TEST(JobTest, WaitReportsAbnormalEndsThenCancelThenTheTaskResult) {
  struct Case {
    std::string task;
    bool cancel;
    std::string expected;
  };
  const std::string abnormal = "job task ended abnormally: broken invariant";
  for (const Case& c : {Case{"succeeds", false, "ok"}, Case{"succeeds", true, "Cancelled"},
                        Case{"fails", false, "boom"}, Case{"fails", true, "Cancelled"},
                        Case{"breaks", false, abnormal}, Case{"breaks", true, abnormal}}) {
    SCOPED_TRACE(c.task + (c.cancel ? " then cancelled" : ""));
    auto progress = std::make_shared<Progress>();
    OneshotPair<bool> finished = oneshot<bool>();
    // The sender is moved into the spawned task, so the receiver kept here is the only way to
    // observe it.
    Job job{progress, runtime::spawn(job_task(c.task, std::move(finished.tx)))};
    // The task has done its work before the agent asks it to stop.
    ASSERT_EQ(finished.rx.recv_blocking(), true);
    // The cancel comes only after the task has already finished, so the expected text shows how
    // wait ranks a cancel against an outcome that is already known.
    if (c.cancel) progress->request_cancel();
    EXPECT_EQ(outcome(Job::wait(std::move(job))), c.expected);
  }
}

awaitable<void> count_when_told(OneshotReceiver<bool> go, std::shared_ptr<Progress> progress,
                                OneshotSender<bool> finished) {
  // Suspends until the test sends on `go`; only the wake-up matters, not the value received.
  std::optional<bool> told = co_await go.recv();
  (void)told;
  // The count is raised before `finished` is sent, so a receive on `finished` guarantees the
  // increment is visible to the test.
  progress->done.fetch_add(1, std::memory_order_acq_rel);
  finished.send(true);
}

TEST(JobTest, DroppingAJobLeavesItsTaskRunning) {
  auto progress = std::make_shared<Progress>();
  OneshotPair<bool> go = oneshot<bool>();
  OneshotPair<bool> finished = oneshot<bool>();
  {
    // The Job is destroyed at the end of this block while its task is still parked waiting on
    // `go`.
    Job job{progress, runtime::spawn(count_when_told(std::move(go.rx), progress, std::move(finished.tx)))};
  }
  // The send happens only after the Job is gone, so the task can only reach `finished` if
  // destroying the Job left it running.
  go.tx.send(true);
  // A task that had been stopped would drop `finished` unsent.
  EXPECT_EQ(finished.rx.recv_blocking(), true);
  EXPECT_EQ(progress->done.load(), 1u);
}

TEST(JobTest, TrashReceiptsKeepTheirOrder) {
  Progress p;
  // The receipts are deliberately added in order and read back unchanged, so equality shows
  // insertion order is kept.
  p.add_trash_receipt("/m/.jorvo-trash/1/a");
  p.add_trash_receipt("/m/.jorvo-trash/2/b");
  EXPECT_EQ(p.trash_receipts(), (Keys{"/m/.jorvo-trash/1/a", "/m/.jorvo-trash/2/b"}));
}

// What the steps of one run did. Touched only on the runner's strand.
struct Trace {
  // These hold step indices, in the order the steps began and in the order they finished.
  std::vector<std::size_t> started;
  std::vector<std::size_t> ended;
  // Counts steps between their start and their end; peak keeps the largest value reached, which
  // the runner's limit must bound.
  std::size_t in_flight = 0;
  std::size_t peak = 0;
};

awaitable<void> traced_step(std::shared_ptr<Trace> trace, std::size_t index, int yields,
                            std::string failure) {
  trace->started.push_back(index);
  // in_flight is incremented before the comparison, so peak includes the step that is just
  // starting.
  trace->peak = std::max(trace->peak, ++trace->in_flight);
  // Each pass reposts the coroutine to its executor, letting other steps run. A step with more
  // yields therefore ends later, and that is how the cases set the order of completions.
  for (int i = 0; i < yields; ++i) {
    asio::any_io_executor ex = co_await asio::this_coro::executor;
    awaitable<void> later = asio::post(ex, asio::use_awaitable);
    co_await std::move(later);
  }
  // The end is recorded before any throw, so a failing step still counts as ended.
  --trace->in_flight;
  trace->ended.push_back(index);
  if (failure == "error") throw Error("step " + std::to_string(index));
  if (failure == "abnormal") throw std::logic_error("step " + std::to_string(index));
}

// For each case, steps must start in index order and every step must end, even after failures.
// Peak concurrency must equal the limit, or the count when that is smaller, and the returned Error
// must be the earliest to end. In the case where arrival decides, with yields {1,3,1,2}, step 2
// fails after one yield and step 1 only after three.
TEST(RunBoundedTest, StartsInOrderKeepsTheBoundAndReportsTheFirstFailureToArrive) {
  struct Case {
    std::string name;
    std::size_t count;
    std::size_t limit;
    std::vector<int> yields;          // per step; steps beyond it yield once
    std::vector<std::string> fails;   // per step; "" for success
    std::size_t peak;
    std::string expected;             // "none" or the first failure's text
  };
  for (const Case& c : {
           Case{"bounded", 10, 3, {3, 1, 2, 1, 3}, {}, 3, "none"},
           Case{"a limit of 0 is 1", 4, 0, {}, {}, 1, "none"},
           Case{"nothing to run", 0, 4, {}, {}, 0, "none"},
           // Step 2 fails before step 1 does: arrival decides, not the index.
           Case{"first to arrive", 4, 4, {1, 3, 1, 2}, {"", "error", "error", ""}, 4, "step 2"},
           Case{"failures stop nothing", 5, 1, {}, {"error", "", "error", "", ""}, 1, "step 0"},
       }) {
    SCOPED_TRACE(c.name);
    auto trace = std::make_shared<Trace>();
    // The case is captured by value so the step outlives the loop variable; indices beyond the
    // tables default to one yield and success.
    BoundedStep step = [trace, c](std::size_t i) {
      int yields = i < c.yields.size() ? c.yields[i] : 1;
      std::string fail = i < c.fails.size() ? c.fails[i] : "";
      return traced_step(trace, i, yields, fail);
    };
    // Error failures come back as a value rather than a throw, and an empty optional means every
    // step succeeded.
    std::optional<Error> first = run(run_bounded(c.count, c.limit, std::move(step)));
    EXPECT_EQ(first ? first->text() : "none", c.expected);
    // Builds the sequence 0..count-1 that the start order must equal.
    std::vector<std::size_t> all(c.count);
    for (std::size_t i = 0; i < c.count; ++i) all[i] = i;
    EXPECT_EQ(trace->started, all);
    EXPECT_EQ(trace->ended.size(), c.count);
    EXPECT_EQ(trace->peak, c.peak);
  }
}

// runtime::io would hide anything but a wexa::Error, so it is caught here.
awaitable<std::string> abnormal_end(awaitable<std::optional<Error>> task) {
  // The default text is kept if the task returns normally, so a missing rethrow shows up as a
  // mismatch instead of passing.
  std::string what = "no abnormal end";
  try {
    std::optional<Error> first = co_await std::move(task);
    (void)first;
  } catch (const std::logic_error& e) {
    what = e.what();
  }
  co_return what;
}

TEST(RunBoundedTest, AnAbnormalStepIsRethrownAfterEveryStepEnded) {
  auto trace = std::make_shared<Trace>();
  BoundedStep step = [trace](std::size_t i) {
    // Step i yields i times, so the abnormal step 0 ends first while the others still have to run.
    // With a limit of 2, steps 2 and 3 have not even started at that point.
    return traced_step(trace, i, static_cast<int>(i), i == 0 ? "abnormal" : "error");
  };
  EXPECT_EQ(run(abnormal_end(run_bounded(4, 2, std::move(step)))), "step 0");
  // All four steps ended, so the abnormal failure was held back until the rest had finished rather
  // than cutting them short.
  EXPECT_EQ(trace->ended.size(), 4u);
}

// ---------------------------------------------------------------------------
// Storage: a fresh bucket on the shared moto server, reached by the Vfs
// through the fault proxy and by `direct_` straight, to arrange and inspect.

class StorageTest : public ::testing::Test {
 protected:
  // Each test gets its own bucket on the one shared server, so tests never see each other's keys.
  StorageTest() : bucket_(testing::S3Server::unique_bucket("jobs")) {
    testing::S3Server& server = testing::S3Server::shared();
    server.create_bucket(bucket_);
    // Everything the Vfs sends passes through this proxy, whose log and counters the tests assert
    // on; direct_ bypasses it.
    proxy_ = std::make_unique<FaultProxy>(server.endpoint());
    direct_ = std::make_unique<s3::StorageClient>(
        s3::StorageClient::build(s3::test::config_for(server.endpoint(), bucket_)));
  }

  // Mounts always point at the proxy endpoint, so every request the Vfs makes is recorded.
  Mount mount(std::string name, MountMode mode = MountMode::Full, std::string prefix = "") const {
    Profile p;
    p.name = "moto";
    p.endpoint = proxy_->endpoint();
    p.bucket = bucket_;
    p.access_key_id = "testing";
    p.secret_access_key = "testing";
    return Mount{std::move(name), std::move(p), "", std::move(prefix), mode};
  }

  // Every client of the Vfs reports `delete_max_size` as its batch limit.
  std::shared_ptr<Vfs> make_vfs(std::vector<Mount> mounts,
                                std::optional<std::size_t> delete_max_size = 1000,
                                std::optional<Db> db = std::nullopt) const {
    OperatorPool pool;
    // The callback is applied to each client config the pool builds. The limit is passed through
    // as given: nullopt and 0 both reach the client unchanged.
    pool.TEST_configure([delete_max_size](s3::ClientConfig& c) {
      c.layers = s3::test::quick_layers();
      c.capabilities.delete_max_size = delete_max_size;
    });
    return Vfs::create(std::move(mounts), std::move(pool), std::move(db));
  }

  static StorageClient client_of(const Vfs& vfs, const std::string& mount = "m") {
    // Resolves the mount root without write or full access, to get the same client the Vfs uses
    // for that mount.
    return vfs.resolve(VPath::parse("/" + mount), /*write=*/false, /*full=*/false).client;
  }

  void put(const Keys& keys) {
    // Keys ending in "/" are stored empty as folder markers, and every other key gets content that
    // names it.
    for (const std::string& k : keys) run(direct_->write(k, k.back() == '/' ? "" : "data of " + k));
  }

  // Every key in the bucket, in key order.
  Keys stored() const {
    s3::Lister lister = direct_->list("/", s3::ListOptions{true, std::nullopt, std::nullopt});
    Keys out;
    // Drains the lister page by page until next() returns no page.
    while (std::optional<std::vector<storage::BackendEntry>> page = run(lister.next())) {
      for (const storage::BackendEntry& e : *page) out.push_back(e.path);
    }
    return sorted(out);
  }

  void clear() {
    Keys all = stored();
    // The call is skipped when nothing is stored.
    if (!all.empty()) run(direct_->remove_batch(all));
  }

  // The keys of each DeleteObjects request the proxy saw, in arrival order.
  std::vector<FaultProxy::Request> deletes() const {
    std::vector<FaultProxy::Request> out;
    for (FaultProxy::Request& r : proxy_->requests()) {
      // DeleteObjects calls are recognised by the POST method together with a "?delete" query in
      // the target.
      if (r.method == "POST" && r.target.find("?delete") != std::string::npos) out.push_back(std::move(r));
    }
    return out;
  }
  std::vector<Keys> deleted_parts() const {
    std::vector<Keys> out;
    for (const FaultProxy::Request& r : deletes()) out.push_back(r.keys);
    return out;
  }

  // Waits, boundedly, until the proxy's counters satisfy `ok`.
  FaultProxy::Stats wait_for(const std::function<bool(const FaultProxy::Stats&)>& ok) const {
    FaultProxy::Stats s;
    // The latest snapshot is stored in s on every check, so the returned stats are the ones that
    // satisfied `ok`.
    testing::eventually([&] { return ok(s = proxy_->stats()); });
    return s;
  }

  std::string bucket_;
  std::unique_ptr<FaultProxy> proxy_;
  std::unique_ptr<s3::StorageClient> direct_;
};

// ---------------------------------------------------------------------------
// remove_batch and remove_keys

using RemoveTest = StorageTest;

TEST_F(RemoveTest, AnEmptyListSendsNothing) {
  std::shared_ptr<Vfs> vfs = make_vfs({mount("m")});
  for (bool cancel : {false, true}) {
    auto progress = std::make_shared<Progress>();
    if (cancel) progress->request_cancel();
    // An empty list sends nothing, yet a job that was already cancelled still reports "Cancelled"
    // instead of "ok".
    EXPECT_EQ(outcome(vfs->remove_batch(client_of(*vfs), {}, progress, true)), cancel ? "Cancelled" : "ok");
  }
  EXPECT_EQ(proxy_->stats().requests, 0);
}

// Worked examples: with a limit of 1000, 70 keys split as 32, 32, 6 because the 32-key cap rules;
// with a limit of 5, 12 keys split as 5, 5, 2. With no limit or a limit of 0, each key goes alone.
// When count_done is false, done stays at 0.
TEST_F(RemoveTest, PartsHoldAtMost32KeysAndNoMoreThanTheServiceTakes) {
  struct Case {
    std::optional<std::size_t> limit;
    std::size_t keys;
    std::vector<std::size_t> parts;
    bool count_done = true;
  };
  for (const Case& c : {Case{1000, 70, {32, 32, 6}}, Case{std::nullopt, 3, {1, 1, 1}},
                        Case{0, 3, {1, 1, 1}}, Case{5, 12, {5, 5, 2}},
                        Case{1000, 40, {32, 8}, /*count_done=*/false}}) {
    SCOPED_TRACE("limit " + (c.limit ? std::to_string(*c.limit) : "none") + ", " + std::to_string(c.keys) +
                 " keys");
    std::shared_ptr<Vfs> vfs = make_vfs({mount("m")}, c.limit);
    vfs->concurrency = 1;  // one part at a time, so the requests arrive in part order
    Keys keys = numbered(c.keys);
    put(keys);
    // Clears the log from earlier cases, since one proxy serves the whole loop.
    proxy_->reset();
    auto progress = std::make_shared<Progress>();
    EXPECT_EQ(outcome(vfs->remove_batch(client_of(*vfs), keys, progress, c.count_done)), "ok");
    std::vector<Keys> parts = deleted_parts();
    std::vector<std::size_t> sizes;
    Keys sent;
    for (const Keys& p : parts) {
      sizes.push_back(p.size());
      sent.insert(sent.end(), p.begin(), p.end());
    }
    EXPECT_EQ(sizes, c.parts);
    // The parts, joined in order, reproduce the input exactly, so each part is a consecutive slice
    // of the key list.
    EXPECT_EQ(sent, keys);
    EXPECT_EQ(progress->done.load(), c.count_done ? c.keys : 0u);
    EXPECT_EQ(stored(), Keys{});
  }
}

TEST_F(RemoveTest, AFailedPartStopsNoOtherAndIsReported) {
  std::shared_ptr<Vfs> vfs = make_vfs({mount("m")});  // parts of 32, 32 and 6, all at once
  Keys keys = numbered(70);
  put(keys);
  proxy_->reset();
  // The 403 goes to whichever request reaches the proxy first, and the three parts run
  // concurrently, so the failed part is identified below by its status.
  proxy_->fail_next(1, 403);
  auto progress = std::make_shared<Progress>();
  EXPECT_EQ(outcome(vfs->remove_batch(client_of(*vfs), keys, progress, true)), "PermissionDenied");

  std::vector<FaultProxy::Request> sent = deletes();
  ASSERT_EQ(sent.size(), 3u);
  Keys failed;
  for (const FaultProxy::Request& r : sent) {
    if (r.status == 403) failed = r.keys;
    else EXPECT_EQ(r.status, 200);
  }
  ASSERT_FALSE(failed.empty());
  // Only the failed part's keys remain, which shows the other two parts were still sent and
  // completed.
  EXPECT_EQ(stored(), sorted(failed));
  // done counts only keys from successful parts: 70 minus the size of the failed part.
  EXPECT_EQ(progress->done.load(), keys.size() - failed.size());
}

TEST_F(RemoveTest, ACancelLetsPartsInFlightEndAndStartsNoOther) {
  // With a limit of 1 every key is its own part, and a concurrency of 2 lets two parts be in
  // flight at once.
  std::shared_ptr<Vfs> vfs = make_vfs({mount("m")}, /*delete_max_size=*/1);
  vfs->concurrency = 2;
  Keys keys = numbered(5);
  put(keys);
  proxy_->reset();
  // The first two parts wait at the proxy while the job is cancelled; one of
  // them then fails, which the cancellation overrides.
  proxy_->hold_next(2);
  proxy_->fail_next(1, 403);
  auto progress = std::make_shared<Progress>();
  runtime::JoinHandle<void> removal =
      runtime::spawn(vfs->remove_batch(client_of(*vfs), keys, progress, true));
  // Waits until both held requests are parked at the proxy, so the cancel arrives while they are
  // in flight.
  ASSERT_EQ(wait_for([](const FaultProxy::Stats& s) { return s.in_flight == 2; }).in_flight, 2);
  progress->request_cancel();
  // Releasing the held requests lets them finish: one receives the 403 and the other succeeds.
  proxy_->release();
  EXPECT_EQ(outcome(removal.join()), "Cancelled");

  std::vector<FaultProxy::Request> sent = deletes();
  // Only the two held parts were sent, so nothing started after the cancel.
  ASSERT_EQ(sent.size(), 2u);
  Keys removed;
  Keys first_two;
  for (const FaultProxy::Request& r : sent) {
    first_two.insert(first_two.end(), r.keys.begin(), r.keys.end());
    if (r.status == 200) removed = r.keys;
  }
  // The two parts in flight were k000 and k001, which shows parts start in key order.
  EXPECT_EQ(sorted(first_two), (Keys{"k000", "k001"}));
  ASSERT_EQ(removed.size(), 1u);
  Keys left = keys;
  left.erase(std::find(left.begin(), left.end(), removed[0]));
  EXPECT_EQ(stored(), left);
  // The one successful part is still counted as done, even though the job ends as Cancelled.
  EXPECT_EQ(progress->done.load(), 1u);
  EXPECT_EQ(proxy_->stats().peak, 2);
}

TEST_F(RemoveTest, FilesGoFirstThenMarkersDeepestFirst) {
  std::shared_ptr<Vfs> vfs = make_vfs({mount("m")});
  Keys keys = {"a/b/x", "a/", "a/b/", "c/", "y"};
  put(keys);
  proxy_->reset();
  auto progress = std::make_shared<Progress>();
  EXPECT_EQ(outcome(vfs->remove_keys(client_of(*vfs), keys, progress, true)), "ok");
  // Files "a/b/x" and "y" go together first. Then markers are grouped by depth, deepest first:
  // "a/b/" at depth two on its own, then "a/" and "c/" at depth one.
  EXPECT_EQ(deleted_parts(), (std::vector<Keys>{{"a/b/x", "y"}, {"a/b/"}, {"a/", "c/"}}));
  EXPECT_EQ(stored(), Keys{});
  EXPECT_EQ(progress->done.load(), 5u);
}

TEST_F(RemoveTest, AFailedBatchLeavesEverythingAfterItUntouched) {
  struct Case {
    Keys keys;
    std::vector<Keys> sent;
  };
  std::shared_ptr<Vfs> vfs = make_vfs({mount("m")});
  for (const Case& c : {Case{{"a/x", "a/"}, {{"a/x"}}},     // the file batch fails: no marker goes
                        Case{{"a/", "a/b/"}, {{"a/b/"}}}}) {  // a deeper run fails: shallower ones stay
    SCOPED_TRACE(c.keys[0]);
    put(c.keys);
    proxy_->reset();
    // Only the first request fails, and the recorded parts show that nothing queued after it is
    // sent.
    proxy_->fail_next(1, 403);
    auto progress = std::make_shared<Progress>();
    EXPECT_EQ(outcome(vfs->remove_keys(client_of(*vfs), c.keys, progress, true)), "PermissionDenied");
    EXPECT_EQ(deleted_parts(), c.sent);
    EXPECT_EQ(stored(), sorted(c.keys));
    EXPECT_EQ(progress->done.load(), 0u);
    // The Vfs and bucket carry over to the next case, so the bucket is emptied here.
    clear();
  }
}

TEST_F(RemoveTest, ACancelledJobRemovesNoMarker) {
  std::shared_ptr<Vfs> vfs = make_vfs({mount("m")});
  Keys keys = {"a/", "a/b/"};
  put(keys);
  proxy_->reset();
  auto progress = std::make_shared<Progress>();
  progress->request_cancel();
  EXPECT_EQ(outcome(vfs->remove_keys(client_of(*vfs), keys, progress, true)), "Cancelled");
  // No request at all is sent, not even one for the markers.
  EXPECT_EQ(proxy_->stats().requests, 0);
  EXPECT_EQ(stored(), keys);
}

// ---------------------------------------------------------------------------
// mkdir, with the catalogue

class FolderTest : public StorageTest {
 protected:
  // raw_ reads the catalogue file under home_ directly, alongside the Db the Vfs writes through.
  FolderTest() : db_(Db::open_shared()), raw_(testing::catalogue_file(home_)) {
    // Throws so that no test in this fixture runs without a catalogue.
    if (!db_) throw std::runtime_error("the catalogue did not open");
  }

  // Each row comes back as "path|kind", in insertion order by id.
  std::vector<std::string> changes() { return raw_.rows("SELECT path, kind FROM changes ORDER BY id"); }

  // Declared before db_ and raw_, so the temporary HOME exists before either one opens the
  // catalogue.
  testing::TempHome home_;
  std::optional<Db> db_;
  testing::RawDb raw_;
};

TEST_F(FolderTest, RefusalsSendNothingAndRecordNothing) {
  // Covers a read-only mount, the mount root with and without a trailing slash, and an unknown
  // mount. None of them reaches storage or adds a change row.
  std::shared_ptr<Vfs> vfs = make_vfs({mount("m"), mount("ro", MountMode::Read)}, 1000, db_);
  struct Case {
    std::string path;
    std::string expected;
  };
  for (const Case& c : {Case{"/ro/a", "ReadOnly"}, Case{"/m/", "InvalidPath"}, Case{"/m", "InvalidPath"},
                        Case{"/nope/a", "OutsideWorkspace"}}) {
    EXPECT_EQ(outcome(vfs->mkdir(VPath::parse(c.path))), c.expected) << c.path;
  }
  EXPECT_EQ(proxy_->stats().requests, 0);
  EXPECT_EQ(changes(), std::vector<std::string>{});
  EXPECT_EQ(stored(), Keys{});
}

// Both spellings write the same zero-length "a/" marker, yet each call adds its own change row.
// The catalogue holds a single directory object "a" under the root dir "", and one namespace for
// the mount.
TEST_F(FolderTest, BothSpellingsMakeOneMarkerAndEachCallIsJournalled) {
  std::shared_ptr<Vfs> vfs = make_vfs({mount("m")}, 1000, db_);
  EXPECT_EQ(outcome(vfs->mkdir(VPath::parse("/m/a"))), "ok");
  EXPECT_EQ(outcome(vfs->mkdir(VPath::parse("/m/a/"))), "ok");
  EXPECT_EQ(stored(), Keys{"a/"});
  EXPECT_EQ(run(direct_->stat("a/")).content_length, 0u);
  EXPECT_EQ(changes(), (std::vector<std::string>{"a/|write", "a/|write"}));
  EXPECT_EQ(raw_.rows("SELECT d.path, o.name, o.is_dir FROM objects o JOIN dirs d ON d.id = o.dir"),
            std::vector<std::string>{"|a|1"});
  EXPECT_EQ(raw_.rows("SELECT key FROM namespaces"), std::vector<std::string>{mount("m").namespace_key()});
}

TEST_F(FolderTest, TheMountPrefixLeadsTheMarkerKey) {
  // With prefix "p", the key becomes "p/x/", and every ancestor dir gets its own row: "", "p/" and
  // "p/x/".
  std::shared_ptr<Vfs> vfs = make_vfs({mount("m", MountMode::Write, "p")}, 1000, db_);
  EXPECT_EQ(outcome(vfs->mkdir(VPath::parse("/m/x"))), "ok");
  EXPECT_EQ(stored(), Keys{"p/x/"});
  EXPECT_EQ(changes(), std::vector<std::string>{"p/x/|write"});
  EXPECT_EQ(raw_.rows("SELECT path FROM dirs ORDER BY path"), (std::vector<std::string>{"", "p/", "p/x/"}));
}

TEST_F(FolderTest, AFailedCreationIsReportedAndNotRecorded) {
  std::shared_ptr<Vfs> vfs = make_vfs({mount("m")}, 1000, db_);
  // Here the single PUT fails, and neither a change row nor a namespace row is written.
  proxy_->fail_next(1, 403);
  EXPECT_EQ(outcome(vfs->mkdir(VPath::parse("/m/a"))), "PermissionDenied");
  EXPECT_EQ(changes(), std::vector<std::string>{});
  EXPECT_EQ(raw_.one("SELECT count(*) FROM namespaces"), "0");
}

// ---------------------------------------------------------------------------
// Share links

using PresignTest = StorageTest;

// "expires <seconds>" as the link says, or the refusal's VfsError.
std::string presign_outcome(const Vfs& vfs, const std::string& path, std::chrono::seconds ttl) {
  try {
    std::string url = run(vfs.presign(VPath::parse(path), ttl));
    std::size_t at = url.find("X-Amz-Expires=");
    // A link without an X-Amz-Expires parameter is returned whole, so the mismatch shows the full
    // URL.
    if (at == std::string::npos) return url;
    at += std::string_view("X-Amz-Expires=").size();
    // Takes the text after the parameter name up to the next "&". If there is no "&", find returns
    // npos and substr takes the rest of the string.
    return "expires " + url.substr(at, url.find('&', at) - at);
  } catch (const Error& e) {
    if (const VfsError* v = e.find<VfsError>()) return v->debug();
    return e.text();
  }
}

// The mount prefix "docs" maps "/r/a.txt" to the key "docs/a.txt". Signing is local, so fetching
// the links directly gives 200 for the stored key and 404 for the missing one.
TEST_F(PresignTest, AReadOnlyMountSharesWithoutARequest) {
  run(direct_->write("docs/a.txt", "hello"));
  std::shared_ptr<Vfs> vfs = make_vfs({mount("r", MountMode::Read, "docs")});
  proxy_->reset();
  std::string url = run(vfs->presign(VPath::parse("/r/a.txt"), 60s));
  std::string missing = run(vfs->presign(VPath::parse("/r/missing.txt"), 60s));  // issued all the same
  EXPECT_EQ(proxy_->stats().requests, 0);
  EXPECT_EQ(s3::test::raw_get(url), (std::pair<long, std::string>{200, "hello"}));
  EXPECT_EQ(s3::test::raw_get(missing).first, 404);
}

// SigV4 links live at most seven days; a longer one would be issued and
// then refused by the service every time it is used.
TEST_F(PresignTest, TheTimeToLiveMustBeWhatTheServiceHonours) {
  // 604800 s is exactly seven days, so 1 s and 604800 s are honoured, while 604801 s, zero and
  // negative values are refused.
  std::shared_ptr<Vfs> vfs = make_vfs({mount("m")});
  struct Case {
    std::string path;
    std::chrono::seconds ttl;
    std::string expected;
  };
  for (const Case& c : {Case{"/m/a", 1s, "expires 1"}, Case{"/m/a", 604800s, "expires 604800"},
                        Case{"/m/a", 604801s, "InvalidArgument"}, Case{"/m/a", 0s, "InvalidArgument"},
                        Case{"/m/a", -5s, "InvalidArgument"},
                        // The path is checked first.
                        Case{"/nope/a", 0s, "OutsideWorkspace"}}) {
    EXPECT_EQ(presign_outcome(*vfs, c.path, c.ttl), c.expected) << c.path << " " << c.ttl.count();
  }
  // Validation sends no request for any case.
  EXPECT_EQ(proxy_->stats().requests, 0);
}

}  // namespace
}  // namespace wexa::vfs
