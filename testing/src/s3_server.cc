/*
 * Runs moto_server as a child process and provides helpers for loopback ports and Python module
 * checks. The constructor picks a free port, starts moto_server, and polls it over HTTP until it
 * answers. It retries on a new port, up to three attempts, when the child dies or stays silent for
 * 30 seconds. shared() keeps one lazily created server for the whole process and stops its child
 * from an atexit handler. Both create_bucket and the readiness poll go through http_status.
 */
#include "wexa/testing/s3_server.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "wexa/testing/support.h"

namespace wexa::testing {

namespace {

const char* MOTO_HINT =
    "moto_server is required for the S3 tests: install it into the machine's Python with "
    "`python3 -m pip install 'moto[server]'` so that `moto_server` is on PATH";

// Status of a plain HTTP request, or 0 when the server does not answer.
long http_status(const std::string& method, const std::string& url) {
  CURL* curl = curl_easy_init();
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, 5000L);
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, +[](char*, size_t s, size_t n, void*) { return s * n; });
  // NOBODY makes libcurl send a real HEAD and not wait for a body.
  if (method == "HEAD") curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
  long status = 0;
  if (curl_easy_perform(curl) == CURLE_OK) curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_cleanup(curl);
  return status;
}

}  // namespace

// Binding to port 0 lets the kernel choose a free loopback port, read back with getsockname. The
// socket is closed before returning, so the port is only likely to still be free when the server
// binds it; the constructor's retry covers a child that then dies.
int free_port() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    throw std::runtime_error("cannot bind a loopback port");
  }
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  close(fd);
  return ntohs(addr.sin_port);
}

void require_python_module(const std::string& module, const std::string& package) {
  // A nonzero exit, as from an ImportError, gives the install hint. When python3 cannot be started
  // at all, run_process throws its own error instead.
  ProcessResult r = run_process({"python3", "-c", "import " + module});
  if (r.exit_code != 0) {
    throw std::runtime_error("the Python module " + module + " is required: install it with "
                             "`python3 -m pip install " + package + "`");
  }
}

S3Server::S3Server(const std::vector<std::string>& env) {
  if (!on_path("moto_server")) throw std::runtime_error(MOTO_HINT);
  // Stops after three attempts or as soon as one attempt has stored a running pid.
  for (int attempt = 0; attempt < 3 && pid_ < 0; ++attempt) {
    port_ = free_port();
    pid_t pid = start_child({"moto_server", "-H", "127.0.0.1", "-p", std::to_string(port_)}, env, -1,
                            "/dev/null");
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    bool up = false;
    while (std::chrono::steady_clock::now() < deadline) {
      int status;
      // WNOHANG reaps the child without blocking if it has already exited.
      if (waitpid(pid, &status, WNOHANG) == pid) break;  // died (port taken?): try again
      // Any HTTP answer, even an error status for the root path, means the server is listening.
      if (http_status("GET", endpoint() + "/") != 0) {
        up = true;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (up) {
      pid_ = pid;
    } else {
      // A child that never answered is killed and reaped before the next attempt, so no stray
      // server remains.
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
  }
  if (pid_ < 0) throw std::runtime_error(std::string("moto_server did not come up. ") + MOTO_HINT);
}

S3Server::~S3Server() { stop(); }

void S3Server::stop() { stop_child(pid_); }

S3Server& S3Server::shared() {
  // The mutex makes concurrent first calls create a single server.
  static std::mutex mu;
  static S3Server* server = nullptr;
  std::lock_guard lock(mu);
  if (!server) {
    // The object is never deleted; the atexit handler only stops its child process. If the
    // constructor throws, server stays null and the next call tries again.
    server = new S3Server();
    std::atexit([] { server->stop(); });
  }
  return *server;
}

void S3Server::create_bucket(const std::string& name) const {
  // An unsigned path-style PUT to /name; only status 200 counts as success.
  long status = http_status("PUT", endpoint() + "/" + name);
  if (status != 200) {
    throw std::runtime_error("creating bucket " + name + " failed with status " + std::to_string(status));
  }
}

std::string S3Server::unique_bucket(const std::string& stem) {
  // The pid separates parallel test processes and the atomic counter separates calls within one,
  // so the stem "cache" gives "cache-4242-0", then "cache-4242-1".
  static std::atomic<int> counter{0};
  return stem + "-" + std::to_string(getpid()) + "-" + std::to_string(counter++);
}

}  // namespace wexa::testing
