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
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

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

#include "wexa/testing/s3_server.h"
#include "wexa/testing/support.h"

using nlohmann::json;
using namespace wexa;

namespace {

constexpr int AGENTS = 8;
// The 1 GiB line's child gets this much address space at most, so that a
// server that holds the whole line cannot take the shared machine's memory.
constexpr rlim_t LINE_CHILD_AS = rlim_t{4} << 30;

std::string load_average() {
  std::ifstream in("/proc/loadavg");
  std::string one, five, fifteen;
  in >> one >> five >> fifteen;
  return one + " " + five + " " + fifteen;
}

// A wexa-agent child with pipes for its standard input and output and its
// standard error in a file.
class Agent {
 public:
  Agent(const std::string& workspace, const std::string& err_path, rlim_t address_space = RLIM_INFINITY) {
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (err < 0) throw std::runtime_error("cannot open " + err_path);
    std::vector<std::string> args = {WEXA_AGENT_BINARY, "mcp", "--workspace", workspace};
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_ = fork();
    if (pid_ < 0) throw std::runtime_error("fork");
    if (pid_ == 0) {
      // Only plain system calls here: the parent has threads.
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (address_space != RLIM_INFINITY) {
        rlimit limit{address_space, address_space};
        setrlimit(RLIMIT_AS, &limit);
      }
      dup2(in[0], 0);
      dup2(out[1], 1);
      dup2(err, 2);
      execv(argv[0], argv.data());
      _exit(127);
    }
    close(in[0]);
    close(out[1]);
    close(err);
    to_ = in[1];
    from_ = out[0];
    request("initialize", {{"protocolVersion", "2025-06-18"},
                           {"capabilities", json::object()},
                           {"clientInfo", {{"name", "wexa-probe"}, {"version", "1"}}}});
    send(R"({"jsonrpc":"2.0","method":"notifications/initialized"})" "\n");
  }
  ~Agent() {
    if (to_ >= 0) close(to_);
    wait_exit();
    close(from_);
  }
  Agent(const Agent&) = delete;
  Agent& operator=(const Agent&) = delete;

  pid_t pid() const { return pid_; }

  // False when the child stopped reading.
  bool send(std::string_view text) {
    for (std::size_t at = 0; at < text.size();) {
      ssize_t n = write(to_, text.data() + at, text.size() - at);
      if (n <= 0) return false;
      at += static_cast<std::size_t>(n);
    }
    return true;
  }

  // The next line, or none when the child closed its output.
  std::optional<std::string> read_line() {
    for (;;) {
      std::size_t nl = buffer_.find('\n');
      if (nl != std::string::npos) {
        std::string line = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        return line;
      }
      char chunk[65536];
      ssize_t n = read(from_, chunk, sizeof chunk);
      if (n <= 0) return std::nullopt;
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }

  // The answer to one request (the whole JSON-RPC message); throws when the
  // child ends first.
  json request(const std::string& method, const json& params) {
    int id = next_id_++;
    send(json{{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", params}}.dump() + "\n");
    for (;;) {
      std::optional<std::string> line = read_line();
      if (!line) throw std::runtime_error("wexa-agent closed its output");
      json message = json::parse(*line);
      if (message.value("id", json()) == json(id)) return message;
    }
  }

  // The tool's data, or none when the call failed.
  std::optional<json> call(const std::string& tool, const json& arguments) {
    json answer = request("tools/call", {{"name", tool}, {"arguments", arguments}});
    if (answer.contains("error") || answer["result"].value("isError", false)) {
      last_failure_ = answer.dump();
      return std::nullopt;
    }
    return answer["result"]["structuredContent"]["data"];
  }
  const std::string& last_failure() const { return last_failure_; }

  void close_input() {
    close(to_);
    to_ = -1;
  }
  // The exit status as text, once.
  std::string wait_exit() {
    if (pid_ < 0) return exit_text_;
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
    exit_text_ = WIFEXITED(status) ? "exit " + std::to_string(WEXITSTATUS(status))
                                   : "signal " + std::to_string(WTERMSIG(status));
    return exit_text_;
  }

 private:
  pid_t pid_ = -1;
  int to_ = -1;
  int from_ = -1;
  int next_id_ = 1;
  std::string buffer_;
  std::string last_failure_;
  std::string exit_text_;
};

// VmHWM of `pid` in MiB, or -1.
long peak_rss_mib(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6)) / 1024;
  }
  return -1;
}

struct Tally {
  int calls = 0;
  int failed = 0;
  int stale = 0;
  std::string first_failure;
};

// One agent's work: write f<i> into its folder, then list the folder and
// check that every file written so far is there.
void drive(Agent& agent, int index, int rounds, Tally& t) {
  const std::string folder = "/m/agent" + std::to_string(index) + "/";
  std::set<std::string> written;
  for (int i = 0; i < rounds; ++i) {
    std::string path = folder + "f" + std::to_string(i) + ".txt";
    ++t.calls;
    if (agent.call("write", {{"path", path}, {"content", "round " + std::to_string(i) + "\n"}})) {
      written.insert(path);
    } else {
      ++t.failed;
      if (t.first_failure.empty()) t.first_failure = agent.last_failure();
    }
    const bool fresh = i % 5 == 4;
    ++t.calls;
    std::optional<json> listed = agent.call("ls", {{"path", folder}, {"fresh", fresh}, {"limit", 1000}});
    if (!listed) {
      ++t.failed;
      if (t.first_failure.empty()) t.first_failure = agent.last_failure();
      continue;
    }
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
  std::printf("  load average before: %s\n", load_average().c_str());
  std::vector<std::unique_ptr<Agent>> agents;
  std::vector<std::string> errs;
  for (int k = 0; k < AGENTS; ++k) {
    errs.push_back((home.path() / ("agent" + std::to_string(k) + ".err")).string());
    agents.push_back(std::make_unique<Agent>("w", errs.back()));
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
  std::printf("  load average after: %s\n", load_average().c_str());
}

void oversized_line(const testing::TempHome& home, std::size_t mib) {
  std::printf("\none line of %zu MiB, then a ping (the child's address space capped at %llu GiB)\n", mib,
              static_cast<unsigned long long>(LINE_CHILD_AS >> 30));
  Agent agent("w", (home.path() / "line.err").string(), LINE_CHILD_AS);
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
  bool sent = agent.send(head);
  for (std::size_t i = 0; sent && i < mib; ++i) sent = agent.send(chunk);
  sent = sent && agent.send(tail) &&
         agent.send(R"({"jsonrpc":"2.0","id":"after","method":"ping"})" "\n");
  std::vector<std::string> answers;
  if (sent) {
    for (int i = 0; i < 2; ++i) {
      std::optional<std::string> line = agent.read_line();
      if (!line) break;
      answers.push_back(line->substr(0, 200));
    }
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
