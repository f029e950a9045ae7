// A client's end of an MCP stdio service: two pipes and a thread that
// collects the lines the service writes, or a loopback connection for an
// input that can fail. Shared by the tests that drive a handler through the
// layer and those that run the binary.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

namespace wexa::mcp::testing {

using nlohmann::json;
using namespace std::chrono_literals;

inline std::string request(const json& id, const std::string& method, json params = nullptr) {
  json r = {{"jsonrpc", "2.0"}, {"id", id}, {"method", method}};
  if (!params.is_null()) r["params"] = std::move(params);
  return r.dump();
}

inline std::string initialize(const json& id, const std::string& version = "2025-06-18") {
  return request(id, "initialize",
                 {{"protocolVersion", version},
                  {"capabilities", json::object()},
                  {"clientInfo", {{"name", "tester"}, {"version", "1.0"}}}});
}

inline std::string call(const json& id, const std::string& tool, json args = json::object()) {
  return request(id, "tools/call", {{"name", tool}, {"arguments", std::move(args)}});
}

inline void write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    ASSERT_GT(n, 0) << "writing to the service failed";
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Two pipes to one service, and a thread that collects what it writes.
class Wire {
 public:
  enum class Output { Collected, Unread };

  explicit Wire(Output output = Output::Collected) {
    if (::pipe2(in_, O_CLOEXEC) != 0 || ::pipe2(out_, O_CLOEXEC) != 0) std::abort();
    if (output == Output::Collected) collector_ = std::thread([this] { collect(); });
  }
  ~Wire() {
    close_input();
    close_fd(out_[1]);
    if (collector_.joinable()) collector_.join();
    close_fd(in_[0]);
    close_fd(out_[0]);
  }
  Wire(const Wire&) = delete;
  Wire& operator=(const Wire&) = delete;

  int service_in() const { return in_[0]; }
  int service_out() const { return out_[1]; }

  void send(std::string_view line) { write_all(in_[1], std::string(line) + "\n"); }
  void send_raw(std::string_view bytes) { write_all(in_[1], bytes); }
  void close_input() { close_fd(in_[1]); }
  // Closes the end the client reads, as a client that stops listening does.
  void close_output_reader() { close_fd(out_[0]); }

  // Waits for the response with this id.
  json response(const json& id) {
    std::unique_lock lock(mu_);
    std::size_t seen = 0;
    bool found = cv_.wait_for(lock, 60s, [&] {
      for (; seen < lines_.size(); ++seen) {
        json r = json::parse(lines_[seen], nullptr, false);
        if (!r.is_discarded() && r.contains("id") && r["id"] == id) return true;
      }
      return false;
    });
    if (!found) {
      ADD_FAILURE() << "no response with id " << id.dump();
      return nullptr;
    }
    return json::parse(lines_[seen]);
  }

  // After the service has ended: every line it wrote.
  std::vector<std::string> finish() {
    close_fd(out_[1]);
    if (collector_.joinable()) collector_.join();
    std::lock_guard lock(mu_);
    return lines_;
  }

 private:
  static void close_fd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }

  void collect() {
    std::string partial;
    char buf[65536];
    for (;;) {
      ssize_t n = ::read(out_[0], buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      partial.append(buf, static_cast<std::size_t>(n));
      std::size_t start = 0;
      std::lock_guard lock(mu_);
      for (std::size_t nl; (nl = partial.find('\n', start)) != std::string::npos; start = nl + 1) {
        lines_.push_back(partial.substr(start, nl - start));
      }
      partial.erase(0, start);
      cv_.notify_all();
    }
    std::lock_guard lock(mu_);
    if (!partial.empty()) lines_.push_back(partial + "<cut>");
  }

  int in_[2] = {-1, -1};
  int out_[2] = {-1, -1};
  std::thread collector_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;  // GUARDED_BY(mu_)
};

// A TCP connection on loopback: a peer that resets it makes our read fail
// with ECONNRESET, an input failure that is not the end of input.
struct Loopback {
  int ours = -1;
  int theirs = -1;
  Loopback() {
    int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listener, 1) != 0 ||
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      std::abort();
    }
    theirs = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (::connect(theirs, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) std::abort();
    ours = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (ours < 0) std::abort();
    ::close(listener);
  }
  Loopback(const Loopback&) = delete;
  Loopback& operator=(const Loopback&) = delete;
  // Our end sees the end of input.
  void close() {
    ::close(theirs);
    theirs = -1;
  }
  // Our end's reads fail.
  void reset() {
    linger l{1, 0};
    ::setsockopt(theirs, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    ::close(theirs);
    theirs = -1;
  }
  ~Loopback() {
    if (theirs >= 0) ::close(theirs);
    ::close(ours);
  }
};

}  // namespace wexa::mcp::testing
