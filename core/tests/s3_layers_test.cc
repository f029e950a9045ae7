// The client's layers and failure handling, with our fault proxy between the
// client and moto: retries, time-outs, the HTTP limit, cancellation, and
// failures hidden inside successful answers.
#include <gtest/gtest.h>

#include <asio/experimental/awaitable_operators.hpp>

#include <algorithm>
#include <thread>

#include "s3_fixture.h"
#include "wexa/testing/fault_proxy.h"
#include "wexa/testing/support.h"

namespace wexa::s3::test {
namespace {

using Kind = StorageError::Kind;
using testing::FaultProxy;
using namespace asio::experimental::awaitable_operators;

// Each test gets a fresh bucket on the shared moto server and its own FaultProxy in front of it.
// Clients built here talk to the proxy, so every request can be counted, delayed, held or failed.
class S3LayersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::S3Server& server = testing::S3Server::shared();
    bucket = testing::S3Server::unique_bucket("layers");
    server.create_bucket(bucket);
    proxy = std::make_unique<FaultProxy>(server.endpoint());
  }

  // Defaults to quick_layers() and no HTTP limit; the given layers replace the ones config_for
  // set.
  StorageClient client(Layers layers = quick_layers(), std::optional<Semaphore> limit = std::nullopt) {
    ClientConfig cfg = config_for(proxy->endpoint(), bucket);
    cfg.layers = layers;
    cfg.http_limit = std::move(limit);
    return StorageClient::build(cfg);
  }

  // Waits (boundedly) until the proxy's counters satisfy `ok`.
  FaultProxy::Stats wait_for(const std::function<bool(const FaultProxy::Stats&)>& ok) {
    // Takes a snapshot first, so the last one is returned even when eventually gives up; the
    // caller then checks the counters itself and reports the values.
    FaultProxy::Stats s = proxy->stats();
    testing::eventually([&] {
      s = proxy->stats();
      return ok(s);
    });
    return s;
  }

  std::string bucket;
  std::unique_ptr<FaultProxy> proxy;
};

TEST_F(S3LayersTest, TemporaryFailuresAreRetriedWithTheSameBody) {
  StorageClient c = client();
  run(c.write("k", "v0"));
  struct Case {
    std::string name;
    int failures;
    int status;
    bool succeeds;
    int requests;
  };
  // Requests include the final attempt. "503 twice" is 2 failures plus 1 success, so 3 requests,
  // and three 500s succeed on the fourth. Four 503s still fail after 4 requests, so four attempts
  // are the most the default layers make.
  for (const Case& k : {Case{"503 twice", 2, 503, true, 3}, Case{"500 three times", 3, 500, true, 4},
                        Case{"503 four times", 4, 503, false, 4}, Case{"429 twice", 2, 429, true, 3}}) {
    // Counters start from zero for each case, so requests counts this case only.
    proxy->reset();
    proxy->fail_next(k.failures, k.status);
    std::string body = "body for " + k.name;
    if (k.succeeds) {
      EXPECT_NO_THROW(run(c.write("k", body))) << k.name;
      EXPECT_EQ(proxy->stats().requests, k.requests) << k.name;
      // Reading back the new body shows the retried PUT carried the whole body.
      EXPECT_EQ(run(c.read("k")), body) << k.name;
    } else {
      std::optional<StorageError> e = storage_failure(c.write("k", body));
      ASSERT_TRUE(e) << k.name;
      EXPECT_TRUE(e->is_temporary()) << e->message();
      EXPECT_EQ(e->http_status(), k.status);
      // This can name 503 outright because the only failing case uses that status.
      EXPECT_TRUE(contains(e->message(), "status: 503")) << e->message();
      EXPECT_EQ(proxy->stats().requests, k.requests) << k.name;
    }
  }
  // Permanent errors are not retried.
  proxy->reset();
  // A single 400 and a request count of 1 show that a permanent error is not retried.
  proxy->fail_next(1, 400);
  std::optional<StorageError> e = storage_failure(c.stat("k"));
  ASSERT_TRUE(e);
  EXPECT_FALSE(e->is_temporary());
  EXPECT_EQ(proxy->stats().requests, 1);
}

TEST_F(S3LayersTest, ErrorTextCarriesKindStatusAndKeys) {
  Layers no_retry = quick_layers();
  // With no retries, each case sees exactly the one injected answer.
  no_retry.max_retries = 0;
  StorageClient c = client(no_retry);
  run(c.write("dir/k.txt", "v"));
  const std::string where = "endpoint: " + proxy->endpoint() + ", bucket: " + bucket;
  struct Case {
    std::string name;
    int status;
    std::string body;  // empty: the proxy's own error document
    std::string want;
  };
  auto doc = [](const std::string& code) {
    return "<?xml version=\"1.0\"?><Error><Code>" + code + "</Code><Message>m</Message></Error>";
  };
  // The text reads kind, temporary or permanent, operation, context pairs, then the service's code
  // and message. Status alone does not decide: a 400 with RequestTimeout and a 409 with
  // ConditionalRequestConflict are temporary, while the same statuses with other codes are
  // permanent.
  std::vector<Case> cases = {
      {"429", 429, "", "RateLimited (temporary) at read, context: { status: 429, " + where +
                           ", path: dir/k.txt } => SlowDown: injected failure"},
      {"503", 503, "", "Unexpected (temporary) at read, context: { status: 503, " + where +
                           ", path: dir/k.txt } => SlowDown: injected failure"},
      {"400", 400, doc("InvalidArgument"), "Unexpected (permanent) at read, context: { status: 400, " +
                                               where + ", path: dir/k.txt } => InvalidArgument: m"},
      {"400 RequestTimeout", 400, doc("RequestTimeout"),
       "Unexpected (temporary) at read, context: { status: 400, " + where +
           ", path: dir/k.txt } => RequestTimeout: m"},
      {"403", 403, doc("AccessDenied"), "PermissionDenied (permanent) at read, context: { status: 403, " +
                                            where + ", path: dir/k.txt } => AccessDenied: m"},
      {"409 conditional", 409, doc("ConditionalRequestConflict"),
       "Conflict (temporary) at read, context: { status: 409, " + where +
           ", path: dir/k.txt } => ConditionalRequestConflict: m"},
      {"409 other", 409, doc("OperationAborted"),
       "Conflict (permanent) at read, context: { status: 409, " + where +
           ", path: dir/k.txt } => OperationAborted: m"},
      {"412", 412, doc("PreconditionFailed"),
       "ConditionNotMatch (permanent) at read, context: { status: 412, " + where +
           ", path: dir/k.txt } => PreconditionFailed: m"},
  };
  for (const Case& k : cases) {
    proxy->reset();
    // With no body, fail_next answers with the proxy's own error document, which carries SlowDown;
    // otherwise inject answers GET requests with the given document.
    if (k.body.empty()) {
      proxy->fail_next(1, k.status);
    } else {
      proxy->inject("GET", "", k.status, k.body);
    }
    std::optional<StorageError> e = storage_failure(c.read("dir/k.txt"));
    ASSERT_TRUE(e) << k.name;
    EXPECT_EQ(e->message(), k.want) << k.name;
  }
}

TEST_F(S3LayersTest, CopyFailureInsideA200) {
  StorageClient c = client();
  run(c.write("a", "A"));
  const std::string error_doc =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n\n  <Error><Code>%s</Code><Message>We encountered an "
      "internal error.</Message></Error>";
  // Replaces only the first "%s", the single one in the template.
  auto body = [&](const std::string& code) {
    std::string b = error_doc;
    b.replace(b.find("%s"), 2, code);
    return b;
  };
  // A temporary failure inside a 200 is retried like any other.
  proxy->inject("PUT", "", 200, body("InternalError"));
  // The 200 carrying InternalError counts as a failed copy and is retried once. The count of 4
  // shows the injection applied to one PUT only.
  run(c.copy("a", "b"));
  EXPECT_EQ(run(c.read("b")), "A");
  EXPECT_EQ(proxy->stats().requests, 4);  // write, failed copy, copy, read

  proxy->inject("PUT", "", 200, body("AccessDenied"));
  // AccessDenied inside a 200 is permanent, and the error's context names both keys of the copy.
  std::optional<StorageError> e = storage_failure(c.copy("a", "c"));
  ASSERT_TRUE(e);
  EXPECT_EQ(e->kind(), Kind::PermissionDenied);
  EXPECT_TRUE(contains(e->message(), "status: 200")) << e->message();
  EXPECT_TRUE(contains(e->message(), "from: a, to: c")) << e->message();
  // The refused copy left no object at "c".
  EXPECT_EQ(storage_failure(c.stat("c"))->kind(), Kind::NotFound);
}

TEST_F(S3LayersTest, PerKeyDeleteErrorsFailTheBatch) {
  ClientConfig cfg = config_for(proxy->endpoint(), bucket);
  // With root "r", the keys on the wire are r/x and r/y, while errors report paths relative to the
  // root.
  cfg.root = "r";
  StorageClient c = StorageClient::build(cfg);
  run(c.write("x", "1"));
  run(c.write("y", "2"));
  // The answer is a 200 whose body reports r/x deleted and r/y refused; that single refused key is
  // enough to fail the whole batch.
  proxy->inject("POST", "delete", 200,
                "<?xml version=\"1.0\"?><DeleteResult><Deleted><Key>r/x</Key></Deleted><Error><Key>r/y</Key>"
                "<Code>AccessDenied</Code><Message>Access Denied</Message></Error></DeleteResult>");
  std::optional<StorageError> e = storage_failure(c.remove_batch({"x", "y"}));
  ASSERT_TRUE(e);
  EXPECT_EQ(e->kind(), Kind::PermissionDenied);
  EXPECT_EQ(e->operation(), "delete_batch");
  EXPECT_EQ(e->context_value("path"), "y");  // relative to the root
  EXPECT_TRUE(contains(e->message(), "1 of 2 keys were not deleted; first: AccessDenied: Access Denied"))
      << e->message();
}

TEST_F(S3LayersTest, StallsEndInTimeouts) {
  struct Case {
    std::string name;
    std::chrono::milliseconds operation, io;
    std::string words;
  };
  // The stall outlasts both 400 ms limits, so whichever limit is short decides the wording of the
  // error; the other stays at 20 s.
  for (const Case& k : {Case{"operation", 400ms, 20s, "timed out after 400 ms"},
                        Case{"io step", 20s, 400ms, "I/O timed out: no progress for 400 ms"}}) {
    Layers l = quick_layers();
    l.max_retries = 0;
    l.operation_timeout = k.operation;
    l.io_timeout = k.io;
    StorageClient c = client(l);
    proxy->reset();
    proxy->stall_next(1, 30);
    std::optional<StorageError> e = storage_failure(c.stat("k"));
    ASSERT_TRUE(e) << k.name;
    EXPECT_EQ(e->kind(), Kind::Unexpected);
    // A time-out counts as temporary even though this client is allowed no retry.
    EXPECT_TRUE(e->is_temporary());
    EXPECT_TRUE(contains(e->message(), k.words)) << e->message();
    EXPECT_TRUE(contains(e->message(), "timed out")) << e->message();
    // The abandoned request is gone at the proxy too.
    FaultProxy::Stats s = wait_for([](const FaultProxy::Stats& s) { return s.in_flight == 0; });
    EXPECT_EQ(s.in_flight, 0) << k.name;
  }
  // The time-out is per attempt: a stall, then a retry that succeeds. The
  // limit leaves a loaded machine ample time for the good attempts.
  Layers l = quick_layers();
  // The first attempt stalls until the 5 s limit ends it, and the retry succeeds, so two requests
  // in all.
  l.operation_timeout = 5s;
  StorageClient c = client(l);
  run(c.write("k", "v"));
  proxy->reset();
  proxy->stall_next(1, 30);
  EXPECT_EQ(run(c.read("k")), "v");
  EXPECT_EQ(proxy->stats().requests, 2);
}

TEST_F(S3LayersTest, SlowButMovingBodiesDoNotTimeOut) {
  Layers l = quick_layers();
  l.io_timeout = 2s;
  l.max_retries = 0;
  StorageClient c = client(l);
  std::string data(2000, 'q');
  run(c.write("slow", data));
  // Twenty steps, 150 ms apart: longer in all than the I/O time-out, while a
  // single step stays far below it even on a loaded machine.
  proxy->slow_body_next(1, 100, 150);
  EXPECT_EQ(run(c.read("slow")), data);
}

TEST_F(S3LayersTest, ResetConnectionsAreRetried) {
  StorageClient c = client();
  run(c.write("k", "v"));
  proxy->reset();
  // One connection reset, then a retry that succeeds: two requests.
  proxy->reset_next(1);
  EXPECT_EQ(run(c.read("k")), "v");
  EXPECT_EQ(proxy->stats().requests, 2);
}

// Spawns all n stats before joining any, so they can be in flight at once. Joining in order
// rethrows the first failure it meets.
awaitable<void> stat_many(StorageClient c, int n) {
  std::vector<runtime::JoinHandle<ObjectMetadata>> tasks;
  for (int i = 0; i < n; ++i) tasks.push_back(runtime::spawn(c.stat("k")));
  for (auto& t : tasks) {
    ObjectMetadata m = co_await t.join();
    (void)m;
  }
}

TEST_F(S3LayersTest, TheHttpLimitBoundsRequestsInFlightAcrossClients) {
  StorageClient plain = client();
  run(plain.write("k", "v"));
  run(plain.write("elsewhere/k", "v"));
  ClientConfig other_cfg = config_for(proxy->endpoint(), bucket);
  other_cfg.root = "elsewhere";
  StorageClient other = StorageClient::build(other_cfg);

  // Limits of 3 and 1 are each shared by both clients; the run with no limit is the control.
  for (std::optional<std::size_t> limit : {std::optional<std::size_t>(3), std::optional<std::size_t>(1),
                                           std::optional<std::size_t>()}) {
    // Two clients of different roots sharing one limit.
    StorageClient a = plain;
    StorageClient b = other;
    if (limit) {
      // The test relies on both clients drawing on one pool of permits, so their 24 requests
      // together never exceed the limit.
      Semaphore shared(*limit);
      a = plain.with_http_limit(shared);
      b = other.with_http_limit(shared);
    }
    proxy->reset();
    // Each answer is delayed, so requests overlap and the peak reflects the limit rather than
    // speed.
    proxy->delay_all(100);
    // Without a limit, requests are held until more than three are in
    // flight at once, so a slow machine cannot make them look sequential.
    if (!limit) proxy->hold_next(24);
    // Twelve stats from each client, 24 requests in all.
    runtime::JoinHandle<void> ta = runtime::spawn(stat_many(a, 12));
    runtime::JoinHandle<void> tb = runtime::spawn(stat_many(b, 12));
    if (!limit) {
      EXPECT_TRUE(testing::eventually([&] { return proxy->stats().in_flight > 3; }))
          << "requests never ran side by side";
      proxy->release();
    }
    run(ta.join());
    run(tb.join());
    FaultProxy::Stats s = proxy->stats();
    EXPECT_EQ(s.requests, 24);
    if (limit) {
      EXPECT_LE(s.peak, static_cast<int>(*limit)) << *limit;
      // Checked through a alone, since both clients draw on the same permits.
      EXPECT_EQ(a.http_limit()->available(), *limit);  // every permit came back
    } else {
      EXPECT_GT(s.peak, 3);  // so the bound above is the limit's doing
    }
  }
}

TEST_F(S3LayersTest, OneHttpThreadCarriesEveryRequest) {
  StorageClient c = client();
  run(c.write("k", "v"));
  auto http_threads = [] {
    std::vector<std::string> names = testing::thread_names();
    return std::count(names.begin(), names.end(), "wexa-io");
  };
  long before = http_threads();
  // The runtime's workers and the one thread that drives libcurl.
  EXPECT_EQ(before, static_cast<long>(std::max(2u, std::thread::hardware_concurrency())) + 1);
  // Requests are held until more than eight are in flight at once.
  proxy->hold_next(32);
  // 32 concurrent stats; the proxy holds them, so more than eight can pile up in flight.
  runtime::JoinHandle<void> all = runtime::spawn(stat_many(c, 32));
  EXPECT_TRUE(testing::eventually([&] { return proxy->stats().in_flight > 8; }))
      << "requests never ran side by side";
  EXPECT_EQ(http_threads(), before);  // no thread per request
  proxy->release();
  run(all.join());
  EXPECT_GT(proxy->stats().peak, 8);
  EXPECT_EQ(http_threads(), before);
}

awaitable<bool> read_or_give_up(StorageClient c, std::chrono::milliseconds after) {
  // The read races a timer through asio's || operator: whichever finishes first cancels the other,
  // and variant index 0 means the read won.
  asio::any_io_executor ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex);
  timer.expires_after(after);
  auto race = c.read("k") || timer.async_wait(asio::use_awaitable);
  std::variant<std::string, std::monostate> r = co_await std::move(race);
  co_return r.index() == 0;
}

TEST_F(S3LayersTest, CancellingAReadAbortsTheTransfer) {
  StorageClient c = client();
  run(c.write("k", std::string(10000, 'z')));
  struct Case {
    std::string name;
    std::function<void()> arm;
  };
  for (const Case& k : {Case{"stalled answer", [&] { proxy->stall_next(1, 30); }},
                        Case{"slow body", [&] { proxy->slow_body_next(1, 10, 100); }}}) {
    proxy->reset();
    k.arm();
    // Both the stall and the slow body (10000 bytes in 10-byte steps, 100 ms apart, about 100 s)
    // leave the read unfinished at 300 ms, so the timer wins.
    EXPECT_FALSE(run(read_or_give_up(c, 300ms))) << k.name;
    // aborted counts requests the client closed before their answer ended; exactly one shows the
    // cancellation reached the transfer.
    FaultProxy::Stats s = wait_for([](const FaultProxy::Stats& s) { return s.aborted == 1; });
    EXPECT_EQ(s.aborted, 1) << k.name;
    EXPECT_EQ(s.in_flight, 0) << k.name;
    EXPECT_EQ(s.requests, 1) << k.name;  // cancelled, not retried
  }
  // The client is still fine afterwards.
  proxy->reset();
  // A 20 s timer leaves the read ample time to win, so true shows the client still works after a
  // cancellation.
  EXPECT_TRUE(run(read_or_give_up(c, 20s)));
}

TEST_F(S3LayersTest, PresigningSendsNothingAndIgnoredStartAfterIsVisible) {
  StorageClient c = client();
  run(c.write("a", "1"));
  run(c.write("b", "2"));
  proxy->reset();
  // Presigning only builds a signed URL, and the request count of zero shows nothing was sent.
  std::string url = c.presign_read("a", 60s);
  EXPECT_FALSE(url.empty());
  EXPECT_EQ(proxy->stats().requests, 0);

  // A server that ignores start-after lists from the start; later code detects it.
  proxy->strip_start_after(true);
  // A conforming server would start after "a" and return "b" first; with start-after stripped, "a"
  // comes back first.
  Lister l = c.list("/", ListOptions{true, std::string("a"), std::nullopt});
  std::optional<std::vector<storage::BackendEntry>> page = run(l.next());
  ASSERT_TRUE(page);
  EXPECT_EQ(page->front().path, "a");
  EXPECT_EQ(proxy->stats().start_after_seen, 1);
}

TEST_F(S3LayersTest, SwitchedOffCapabilitiesBehaveLikeALesserService) {
  ClientConfig cfg = config_for(proxy->endpoint(), bucket);
  // With every flag off and no delete size, copy and both conditional writes fail as Unsupported
  // before any request is sent.
  cfg.capabilities = Capabilities{false, false, false, false, std::nullopt};
  StorageClient c = StorageClient::build(cfg);
  run(c.write("a", "1"));
  proxy->reset();
  std::optional<StorageError> copy = storage_failure(c.copy("a", "b"));
  // One write with an If-Match etag and one with If-None-Match: both conditional forms are
  // refused.
  std::optional<StorageError> if_match = storage_failure(c.write("a", "2", WriteOptions{std::string("\"e\""), false}));
  std::optional<StorageError> if_none = storage_failure(c.write("a", "2", WriteOptions{std::nullopt, true}));
  for (const auto* e : {&copy, &if_match, &if_none}) {
    ASSERT_TRUE(*e);
    EXPECT_EQ((*e)->kind(), Kind::Unsupported) << (*e)->message();
  }
  EXPECT_EQ(proxy->stats().requests, 0);

  // Deletes go out in requests of the declared size: one key each without one.
  for (std::optional<std::size_t> max : {std::optional<std::size_t>(), std::optional<std::size_t>(2)}) {
    cfg.capabilities.delete_max_size = max;
    StorageClient d = StorageClient::build(cfg);
    for (const char* k : {"x", "y", "z"}) run(d.write(k, "v"));
    proxy->reset();
    run(d.remove_batch({"x", "y", "z"}));
    // Three keys: a size of 2 splits the batch into 2 and 1, giving two requests, while no size
    // sends each key alone, giving three.
    EXPECT_EQ(proxy->stats().requests, max ? 2 : 3);
    EXPECT_EQ(storage_failure(d.stat("y"))->kind(), Kind::NotFound);
  }
}

TEST_F(S3LayersTest, WriterAbortsOnFailureAndPlainPutForSmallData) {
  StorageClient c = client();
  // 5 MiB chunks; data smaller than one chunk goes out as a single PutObject.
  const std::size_t chunk = 5 * 1024 * 1024;
  // Small data: one PutObject, nothing else.
  proxy->reset();
  Writer small = c.writer("small", chunk, 4);
  run(small.write("tiny"));
  run(small.close());
  EXPECT_EQ(proxy->stats().requests, 1);

  // A part refused for good: the upload is aborted and the error reported.
  proxy->reset();
  // Only the second part's upload is refused; creating the upload and sending part one go through.
  proxy->inject("PUT", "partNumber=2", 400,
                "<Error><Code>InvalidPart</Code><Message>refused</Message></Error>");
  Writer w = c.writer("big", chunk, 4);
  std::string part(chunk, 'p');
  std::optional<StorageError> e;
  try {
    // Three full chunks. The failure may surface at a later write or at close, so all four calls
    // sit inside one try.
    run(w.write(part));
    run(w.write(part));
    run(w.write(part));
    run(w.close());
  } catch (const Error& err) {
    if (storage_error(err)) e = *storage_error(err);
  }
  ASSERT_TRUE(e);
  EXPECT_EQ(e->operation(), "upload_part");
  EXPECT_EQ(e->http_status(), 400);
  EXPECT_THROW(run(w.close()), Error);  // a failed writer stays failed
  EXPECT_EQ(storage_failure(c.stat("big"))->kind(), Kind::NotFound);
  // Lists the bucket's multipart uploads straight from moto, bypassing the proxy. No Upload
  // element means the failed upload was aborted rather than left open.
  auto [status, body] = raw_get(testing::S3Server::shared().endpoint() + "/" + bucket + "?uploads");
  EXPECT_EQ(status, 200);
  EXPECT_FALSE(contains(body, "<Upload>")) << body;
}

}  // namespace
}  // namespace wexa::s3::test
