// A fast, in-memory S3 listing server (testing/list_server.py) for benchmarks
// and for tests that need listings of 100,000 keys and more, which moto seeds
// and lists far too slowly.
//
// It serves one bucket: ListObjectsV2 as moto answers it (same XML, order,
// common-prefix paging, url encoding), HEAD and GET of an object (a body of
// zero bytes of the object's size) and PUT of new keys. No signature is
// checked. Continuation tokens are its own and differ from moto's text.
//
// The server runs as a child python3 process on a free 127.0.0.1 port, from
// construction to destruction (stopped by its process id). It also dies with
// the thread that created it (PR_SET_PDEATHSIG), so create it on a thread that
// outlives it, normally the test's main thread.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "wexa/testing/support.h"

namespace wexa::testing {

struct ListObject {
  std::string key;
  uint64_t size = 0;
};

struct ListServerOptions {
  std::string bucket = "list-bucket";
  // Loaded at start, in any order.
  std::vector<ListObject> objects{};
  // Generated key sets:
  //   "flat:N"        N keys file-0..0 to file-(N-1), zero-padded to one width
  //   "tree:D,F,N"    D levels of F folders each (dir-0../dir-0../), N files
  //                   file-0.. in every leaf folder: F^D * N keys
  // Either may end in "@PREFIX", which goes in front of every key it makes.
  std::vector<std::string> generate{};
  uint64_t generated_size = 1;  // size of every generated object
  // Added before each answer. Concurrent requests overlap their delays.
  int latency_ms = 0;
};

class ListServer {
 public:
  // Starts the server and returns once it answers. Throws std::runtime_error
  // when python3 is missing, or with the server's own error output when it
  // does not come up (a bad key spec, for example).
  explicit ListServer(const ListServerOptions& options = {});
  ~ListServer();
  ListServer(const ListServer&) = delete;
  ListServer& operator=(const ListServer&) = delete;

  int port() const { return port_; }
  std::string endpoint() const { return "http://127.0.0.1:" + std::to_string(port_); }
  const std::string& bucket() const { return bucket_; }
  pid_t pid() const { return pid_; }
  // Keys loaded at start, and the milliseconds the server took to load them.
  uint64_t key_count() const { return key_count_; }
  double load_ms() const { return load_ms_; }

 private:
  void stop();

  TempDir dir_;  // the key file and the server's error output
  std::string bucket_;
  int port_ = 0;
  pid_t pid_ = -1;
  uint64_t key_count_ = 0;
  double load_ms_ = 0;
};

}  // namespace wexa::testing
