// Small pieces every benchmark program shares: timing, the median, the goal
// line, and the check for awscli, the peer several benchmarks measure against.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "wexa/s3/client.h"
#include "wexa/testing/support.h"

namespace wexa::bench {

inline double ms_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

inline double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// "load average 1.00 2.00 3.00" (1, 5 and 15 minutes): the machines are
// shared, so each figure is printed with the load it ran under.
inline std::string load_average() {
  double load[3] = {0, 0, 0};
  if (getloadavg(load, 3) != 3) return "load average unknown";
  char text[64];
  std::snprintf(text, sizeof text, "load average %.2f %.2f %.2f", load[0], load[1], load[2]);
  return text;
}

// The highest resident memory of a process ("self" or a pid) since its start
// or its last reset, in bytes; -1 when /proc does not tell.
inline std::int64_t peak_rss_bytes(const std::string& pid = "self") {
  std::ifstream in("/proc/" + pid + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with("VmHWM:")) return std::stoll(line.substr(6)) * 1024;
  }
  return -1;
}

// Prints whether the goal holds and returns it.
inline bool goal(const char* what, bool holds) {
  std::printf("  goal: %s: %s\n", what, holds ? "goal met" : "goal MISSED");
  return holds;
}

// A client configuration for the local test servers, which take any key pair,
// with the default time-outs and retries.
inline s3::ClientConfig server_config(const std::string& endpoint, const std::string& bucket) {
  s3::ClientConfig c;
  c.endpoint = endpoint;
  c.bucket = bucket;
  c.access_key_id = "testing";
  c.secret_access_key = "testing";
  return c;
}

// False, after saying how to get it, when awscli is not on PATH.
inline bool have_awscli() {
  if (testing::on_path("aws")) return true;
  std::fprintf(stderr, "awscli is required: install it with `python3 -m pip install awscli`\n");
  return false;
}

}  // namespace wexa::bench
