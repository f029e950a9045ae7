// Benchmarks of the S3 client. Prints its figures and whether each goal holds;
// exits 1 when a goal is missed.
//
// 1. Concurrency: N small GETs through our client to the fault proxy, which
//    answers each itself after L ms. With an HTTP limit of n, an ideal client
//    needs ceil(N/n)·L; the goal is a ratio of at most 1.3 to that, which
//    shows that the one curl thread never serialises requests.
// 2. Signing: microseconds per SigV4 header signature of a GET; goal ≤ 10 µs.
#include <chrono>
#include <cmath>
#include <cstdio>
#include <vector>

#include "bench_support.h"
#include "wexa/runtime.h"
#include "wexa/s3/client.h"
#include "wexa/s3/sigv4.h"
#include "wexa/testing/fault_proxy.h"

using namespace std::chrono_literals;
using namespace wexa;
using Clock = std::chrono::steady_clock;

namespace {

awaitable<void> get_one(s3::StorageClient c, int i) {
  std::string body = co_await c.read("obj/" + std::to_string(i % 16));
  if (body.size() != 256) throw Error("short body");
}

awaitable<void> get_all(s3::StorageClient c, int n) {
  std::vector<runtime::JoinHandle<void>> tasks;
  tasks.reserve(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) tasks.push_back(runtime::spawn(get_one(c, i)));
  for (auto& t : tasks) co_await t.join();
}

bool concurrency(testing::FaultProxy& proxy, int limit) {
  const int N = 512;
  const int L = 50;
  s3::ClientConfig cfg;
  cfg.endpoint = proxy.endpoint();
  cfg.bucket = "bench";
  cfg.access_key_id = "bench";
  cfg.secret_access_key = "bench";
  cfg.http_limit = Semaphore(static_cast<std::size_t>(limit));
  s3::StorageClient c = s3::StorageClient::build(cfg);
  // Warm up: open the connections once, as a running agent has them.
  proxy.reset();
  proxy.serve_gets(L, 256);
  runtime::io(get_all(c, limit));
  proxy.reset();
  proxy.serve_gets(L, 256);
  auto start = Clock::now();
  runtime::io(get_all(c, N));
  double wall_ms = bench::ms_since(start);
  double ideal_ms = std::ceil(static_cast<double>(N) / limit) * L;
  double ratio = wall_ms / ideal_ms;
  testing::FaultProxy::Stats s = proxy.stats();
  bool ok = ratio <= 1.3 && s.peak <= limit;
  std::printf("GET N=%d L=%dms n=%-3d wall %.0f ms, ideal %.0f ms, ratio %.3f (goal <= 1.3), peak in flight %d: %s\n",
              N, L, limit, wall_ms, ideal_ms, ratio, s.peak, ok ? "PASS" : "FAIL");
  return ok;
}

bool signing() {
  s3::Signer signer("us-east-1");
  s3::Credentials creds{"AKIDEXAMPLE", "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY", ""};
  s3::SignableRequest req{"GET",
                          "s3.us-east-1.amazonaws.com",
                          "/bucket/some/folder/object%20name.txt",
                          {},
                          {{"range", "bytes=0-4194303"}},
                          std::string(s3::EMPTY_SHA256)};
  const int warm = 1000, n = 200000;
  std::size_t sink = 0;
  for (int i = 0; i < warm; ++i) sink += signer.sign(req, creds).signature.size();
  auto start = Clock::now();
  for (int i = 0; i < n; ++i) sink += signer.sign(req, creds).signature.size();
  double us = std::chrono::duration<double, std::micro>(Clock::now() - start).count() / n;
  bool ok = us <= 10.0 && sink > 0;
  std::printf("SigV4 header signature: %.2f us per request (goal <= 10 us): %s\n", us, ok ? "PASS" : "FAIL");
  std::fflush(stdout);
  return ok;
}

}  // namespace

int main() {
  bool ok = signing();
  // The proxy answers the GETs itself; no server stands behind it.
  testing::FaultProxy proxy("http://127.0.0.1:9");
  for (int limit : {8, 64}) ok = concurrency(proxy, limit) && ok;
  std::printf("%s\n", ok ? "all goals hold" : "a goal was missed");
  return ok ? 0 : 1;
}
