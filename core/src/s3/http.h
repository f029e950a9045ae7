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
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "wexa/async.h"

namespace wexa::s3::http {

using Headers = std::vector<std::pair<std::string, std::string>>;

// The most bytes kept of a document: an XML answer or an error body. The
// largest that S3 sends are listings of 1,000 keys: with keys of up to 1 KiB,
// URL-encoded up to three times that, and their other fields, a page stays
// under 4 MiB. 16 MiB leaves room for servers that pad or add fields, and
// still bounds what a misbehaving one can make us hold.
inline constexpr std::uint64_t DOCUMENT_LIMIT = 16 * 1024 * 1024;

struct Response;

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
  // memory stays bounded by the range. Any other 2xx body is held to the
  // window's length.
  struct Window {
    std::uint64_t offset = 0;
    std::optional<std::uint64_t> length;  // none: to the end
  };
  std::optional<Window> window;
  // The most bytes the body of a 2xx answer may have when no window bounds
  // it; none: no bound (a whole object, which its reader asked for). The
  // bodies of other answers are error documents, held to DOCUMENT_LIMIT. A
  // body announced or grown past its bound ends the transfer at once
  // (Failure::TooLarge); an announced length is never reserved beyond it.
  std::optional<std::uint64_t> body_limit = DOCUMENT_LIMIT;
  // Looks at the status and headers of a 2xx answer before any of its body;
  // false refuses it: the transfer ends there, and the Outcome is that answer
  // with an empty body and `refused` set. None: every answer is taken.
  std::function<bool(const Response&)> accept;
};

struct Response {
  long status = 0;
  Headers headers;  // lower-case names, in arrival order
  std::string body;
  // The first header called `name` (lower case), or null.
  const std::string* header(std::string_view name) const;
};

// TooLarge: the body passed its bound (Request::body_limit, the window,
// DOCUMENT_LIMIT). Internal: taking the answer failed on our side (out of
// memory, say).
enum class Failure { None, Transport, Timeout, Stalled, TooLarge, Internal };

struct Outcome {
  Failure failure = Failure::None;
  std::string error;  // what failed, libcurl's text for a failed transfer
  // Valid when failure is None; with TooLarge, its status and headers.
  Response response;
  bool refused = false;  // Request::accept refused the answer; its body was not read
};

// Sends `req` and waits for the whole answer. A transfer that fails yields an
// Outcome with its failure; only the cancellation of the awaiting operation
// throws (asio::error::operation_aborted). Nothing thrown inside libcurl's
// callbacks leaves them: it ends the transfer as Failure::Internal.
awaitable<Outcome> perform(Request req);

}  // namespace wexa::s3::http
