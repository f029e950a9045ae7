// The built wexa-agent binary as a child with a pipe each way, driven with raw
// JSON lines as an MCP client would: the handshake, then requests one at a
// time or written all at once. The child inherits this process's environment,
// so HOME is whatever testing::TempHome set. The path of the binary comes from
// the build (WEXA_AGENT_BINARY).
#pragma once

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace wexa::bench {

class AgentProcess {
 public:
  struct Options {
    std::string stderr_path;               // the child's standard error goes here; empty: ours
    rlim_t address_space = RLIM_INFINITY;  // the child's RLIMIT_AS
  };

  // Starts `wexa-agent mcp --workspace <workspace>` and completes the
  // handshake. Throws std::runtime_error when it does not start or answer.
  explicit AgentProcess(const std::string& workspace) : AgentProcess(workspace, Options{}) {}
  AgentProcess(const std::string& workspace, const Options& options) {
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    int err = -1;
    if (!options.stderr_path.empty()) {
      err = open(options.stderr_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      if (err < 0) throw std::runtime_error("cannot open " + options.stderr_path);
    }
    std::vector<std::string> args = {WEXA_AGENT_BINARY, "mcp", "--workspace", workspace};
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_ = fork();
    if (pid_ < 0) throw std::runtime_error("fork");
    if (pid_ == 0) {
      // Only plain system calls here: the parent has threads.
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (options.address_space != RLIM_INFINITY) {
        rlimit limit{options.address_space, options.address_space};
        setrlimit(RLIMIT_AS, &limit);
      }
      dup2(in[0], 0);
      dup2(out[1], 1);
      if (err >= 0) dup2(err, 2);
      execv(argv[0], argv.data());
      _exit(127);
    }
    close(in[0]);
    close(out[1]);
    if (err >= 0) close(err);
    to_ = in[1];
    from_ = out[0];
    nlohmann::json init = {{"protocolVersion", "2025-06-18"},
                           {"capabilities", nlohmann::json::object()},
                           {"clientInfo", {{"name", "wexa-bench"}, {"version", "1"}}}};
    request("initialize", init);
    send(R"({"jsonrpc":"2.0","method":"notifications/initialized"})"
         "\n");
  }

  // Closes the child's input, which ends it, and reaps it.
  ~AgentProcess() {
    close_input();
    wait_exit();
    close(from_);
  }
  AgentProcess(const AgentProcess&) = delete;
  AgentProcess& operator=(const AgentProcess&) = delete;

  pid_t pid() const { return pid_; }

  // Ends the child's input: the end of the session.
  void close_input() {
    if (to_ >= 0) close(to_);
    to_ = -1;
  }

  // Waits for the child; "exit N" or "signal N", the same text on every call.
  std::string wait_exit() {
    if (!reaped_) {
      int status = 0;
      waitpid(pid_, &status, 0);
      reaped_ = true;
      exit_text_ = WIFEXITED(status) ? "exit " + std::to_string(WEXITSTATUS(status))
                                     : "signal " + std::to_string(WTERMSIG(status));
    }
    return exit_text_;
  }

  // Writes `text` (whole lines) to the child's input. May run on another
  // thread than read_line(), so a large batch cannot block both pipes.
  void send(std::string_view text) {
    for (std::size_t at = 0; at < text.size();) {
      ssize_t n = write(to_, text.data() + at, text.size() - at);
      if (n <= 0) throw std::runtime_error("wexa-agent closed its input");
      at += static_cast<std::size_t>(n);
    }
  }

  // The next line the child writes, without its line feed.
  std::string read_line() {
    for (;;) {
      std::size_t nl = buffer_.find('\n', scanned_);
      if (nl != std::string::npos) {
        std::string line = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        scanned_ = 0;
        return line;
      }
      scanned_ = buffer_.size();
      char chunk[65536];
      ssize_t n = read(from_, chunk, sizeof chunk);
      if (n <= 0) throw std::runtime_error("wexa-agent closed its output");
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }

  // One request, answered before it returns; its result. An error answer throws.
  nlohmann::json request(const std::string& method, const nlohmann::json& params) {
    int id = next_id_++;
    nlohmann::json message = {{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", params}};
    send(message.dump() + "\n");
    for (;;) {
      nlohmann::json line = nlohmann::json::parse(read_line());
      if (line.contains("id") && line["id"] == id) {
        if (line.contains("error")) throw std::runtime_error(line.dump());
        // Moved, not copied: a copy of a large answer would be timed as the server's.
        return std::move(line["result"]);
      }
    }
  }

  // The structured data of a successful tool call; a tool error throws.
  nlohmann::json call(const std::string& tool, const nlohmann::json& arguments) {
    nlohmann::json result = request("tools/call", {{"name", tool}, {"arguments", arguments}});
    if (result.value("isError", false)) throw std::runtime_error(tool + " failed: " + result.dump());
    return std::move(result["structuredContent"]["data"]);
  }

  // One tool call whose answer is returned as the line that arrived, not yet
  // parsed, so that a clock can stop when the server has answered; data_of()
  // then checks and parses it. Only when no other request is outstanding:
  // the next line read is taken as this call's answer.
  std::string call_line(const std::string& tool, const nlohmann::json& arguments) {
    last_id_ = next_id_++;
    nlohmann::json message = {{"jsonrpc", "2.0"},
                              {"id", last_id_},
                              {"method", "tools/call"},
                              {"params", {{"name", tool}, {"arguments", arguments}}}};
    send(message.dump() + "\n");
    return read_line();
  }

  // The structured data of the answer line of the last call_line(); throws
  // when it answers another id, is an error or a failed call.
  nlohmann::json data_of(const std::string& line) const {
    nlohmann::json answer = nlohmann::json::parse(line);
    if (!answer.contains("id") || answer["id"] != last_id_ || answer.contains("error") ||
        answer["result"].value("isError", false)) {
      throw std::runtime_error("unexpected answer: " + line.substr(0, 300));
    }
    return std::move(answer["result"]["structuredContent"]["data"]);
  }

  // Ids from here on are the caller's; request() would reuse them.
  int take_ids(int n) {
    int first = next_id_;
    next_id_ += n;
    return first;
  }

 private:
  pid_t pid_ = -1;
  int to_ = -1;
  int from_ = -1;
  int next_id_ = 1;
  int last_id_ = 0;  // the id of the last call_line()
  bool reaped_ = false;
  std::string exit_text_;  // once reaped
  std::string buffer_;
  std::size_t scanned_ = 0;  // bytes of buffer_ known to hold no line feed
};

}  // namespace wexa::bench
