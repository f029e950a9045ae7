// Pipelined stat calls through the wexa-agent binary against moto, next to
// the HeadObject rate of our S3 client alone, at an HTTP limit of 8 and 64.
// For each limit the binary serves a workspace with that backend_concurrency;
// after the handshake and a warm-up, 5,000 tools/call stat lines of existing
// objects are written at once and every answer is read. The client then sends
// the same 5,000 HeadObject calls, all started at once behind a semaphore of
// the same size. The two alternate for a few rounds so that the load of a
// shared machine falls on both alike; the medians are compared.
// Goal: the binary's calls per second >= 0.8 of the client's, at both limits.
// Prints each figure and whether its goal holds; exits 1 when one does not.
#include <chrono>
#include <csignal>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent_process.h"
#include "bench_support.h"
#include "wexa/runtime.h"
#include "wexa/s3/client.h"
#include "wexa/testing/s3_server.h"
#include "wexa/testing/support.h"

using namespace wexa;
using Clock = std::chrono::steady_clock;
using nlohmann::json;

namespace {

constexpr int CALLS = 5'000;
constexpr int ROUNDS = 3;
constexpr double GOAL = 0.8;
constexpr int LIMITS[] = {8, 64};

std::string key_of(int i) {
  char key[32];
  std::snprintf(key, sizeof key, "obj/%05d", i);
  return key;
}

awaitable<void> put_one(s3::StorageClient c, int i) {
  co_await c.write(key_of(i), std::string(64, 'x'));
}

awaitable<void> stat_one(s3::StorageClient c, int i) {
  s3::ObjectMetadata meta = co_await c.stat(key_of(i));
  if (meta.content_length != 64) throw Error("wrong size from HeadObject");
}

// `n` calls of `one`, all started at once; the client's HTTP limit bounds them.
awaitable<void> all_at_once(s3::StorageClient c, int n, awaitable<void> (*one)(s3::StorageClient, int)) {
  std::vector<runtime::JoinHandle<void>> tasks;
  tasks.reserve(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) tasks.push_back(runtime::spawn(one(c, i)));
  for (auto& t : tasks) co_await t.join();
}

double client_rate(const s3::ClientConfig& base, int limit) {
  s3::ClientConfig cfg = base;
  cfg.http_limit = Semaphore(static_cast<std::size_t>(limit));
  s3::StorageClient c = s3::StorageClient::build(cfg);
  runtime::io(all_at_once(c, limit, stat_one));  // opens the connections, as the binary's warm-up does
  Clock::time_point start = Clock::now();
  runtime::io(all_at_once(c, CALLS, stat_one));
  return CALLS / (bench::ms_since(start) / 1000.0);
}

std::string stat_line(int id, int i) {
  return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) +
         R"(,"method":"tools/call","params":{"name":"stat","arguments":{"path":"/m/)" + key_of(i) + "\"}}}\n";
}

// Reads `n` answers to the ids [first, first + n); each must be a stat result.
void read_answers(bench::AgentProcess& agent, int first, int n) {
  std::vector<bool> seen(static_cast<std::size_t>(n));
  for (int got = 0; got < n; ++got) {
    json line = json::parse(agent.read_line());
    int at = line.value("id", -1) - first;
    if (at < 0 || at >= n || seen[static_cast<std::size_t>(at)]) throw std::runtime_error("stray answer " + line.dump());
    seen[static_cast<std::size_t>(at)] = true;
    if (!line.contains("result") || line["result"].value("isError", false))
      throw std::runtime_error("stat failed: " + line.dump());
  }
}

double binary_rate(int limit) {
  bench::AgentProcess agent("c" + std::to_string(limit));
  // The same warm-up as the client's: one call per connection.
  std::string warm;
  int first = agent.take_ids(limit);
  for (int i = 0; i < limit; ++i) warm += stat_line(first + i, i);
  agent.send(warm);
  read_answers(agent, first, limit);

  std::string batch;
  first = agent.take_ids(CALLS);
  for (int i = 0; i < CALLS; ++i) batch += stat_line(first + i, i);
  Clock::time_point start = Clock::now();
  // Written from a thread of its own: the answers must be read while the
  // batch is still going in, or both pipes fill up.
  std::thread writer([&agent, &batch] {
    try {
      agent.send(batch);
    } catch (const std::exception&) {
      // The child went away; the reader fails on its closed output.
    }
  });
  try {
    read_answers(agent, first, CALLS);
  } catch (...) {
    writer.join();
    throw;
  }
  double seconds = bench::ms_since(start) / 1000.0;
  writer.join();
  return CALLS / seconds;
}

}  // namespace

int main() {
  signal(SIGPIPE, SIG_IGN);
  bool all_met = true;
  try {
    testing::TempHome home;
    testing::S3Server moto;
    std::string bucket = "pipeline";
    moto.create_bucket(bucket);

    json profiles = json::array({{{"name", "moto"}, {"endpoint", moto.endpoint()}, {"region", "us-east-1"},
                                  {"bucket", bucket}, {"access_key_id", "testing"},
                                  {"secret_access_key", "testing"}}});
    json mount = {{"name", "m"}, {"profile", "moto"}, {"bucket", bucket}, {"prefix", ""}, {"mode", "read"}};
    json workspaces = json::array();
    for (int limit : LIMITS)
      workspaces.push_back({{"name", "c" + std::to_string(limit)},
                            {"mounts", json::array({mount})},
                            {"limits", {{"backend_concurrency", limit}}}});
    testing::write_file(home.app_support() / "profiles.json", profiles.dump());
    testing::write_file(home.app_support() / "agent.json", json{{"workspaces", workspaces}}.dump());

    s3::ClientConfig base = bench::server_config(moto.endpoint(), bucket);
    {
      s3::ClientConfig cfg = base;
      cfg.http_limit = Semaphore(64);
      Clock::time_point start = Clock::now();
      runtime::io(all_at_once(s3::StorageClient::build(cfg), CALLS, put_one));
      std::printf("moto at %s: %d objects of 64 bytes put in %.0f ms\n", moto.endpoint().c_str(), CALLS,
                  bench::ms_since(start));
    }

    std::printf("\n%d pipelined stat calls through wexa-agent against %d HeadObject calls through the S3 client, "
                "%d rounds, alternating (goal: binary >= %.1fx client, medians)\n",
                CALLS, CALLS, ROUNDS, GOAL);
    for (int limit : LIMITS) {
      std::vector<double> binary, client;
      for (int round = 1; round <= ROUNDS; ++round) {
        binary.push_back(binary_rate(limit));
        client.push_back(client_rate(base, limit));
        std::printf("  limit %2d round %d: wexa-agent %6.0f calls/s, S3 client %6.0f HeadObject/s\n", limit, round,
                    binary.back(), client.back());
        std::fflush(stdout);
      }
      double b = bench::median(binary), c = bench::median(client);
      std::printf("  limit %2d: wexa-agent %.0f calls/s, S3 client %.0f HeadObject/s, ratio %.2f\n", limit, b, c,
                  b / c);
      all_met &= bench::goal(("stat rate at limit " + std::to_string(limit)).c_str(), b >= GOAL * c);
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "pipeline_bench: %s\n", e.what());
    return 1;
  }
  std::printf("\n%s\n", all_met ? "all goals met" : "goal MISSED");
  return all_met ? 0 : 1;
}
