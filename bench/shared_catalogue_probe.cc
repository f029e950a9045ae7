// Eight wexa-agent processes on one catalogue against moto, each writing new
// files into a folder of its own and listing that folder after every write
// (stored, and every fifth round fresh). Prints the calls made, the calls that
// failed, the lines on the agents' standard error that speak of a locked or
// busy catalogue or a failed index update, and the stored listings that
// missed a file the agent had written: all of them should be 0.
// Then one agent is sent a single line of 1 GiB followed by a ping; prints
// whether it answered both, its exit, and its peak RSS (VmHWM) meanwhile.
// No goal: figures only, with the load average beside them.
//
// Usage: shared_catalogue_probe [rounds per agent, default 60] [line MiB, default 1024]
#include <sys/resource.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent_process.h"
#include "bench_support.h"
#include "wexa/testing/s3_server.h"
#include "wexa/testing/support.h"

using nlohmann::json;
using namespace wexa;

namespace {

constexpr int AGENTS = 8;
// The 1 GiB line's child gets this much address space at most, so that a
// server that holds the whole line cannot take the shared machine's memory.
constexpr rlim_t LINE_CHILD_AS = rlim_t{4} << 30;

// The peak RSS of `pid` in MiB, or -1.
long peak_rss_mib(pid_t pid) {
  std::int64_t bytes = bench::peak_rss_bytes(std::to_string(pid));
  return bytes < 0 ? -1 : static_cast<long>(bytes >> 20);
}

struct Tally {
  int calls = 0;
  int failed = 0;
  int stale = 0;
  std::string first_failure;
};

// One agent's work: write f<i> into its folder, then list the folder and
// check that every file written so far is there.
// The tool's data, or none when the call failed, which `t` counts.
std::optional<json> try_call(bench::AgentProcess& agent, const std::string& tool, const json& arguments,
                             Tally& t) {
  try {
    return agent.call(tool, arguments);
  } catch (const std::exception& e) {
    ++t.failed;
    if (t.first_failure.empty()) t.first_failure = e.what();
    return std::nullopt;
  }
}

void drive(bench::AgentProcess& agent, int index, int rounds, Tally& t) {
  const std::string folder = "/m/agent" + std::to_string(index) + "/";
  std::set<std::string> written;
  for (int i = 0; i < rounds; ++i) {
    std::string path = folder + "f" + std::to_string(i) + ".txt";
    ++t.calls;
    if (try_call(agent, "write", {{"path", path}, {"content", "round " + std::to_string(i) + "\n"}}, t)) {
      written.insert(path);
    }
    const bool fresh = i % 5 == 4;
    ++t.calls;
    std::optional<json> listed = try_call(agent, "ls", {{"path", folder}, {"fresh", fresh}, {"limit", 1000}}, t);
    if (!listed) continue;
    std::set<std::string> seen;
    for (const json& e : (*listed)["entries"]) seen.insert(e["path"].get<std::string>());
    for (const std::string& w : written) {
      if (!seen.contains(w)) {
        ++t.stale;
        break;
      }
    }
  }
}

int busy_lines(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  int n = 0;
  while (std::getline(in, line)) {
    if (line.find("database is locked") != std::string::npos || line.find("busy") != std::string::npos ||
        line.find("core index update failed") != std::string::npos) {
      ++n;
    }
  }
  return n;
}

void shared_catalogue(const testing::TempHome& home, int rounds) {
  std::printf("%d agents on one catalogue, %d rounds each (write, then ls; every fifth ls fresh)\n", AGENTS,
              rounds);
  std::printf("  before: %s\n", bench::load_average().c_str());
  std::vector<std::unique_ptr<bench::AgentProcess>> agents;
  std::vector<std::string> errs;
  for (int k = 0; k < AGENTS; ++k) {
    errs.push_back((home.path() / ("agent" + std::to_string(k) + ".err")).string());
    agents.push_back(std::make_unique<bench::AgentProcess>("w", bench::AgentProcess::Options{errs.back()}));
  }
  std::vector<Tally> tallies(AGENTS);
  std::vector<std::thread> threads;
  auto start = std::chrono::steady_clock::now();
  for (int k = 0; k < AGENTS; ++k) {
    threads.emplace_back([&, k] {
      try {
        drive(*agents[static_cast<std::size_t>(k)], k, rounds, tallies[static_cast<std::size_t>(k)]);
      } catch (const std::exception& e) {
        tallies[static_cast<std::size_t>(k)].first_failure = e.what();
        ++tallies[static_cast<std::size_t>(k)].failed;
      }
    });
  }
  for (std::thread& t : threads) t.join();
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  agents.clear();  // ends every agent, so its standard error is complete

  Tally all;
  int busy = 0;
  for (int k = 0; k < AGENTS; ++k) {
    const Tally& t = tallies[static_cast<std::size_t>(k)];
    all.calls += t.calls;
    all.failed += t.failed;
    all.stale += t.stale;
    if (all.first_failure.empty()) all.first_failure = t.first_failure;
    busy += busy_lines(errs[static_cast<std::size_t>(k)]);
  }
  std::printf("  calls made:            %d in %.1f s\n", all.calls, seconds);
  std::printf("  failed calls:          %d\n", all.failed);
  std::printf("  busy lines on stderr:  %d\n", busy);
  std::printf("  stale listings:        %d\n", all.stale);
  if (!all.first_failure.empty()) std::printf("  first failure: %.300s\n", all.first_failure.c_str());
  std::printf("  after: %s\n", bench::load_average().c_str());
}

void oversized_line(const testing::TempHome& home, std::size_t mib) {
  std::printf("\none line of %zu MiB, then a ping (the child's address space capped at %llu GiB)\n", mib,
              static_cast<unsigned long long>(LINE_CHILD_AS >> 30));
  bench::AgentProcess agent("w", {(home.path() / "line.err").string(), LINE_CHILD_AS});
  const std::string head = R"({"jsonrpc":"2.0","id":"big","method":"ping","params":{"pad":")";
  const std::string tail = "\"}}\n";
  std::string chunk(1 << 20, 'x');
  std::atomic<long> peak{-1};
  std::atomic<bool> sending{true};
  // Sampled while the line goes in: the peak of a child that dies is lost
  // with its /proc entry.
  std::thread sampler([&] {
    while (sending) {
      long now = peak_rss_mib(agent.pid());
      if (now > peak) peak = now;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  bool sent = true;
  try {
    agent.send(head);
    for (std::size_t i = 0; i < mib; ++i) agent.send(chunk);
    agent.send(tail);
    agent.send(R"({"jsonrpc":"2.0","id":"after","method":"ping"})" "\n");
  } catch (const std::runtime_error&) {
    sent = false;  // the server stopped reading
  }
  std::vector<std::string> answers;
  try {
    while (sent && answers.size() < 2) answers.push_back(agent.read_line().substr(0, 200));
  } catch (const std::runtime_error&) {
    // It closed its output: the answers it gave are all there are.
  }
  long hwm = peak_rss_mib(agent.pid());
  sending = false;
  sampler.join();
  if (hwm > peak) peak = hwm;
  agent.close_input();
  std::string exit_text = agent.wait_exit();
  std::printf("  line fully sent:  %s\n", sent ? "yes" : "no (the server stopped reading)");
  for (const std::string& a : answers) std::printf("  answer: %s\n", a.c_str());
  if (answers.empty()) std::printf("  answer: none\n");
  std::printf("  peak RSS:         %ld MiB\n", peak.load());
  std::printf("  server ended:     %s\n", exit_text.c_str());
  std::string err = testing::read_file(home.path() / "line.err");
  std::printf("  its stderr:       %.300s\n", err.empty() ? "(empty)" : err.c_str());
}

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  int rounds = argc > 1 ? std::atoi(argv[1]) : 60;
  std::size_t mib = argc > 2 ? static_cast<std::size_t>(std::atol(argv[2])) : 1024;
  try {
    testing::TempHome home;
    testing::S3Server moto;
    const std::string bucket = "shared";
    moto.create_bucket(bucket);
    json profiles = json::array({{{"name", "moto"}, {"endpoint", moto.endpoint()}, {"region", "us-east-1"},
                                  {"bucket", bucket}, {"access_key_id", "testing"},
                                  {"secret_access_key", "testing"}}});
    json mount = {{"name", "m"}, {"profile", "moto"}, {"bucket", bucket}, {"prefix", ""}, {"mode", "write"}};
    json workspaces = json::array({{{"name", "w"}, {"mounts", json::array({mount})}}});
    testing::write_file(home.app_support() / "profiles.json", profiles.dump());
    testing::write_file(home.app_support() / "agent.json", json{{"workspaces", workspaces}}.dump());

    shared_catalogue(home, rounds);
    oversized_line(home, mib);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "shared_catalogue_probe: %s\n", e.what());
    return 1;
  }
  return 0;
}
