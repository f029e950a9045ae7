// HTTP for the S3 client: one libcurl multi handle, driven by one thread
// named "wexa-io" that waits in curl_multi_poll and is woken by
// curl_multi_wakeup. A request is awaited as a coroutine; its completion is
// posted to the awaiting coroutine's executor. Cancelling the awaiting
// operation (its cancellation slot) removes the easy handle, which aborts the
// transfer and closes its connection.
//
// The multi handle's connection cache is shared by every request of the
// process, so connections to a host are reused. Proxies come from the usual
// environment variables (libcurl's default); TLS checks certificates against
// the system's CA store.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "wexa/async.h"

namespace wexa::s3::http {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct Request {
  std::string method;  // GET, HEAD, PUT, POST, DELETE
  std::string url;
  Headers headers;
  // Shared so that a retry sends the very same bytes without copying them.
  // Null: no body (PUT and POST then send an empty one).
  std::shared_ptr<const std::string> body;
  std::chrono::milliseconds timeout{0};     // the whole request; 0: none
  std::chrono::milliseconds io_timeout{0};  // longest time without a byte moving; 0: none
  // The bytes a ranged GET asked for. HTTP lets a server ignore Range and
  // answer 200 with the whole object; then only these bytes of the body are
  // kept, as they stream past, and the transfer ends once they are in, so
  // memory stays bounded by the range. Other answers are taken as they come.
  struct Window {
    std::uint64_t offset = 0;
    std::optional<std::uint64_t> length;  // none: to the end
  };
  std::optional<Window> window;
};

struct Response {
  long status = 0;
  Headers headers;  // lower-case names, in arrival order
  std::string body;
  // The first header called `name` (lower case), or null.
  const std::string* header(std::string_view name) const;
};

enum class Failure { None, Transport, Timeout, Stalled };

struct Outcome {
  Failure failure = Failure::None;
  std::string error;  // libcurl's text for a failed transfer
  Response response;  // valid when failure is None
};

// Sends `req` and waits for the whole answer. A transfer that fails yields an
// Outcome with its failure; only the cancellation of the awaiting operation
// throws (asio::error::operation_aborted).
awaitable<Outcome> perform(Request req);

}  // namespace wexa::s3::http
