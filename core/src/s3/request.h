// The request layer shared by the client's operations, its lister and its
// writer: building, signing, sending under the HTTP limit, retrying, and
// turning failures into StorageErrors.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "s3/http.h"
#include "wexa/s3/client.h"

namespace wexa::s3 {

struct StorageClient::Core {
  Capabilities capabilities;
  Layers layers;
  std::uint64_t copy_limit = 0;
  std::uint64_t copy_part_size = 0;
  std::string scheme;      // "http" or "https"
  std::string host;        // host[:port] without the bucket, default port left out
  std::string base_path;   // "" or "/base" (no trailing "/")
  std::string endpoint;    // scheme://host + base_path, shown in errors
  std::string region;
  std::string bucket;
  std::string root;        // "" or "a/b/"
  bool virtual_host = false;
  Signer signer;
  std::optional<Credentials> credentials;  // none: no source had a key pair

  Core(std::string region, Clock clock) : region(region), signer(std::move(region), std::move(clock)) {}
};

namespace detail {

using CorePtr = std::shared_ptr<const StorageClient::Core>;

// One S3 request as the retry layer replays it.
struct Call {
  const char* operation = "";
  std::string method;
  std::string key;           // absolute key (root included); "" with bucket_level
  bool bucket_level = false; // the request names the bucket, not an object
  Pairs query;
  Pairs headers;             // lower-case names; all signed
  std::shared_ptr<const std::string> body;
  std::string payload_hash = std::string(EMPTY_SHA256);
  Pairs context;             // error context after status/endpoint/bucket ("path", "from", "to")
  std::optional<http::Request::Window> window;  // a ranged GET's bytes (http::Request::window)
  // The most bytes of a 2xx body (http::Request::body_limit); none: no bound.
  std::optional<std::uint64_t> body_limit = http::DOCUMENT_LIMIT;
  // Refuses a 2xx answer from its head (http::Request::accept); `check` then
  // says what is wrong with it.
  std::function<bool(const http::Response&)> accept;
  // Looks into a 2xx answer for a failure the status does not show.
  std::function<std::optional<StorageError>(const StorageClient::Core&, const Call&,
                                            const http::Response&)>
      check;
};

// Sends `call` through the layers and returns the 2xx answer, or throws the
// StorageError of the last attempt.
awaitable<http::Response> execute(CorePtr core, std::optional<Semaphore> limit,
                                  std::shared_ptr<const Call> call);

// The absolute key of a client key: root-relative, "/" or "" being the root.
std::string absolute_key(const StorageClient::Core& core, const std::string& key);
// The client key of an absolute key; the root itself is "/".
std::string relative_key(const StorageClient::Core& core, const std::string& abs);

// The host and encoded path of an object (or, with bucket_level, the bucket).
struct Target {
  std::string host;
  std::string path;
};
Target target(const StorageClient::Core& core, const std::string& abs_key, bool bucket_level);

// Whether a header value is blank. libcurl sends no header line with such a
// value, so the request may not carry, nor sign, one.
bool blank_value(std::string_view value);

// Builds and signs the request of `call` at the signer's clock. A header
// value holding a line break or NUL, or a blank one, is refused (Unexpected).
PreparedRequest prepare(const StorageClient::Core& core, const Call& call);

// An error built from a service's answer (status and error document).
StorageError response_error(const StorageClient::Core& core, const Call& call, long status,
                            const std::string& body);
// An error for the S3 error `code` in an answer of `status`, with `message` as is.
StorageError code_error(const StorageClient::Core& core, const Call& call, long status,
                        const std::string& code, std::string message);
// The same for a failure of our own making at `call` (kind, message).
StorageError call_error(const StorageClient::Core& core, const Call& call, StorageError::Kind kind,
                        std::optional<long> status, std::string message);
// For Call::check: a 2xx answer whose body is an <Error> document.
std::optional<StorageError> error_document_check(const StorageClient::Core& core, const Call& call,
                                                 const http::Response& response);

}  // namespace detail
}  // namespace wexa::s3
