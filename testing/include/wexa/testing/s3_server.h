// A real S3-compatible server for integration tests: moto_server from the
// machine's Python, on a free 127.0.0.1 port, started on first use and
// stopped (by its process id) when the test process exits.
//
// A missing moto fails the test with a message saying what to install; it
// never skips.
#pragma once

#include <string>
#include <sys/types.h>

#include <vector>

namespace wexa::testing {

class S3Server {
 public:
  // The process-wide server, started on first call. Throws std::runtime_error
  // with an installation hint when moto is missing or does not come up.
  static S3Server& shared();

  // Starts a server of our own; `env` lines ("NAME=value") are added to its
  // environment (for example INITIAL_NO_AUTH_ACTION_COUNT).
  explicit S3Server(const std::vector<std::string>& env = {});
  ~S3Server();
  S3Server(const S3Server&) = delete;
  S3Server& operator=(const S3Server&) = delete;

  int port() const { return port_; }
  std::string endpoint() const { return "http://127.0.0.1:" + std::to_string(port_); }
  pid_t pid() const { return pid_; }

  // Creates a bucket with an unsigned request (moto accepts them while it does
  // not check signatures).
  void create_bucket(const std::string& name) const;

  // A bucket name unique to this process and call, with `stem` in it.
  static std::string unique_bucket(const std::string& stem);

 private:
  void stop();
  int port_ = 0;
  pid_t pid_ = -1;
};

// Throws with an installation hint unless `python3 -c "import <module>"` works.
void require_python_module(const std::string& module, const std::string& package);

// A free TCP port on 127.0.0.1 (bound and released at once).
int free_port();

}  // namespace wexa::testing
