// Our fault-injecting proxy (testing/fault_proxy.py) in front of an S3
// server, started as a child process for the scope of the object and stopped
// by its process id. Each knob acts on the next requests only; reset() turns
// everything off, lets held requests go, zeroes the counters and clears the
// request log.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace wexa::testing {

class FaultProxy {
 public:
  struct Stats {
    int requests = 0;          // requests read from clients
    int in_flight = 0;         // requests read and not yet answered
    int peak = 0;              // largest in_flight seen
    int aborted = 0;           // clients gone before their answer was complete
    int start_after_seen = 0;  // requests that carried start-after
  };

  // One request as the proxy read it.
  struct Request {
    std::string method;
    std::string target;             // path and query, as sent
    std::string range;              // the Range header, "" without one
    bool if_match = false;          // it carried If-Match
    std::string if_match_value;     // the If-Match header, "" without one
    std::string if_none_match;      // the If-None-Match header, "" without one
    std::string copy_source;        // the x-amz-copy-source header, "" without one
    std::string copy_source_range;  // x-amz-copy-source-range, "" without one
    std::string copy_source_if_match;  // x-amz-copy-source-if-match, "" without one
    std::vector<std::string> headers;         // names of the headers carried, lower case, in order
    std::vector<std::string> signed_headers;  // the Authorization's SignedHeaders, empty without one
    int status = 0;                 // the answer's; 0 while unanswered or when none went out
    std::vector<std::string> keys;  // a DeleteObjects body's object keys, in body order
  };

  // Forwards to `upstream_endpoint` ("http://127.0.0.1:port"). Throws
  // std::runtime_error when python3 or the script is missing or it does not start.
  explicit FaultProxy(const std::string& upstream_endpoint);
  ~FaultProxy();
  FaultProxy(const FaultProxy&) = delete;
  FaultProxy& operator=(const FaultProxy&) = delete;

  std::string endpoint() const { return "http://127.0.0.1:" + std::to_string(port_); }

  // The next `n` requests are answered `status` with an S3 error document.
  void fail_next(int n, int status);
  // The next `n` requests get no answer for `seconds`; then the connection closes.
  void stall_next(int n, double seconds);
  // The next `n` requests end in a connection reset.
  void reset_next(int n);
  // The next `n` response bodies go out `chunk` bytes every `interval_ms`.
  void slow_body_next(int n, std::size_t chunk, int interval_ms);
  // The next `n` forwarded answers that have a body send their head and only
  // the first `bytes` of the body, then close the connection.
  void truncate_next(int n, std::size_t bytes);
  // Every forwarded request waits `ms` first (0: off).
  void delay_all(int ms);
  // Every forwarded request with `method` waits `ms` first (0: off).
  void delay_method(const std::string& method, int ms);
  // Drops the start-after query parameter, as a server that ignores it would.
  void strip_start_after(bool on);
  // GETs are answered by the proxy itself, 200 with `size` bytes, after `delay_ms`.
  void serve_gets(int delay_ms, std::size_t size);
  // HEAD answers go out without their ETag header, as from a service that sends none.
  void strip_head_etag(bool on);
  // Successful HEAD answers carry `etag` instead of their own, as from a
  // service whose etags are no MD5 of the content (encrypted buckets); ""
  // turns it off.
  void replace_head_etag(const std::string& etag);
  // Successful HEAD answers carry `type` as their Content-Type ("" sends the
  // header with an empty value), as from a service that stored an object so;
  // std::nullopt turns it off.
  void replace_head_content_type(std::optional<std::string> type);
  // Just before the `nth` ranged GET from now is forwarded, the proxy replaces
  // that GET's object upstream with `size` bytes of "z" (an unsigned PUT).
  void overwrite_before_ranged_get(int nth, std::size_t size);
  // GETs go upstream without their Range header, so the server answers 200
  // with the whole object, as a server that ignores ranges does.
  void ignore_range(bool on);
  // 206 answers carry `value` as their Content-Range instead of their own
  // ("" drops the header); std::nullopt turns it off.
  void replace_content_range(std::optional<std::string> value);
  // The next `count` requests with `method` whose target contains `query` get
  // this canned answer instead of being forwarded.
  void inject(const std::string& method, const std::string& query, int status,
              const std::string& body, int count = 1);
  // An answer the proxy makes up: `status`, the Content-Range
  // `content_range` when not empty, and `length` filler bytes, announced by
  // a Content-Length or, with `chunked`, sent in chunks without one.
  struct Flood {
    std::string method;
    std::string query;  // matched against the target as a substring
    int status = 200;
    std::uint64_t length = 0;
    bool chunked = false;
    std::string content_range;
    int count = 1;
  };
  // The next `f.count` requests with `f.method` whose target contains
  // `f.query` get the answer `f` instead of being forwarded; the proxy sends
  // it until the body is out or the client hangs up.
  void flood(const Flood& f);
  // The next `count` requests with `method` whose target contains `query`
  // are forwarded, so they take effect upstream, but the client gets
  // `status` with an S3 error document instead of the real answer; with
  // `status` 0 it gets no answer at all until it hangs up.
  void forward_then_answer(const std::string& method, const std::string& query, int status,
                           int count = 1);
  // The next `n` requests (only those with `method`, when given, whose target
  // contains `query`) wait, counted in flight, until release(); the other
  // knobs act on them afterwards.
  void hold_next(int n, const std::string& method = "", const std::string& query = "");
  // Lets every held request go on and stops holding.
  void release();

  Stats stats() const;
  // Every request read since the start or the last reset(), in arrival order.
  std::vector<Request> requests() const;
  void reset();

 private:
  void control(const std::string& method, const std::string& path, const std::string& body,
               std::string* reply) const;
  void set(const nlohmann::json& knobs);
  void stop();

  pid_t pid_ = -1;
  int port_ = 0;
  int control_port_ = 0;
};

}  // namespace wexa::testing
