/*
 * Launches list_server.py through start_child with arguments built from ListServerOptions. It
 * reads the port, key count and load time from the first line the script prints, and checks
 * readiness with a real ListObjectsV2 request before the constructor returns. Explicit objects go
 * to keys.json inside the TempDir, and the server's stderr goes to stderr.txt beside it, which is
 * quoted when startup fails.
 */
#include "wexa/testing/list_server.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <thread>

namespace wexa::testing {

namespace {

// Adjacent string literals join at compile time, so the path is fixed at build time.
const char* SCRIPT = WEXA_TESTING_DIR "/list_server.py";

const char* PYTHON_HINT =
    "python3 is required for the list server (testing/list_server.py): install Python 3.11 or "
    "later (for example `apt-get install python3`) so that `python3` is on PATH";

// The number after `name=` in the server's start line, or -1.
double field(const std::string& line, const std::string& name) {
  // For the line "port=4321 keys=1000 load_ms=12.5", field(line, "keys") finds "keys=" and strtod
  // reads 1000. A missing name gives -1.
  size_t at = line.find(name + "=");
  if (at == std::string::npos) return -1;
  return std::strtod(line.c_str() + at + name.size() + 1, nullptr);
}

long list_status(const std::string& url) {
  CURL* curl = curl_easy_init();
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, 5000L);
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
  // The unary + turns the captureless lambda into the plain function pointer libcurl needs; the
  // body is discarded and only the status matters.
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, +[](char*, size_t s, size_t n, void*) { return s * n; });
  long status = 0;
  // The status stays 0 when the request fails or times out, which the caller treats as not ready.
  if (curl_easy_perform(curl) == CURLE_OK) curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_cleanup(curl);
  return status;
}

}  // namespace

ListServer::ListServer(const ListServerOptions& options) : bucket_(options.bucket) {
  if (!on_path("python3")) throw std::runtime_error(PYTHON_HINT);

  // "--port 0" is passed, and the port the server actually uses is read back from its start line.
  std::vector<std::string> args = {"python3", SCRIPT, "--port", "0", "--bucket", bucket_,
                                   "--object-size", std::to_string(options.generated_size),
                                   "--latency-ms", std::to_string(options.latency_ms)};
  for (const auto& spec : options.generate) {
    args.push_back("--gen");
    args.push_back(spec);
  }
  // The key file is written only when explicit objects are given, as a JSON array of [key, size]
  // pairs.
  if (!options.objects.empty()) {
    nlohmann::json list = nlohmann::json::array();
    for (const auto& o : options.objects) list.push_back(nlohmann::json::array({o.key, o.size}));
    auto file = dir_.path() / "keys.json";
    write_file(file, list.dump());
    args.push_back("--keys");
    args.push_back(file.string());
  }
  std::string errors = (dir_.path() / "stderr.txt").string();

  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  pid_t pid = start_child(args, {}, out[1], errors.c_str());
  close(out[1]);
  std::string line = read_first_line(out[0], std::chrono::steady_clock::now() + std::chrono::seconds(60));
  close(out[0]);  // the server writes nothing more
  // pid_ is set before any check, so stop() on the failure path below reaps the child.
  pid_ = pid;
  port_ = static_cast<int>(field(line, "port"));
  key_count_ = static_cast<uint64_t>(field(line, "keys"));
  load_ms_ = field(line, "load_ms");
  // max-keys=0 asks for no keys, so the check stays cheap even with a large key set loaded. A
  // missing port field gives -1 and fails here too.
  if (port_ <= 0 || list_status(endpoint() + "/" + bucket_ + "?list-type=2&max-keys=0") != 200) {
    stop();
    throw std::runtime_error("the list server did not come up: " + line + read_file(errors));
  }
}

ListServer::~ListServer() { stop(); }

void ListServer::stop() { stop_child(pid_); }

}  // namespace wexa::testing
