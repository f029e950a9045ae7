/*
 * Starts the fault proxy script as a child python3 process in front of an upstream endpoint, then
 * drives it through a separate HTTP control port. The constructor learns the proxy port and the
 * control port from the first line the child prints. Every knob setter builds a JSON object and
 * posts it to /set through control(). requests() and stats() fetch /log and /stats and copy the
 * JSON fields into Request and Stats. The child runs from construction until the destructor stops
 * it, so control calls work only inside that span.
 */
#include "wexa/testing/fault_proxy.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <stdexcept>
#include <thread>

#include "wexa/testing/support.h"

namespace wexa::testing {

namespace {

// WEXA_TESTING_DIR is a string macro fixed at build time; the path is rebuilt on each call.
std::string script_path() { return std::string(WEXA_TESTING_DIR) + "/fault_proxy.py"; }

// libcurl write callback: appends each received chunk to the std::string given as
// CURLOPT_WRITEDATA and reports every byte as taken, since returning less makes libcurl abort the
// transfer.
size_t collect(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

}  // namespace

FaultProxy::FaultProxy(const std::string& upstream_endpoint) {
  std::string upstream = upstream_endpoint;
  if (upstream.rfind("http://", 0) == 0) upstream = upstream.substr(7);
  while (!upstream.empty() && upstream.back() == '/') upstream.pop_back();
  // Checked before forking, so a missing script gives a clear error instead of a child that exits
  // without printing its ports.
  if (access(script_path().c_str(), R_OK) != 0) {
    throw std::runtime_error("the fault proxy script is missing: " + script_path());
  }
  int out[2];
  // O_CLOEXEC keeps the pipe out of other children; start_child dup2s the write end onto the
  // child's stdout, and that copy does not carry close-on-exec.
  if (pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  pid_ = start_child({"python3", script_path(), "--upstream", upstream}, {}, out[1], nullptr);
  // The parent drops its write end at once, so read_first_line sees end of file if the child dies
  // rather than waiting out the full deadline.
  close(out[1]);
  // The first line names both ports.
  std::string line = read_first_line(out[0], std::chrono::steady_clock::now() + std::chrono::seconds(60));
  close(out[0]);
  // The start line must read "ports P C", with P the proxy port and C the control port. Anything
  // else, such as an empty line after a timeout, stops the child and throws.
  if (std::sscanf(line.c_str(), "ports %d %d", &port_, &control_port_) != 2) {
    stop();
    throw std::runtime_error("the fault proxy did not start (python3 " + script_path() + ")");
  }
}

FaultProxy::~FaultProxy() { stop(); }

void FaultProxy::stop() { stop_child(pid_); }

void FaultProxy::control(const std::string& method, const std::string& path,
                         const std::string& body, std::string* reply) const {
  // Each call creates and cleans up its own easy handle, so no curl state carries over between
  // calls.
  CURL* curl = curl_easy_init();
  std::string url = "http://127.0.0.1:" + std::to_string(control_port_) + path;
  std::string out;
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  // "*" makes libcurl ignore any http_proxy setting in the environment, so control traffic goes
  // straight to loopback.
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, 10000L);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &out);
  // Only POST sets a body; setting POSTFIELDS switches libcurl to POST, and any other method stays
  // a plain GET.
  if (method == "POST") {
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
  }
  CURLcode rc = curl_easy_perform(curl);
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_cleanup(curl);
  // Throws on a transport error and on any status other than 200. For an HTTP error rc is
  // CURLE_OK, so the message ends with libcurl's text for success.
  if (rc != CURLE_OK || status != 200) {
    throw std::runtime_error("fault proxy control " + path + " failed: " + curl_easy_strerror(rc));
  }
  // The body is handed over only on success, and a null reply discards it.
  if (reply) *reply = std::move(out);
}

// Each setter below wraps a single knob under its own key; fail_next(2, 503), for example, posts
// {"fail":{"count":2,"status":503}}.
void FaultProxy::set(const nlohmann::json& knobs) { control("POST", "/set", knobs.dump(), nullptr); }

void FaultProxy::fail_next(int n, int status) { set({{"fail", {{"count", n}, {"status", status}}}}); }

void FaultProxy::stall_next(int n, double seconds) {
  set({{"stall", {{"count", n}, {"seconds", seconds}}}});
}

void FaultProxy::reset_next(int n) { set({{"reset", {{"count", n}}}}); }

void FaultProxy::slow_body_next(int n, std::size_t chunk, int interval_ms) {
  set({{"slow_body", {{"count", n}, {"chunk", chunk}, {"interval_ms", interval_ms}}}});
}

void FaultProxy::truncate_next(int n, std::size_t bytes) {
  set({{"truncate", {{"count", n}, {"bytes", bytes}}}});
}

void FaultProxy::delay_all(int ms) { set({{"delay_ms", ms}}); }

void FaultProxy::delay_method(const std::string& method, int ms) {
  set({{"delay_method", {{"method", method}, {"ms", ms}}}});
}

void FaultProxy::strip_start_after(bool on) { set({{"strip_start_after", on}}); }

void FaultProxy::serve_gets(int delay_ms, std::size_t size) {
  set({{"serve_get", {{"delay_ms", delay_ms}, {"size", size}}}});
}

void FaultProxy::strip_head_etag(bool on) { set({{"strip_head_etag", on}}); }

void FaultProxy::replace_head_etag(const std::string& etag) { set({{"head_etag", etag}}); }

// An empty optional becomes an explicit JSON null, so the proxy receives the key with a null value
// instead of no key at all.
void FaultProxy::replace_head_content_type(std::optional<std::string> type) {
  set({{"head_content_type", type ? nlohmann::json(*type) : nlohmann::json(nullptr)}});
}

void FaultProxy::ignore_range(bool on) { set({{"ignore_range", on}}); }

void FaultProxy::replace_content_range(std::optional<std::string> value) {
  set({{"content_range", value ? nlohmann::json(*value) : nlohmann::json(nullptr)}});
}

void FaultProxy::overwrite_before_ranged_get(int nth, std::size_t size) {
  set({{"overwrite_get", {{"nth", nth}, {"size", size}}}});
}

void FaultProxy::inject(const std::string& method, const std::string& query, int status,
                        const std::string& body, int count) {
  set({{"inject",
        {{"method", method}, {"query", query}, {"status", status}, {"body", body}, {"count", count}}}});
}

// Copies each Flood field one to one under the "flood" key.
void FaultProxy::flood(const Flood& f) {
  set({{"flood",
        {{"method", f.method},
         {"query", f.query},
         {"status", f.status},
         {"length", f.length},
         {"chunked", f.chunked},
         {"content_range", f.content_range},
         {"count", f.count}}}});
}

void FaultProxy::forward_then_answer(const std::string& method, const std::string& query, int status,
                                     int count) {
  set({{"forward_then", {{"method", method}, {"query", query}, {"status", status}, {"count", count}}}});
}

void FaultProxy::hold_next(int n, const std::string& method, const std::string& query) {
  set({{"hold", {{"count", n}, {"method", method}, {"query", query}}}});
}


// Posts {"release":true}, the counterpart to the requests that hold_next makes the proxy hold.
void FaultProxy::release() { set({{"release", true}}); }

// The log is a JSON array with one object per request, kept in the order the proxy returns. at()
// throws if any required field is missing; "keys" is optional and stays at its default when
// absent.
std::vector<FaultProxy::Request> FaultProxy::requests() const {
  std::string reply;
  control("GET", "/log", "", &reply);
  std::vector<Request> out;
  for (const nlohmann::json& j : nlohmann::json::parse(reply)) {
    Request r;
    r.method = j.at("method");
    r.target = j.at("target");
    r.range = j.at("range");
    r.if_match = j.at("if_match");
    r.if_match_value = j.at("if_match_value");
    r.if_none_match = j.at("if_none_match");
    r.copy_source = j.at("copy_source");
    r.copy_source_range = j.at("copy_source_range");
    r.copy_source_if_match = j.at("copy_source_if_match");
    r.headers = j.at("headers").get<std::vector<std::string>>();
    r.signed_headers = j.at("signed_headers").get<std::vector<std::string>>();
    r.status = j.at("status");
    if (j.contains("keys")) r.keys = j.at("keys").get<std::vector<std::string>>();
    out.push_back(std::move(r));
  }
  return out;
}

// The five counters are read from a single /stats reply, so they form one snapshot of the proxy's
// state.
FaultProxy::Stats FaultProxy::stats() const {
  std::string reply;
  control("GET", "/stats", "", &reply);
  nlohmann::json j = nlohmann::json::parse(reply);
  Stats s;
  s.requests = j.at("requests");
  s.in_flight = j.at("in_flight");
  s.peak = j.at("peak");
  s.aborted = j.at("aborted");
  s.start_after_seen = j.at("start_after_seen");
  return s;
}

// Posts an empty body to /reset.
void FaultProxy::reset() { control("POST", "/reset", "", nullptr); }

}  // namespace wexa::testing
