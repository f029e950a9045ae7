/*
 * Turns a Call into signed HTTP requests, sends them with retries, and maps every failure to a
 * StorageError. execute drives the loop: each attempt builds and signs a fresh request through
 * build_request and prepare, which uses target and the Core's Signer. It sends the request while
 * holding an optional semaphore permit, then classifies the outcome through transport_error,
 * response_error or the call's own check. Temporary errors are retried after a backoff delay until
 * max_retries is reached, and then the last error is thrown with its attempt count. absolute_key
 * and relative_key map client keys onto the Core's root prefix.
 */
#include "s3/request.h"

#include <pugixml.hpp>

#include <algorithm>
#include <cmath>
#include <random>

namespace wexa::s3::detail {

namespace {

using Kind = StorageError::Kind;

// Service codes that mark a failure as worth retrying when the status alone does not, e.g.
// SlowDown with a 400 status becomes a temporary Unexpected error through the last line of
// classify.
bool temporary_code(const std::string& code) {
  return code == "InternalError" || code == "ServiceUnavailable" || code == "SlowDown" ||
         code == "RequestTimeout" || code == "RequestTimeTooSkewed" || code == "OperationAborted";
}

// The kind an answer maps to, and whether execute may retry it.
struct Classified {
  Kind kind;
  bool temporary;
};

// Our mapping of an answer to a kind. `status` 200 comes with an error
// document inside a success (CopyObject, CompleteMultipartUpload), where
// only the code tells.
Classified classify(long status, const std::string& code) {
  // Statuses are checked before codes and in this order, so a 409 or a 503 is classified without
  // its code mattering; of the 409s, only ConditionalRequestConflict is retried.
  if (status == 409) return {Kind::Conflict, code == "ConditionalRequestConflict"};
  if (status == 404) return {Kind::NotFound, false};
  if (status == 412) return {Kind::ConditionNotMatch, false};
  if (status == 429) return {Kind::RateLimited, true};
  if (status == 403) return {Kind::PermissionDenied, false};
  if (status == 416) return {Kind::RangeNotSatisfied, false};
  if (status >= 500 || status == 408) return {Kind::Unexpected, true};
  // A 2xx reaches here only with a code found inside the body, e.g. 200 with NoSuchUpload becomes
  // NotFound and is not retried.
  if (status >= 200 && status < 300) {
    if (code == "NoSuchKey" || code == "NoSuchBucket" || code == "NoSuchUpload") return {Kind::NotFound, false};
    if (code == "AccessDenied") return {Kind::PermissionDenied, false};
    if (code == "PreconditionFailed") return {Kind::ConditionNotMatch, false};
  }
  // Every other case, e.g. 400, 401 or a 2xx with an unlisted code, is Unexpected and is retried
  // only if temporary_code accepts the code.
  return {Kind::Unexpected, temporary_code(code)};
}

StorageError base_error(const StorageClient::Core& core, const Call& call, Kind kind,
                        std::optional<long> status, std::string message) {
  StorageError e(kind, call.operation, std::move(message));
  // The status goes first: readers take the first "status: ddd" they see.
  if (status) {
    // Zero-padded to three digits, e.g. 404 gives "404" and 7 gives "007".
    char buf[8];
    std::snprintf(buf, sizeof buf, "%03ld", *status);
    e.with_context("status", buf);
  }
  e.with_context("endpoint", core.endpoint);
  e.with_context("bucket", core.bucket);
  // Call context comes after the fixed status, endpoint and bucket entries.
  for (const auto& [k, v] : call.context) e.with_context(k, v);
  return e;
}

// Maps a failed transfer to an error; only timeouts, stalls and other send failures are marked
// temporary, so only they are retried.
StorageError transport_error(const StorageClient::Core& core, const Call& call, const http::Outcome& out) {
  // Asking again would bring the same answer, or the same shortage.
  if (out.failure == http::Failure::TooLarge) {
    // TooLarge keeps the received status in the context and stays non-temporary.
    return base_error(core, call, Kind::Unexpected, out.response.status, out.error);
  }
  if (out.failure == http::Failure::Internal) {
    return base_error(core, call, Kind::Unexpected, std::nullopt, "taking the answer failed")
        .with_source(out.error);
  }
  std::string message;
  switch (out.failure) {
    case http::Failure::Timeout:
      message = "the request timed out after " + std::to_string(core.layers.operation_timeout.count()) + " ms";
      break;
    case http::Failure::Stalled:
      message = "I/O timed out: no progress for " + std::to_string(core.layers.io_timeout.count()) + " ms";
      break;
    default:
      message = "sending the request failed";
  }
  // No status here: the request never produced one.
  StorageError e = base_error(core, call, Kind::Unexpected, std::nullopt, std::move(message));
  e.temporary();
  e.with_source(out.error);
  return e;
}

// Delay before retry number attempt + 1: backoff_min times factor to the power attempt, capped at
// backoff_max, plus uniform jitter in [0, backoff_min) when enabled, scaled by 1e6 into
// nanoseconds. E.g. min 100, factor 2, max 500: attempt 2 gives 400, and attempt 3 gives 800,
// capped to 500, plus up to 100 of jitter.
std::chrono::nanoseconds backoff(const Layers& l, unsigned attempt) {
  double base = static_cast<double>(l.backoff_min.count()) * std::pow(l.backoff_factor, attempt);
  base = std::min(base, static_cast<double>(l.backoff_max.count()));
  double jitter = 0;
  if (l.jitter && l.backoff_min.count() > 0) {
    // One generator per thread, seeded once, so concurrent retries share no state.
    thread_local std::mt19937_64 rng{std::random_device{}()};
    std::uniform_real_distribution<double> dist(0.0, static_cast<double>(l.backoff_min.count()));
    jitter = dist(rng);
  }
  return std::chrono::nanoseconds(static_cast<std::int64_t>((base + jitter) * 1e6));
}

// Called once per attempt, so every attempt carries a fresh timestamp and signature while the Call
// itself stays unchanged.
http::Request build_request(const StorageClient::Core& core, const Call& call) {
  PreparedRequest p = prepare(core, call);
  http::Request req;
  req.method = call.method;
  req.url = std::move(p.url);
  req.headers = std::move(p.headers);
  req.body = call.body;
  req.timeout = core.layers.operation_timeout;
  req.io_timeout = core.layers.io_timeout;
  req.window = call.window;
  req.body_limit = call.body_limit;
  req.accept = call.accept;
  return req;
}

}  // namespace

// E.g. base_path "", bucket "b", key "x/y z": path style keeps the host and gives "/b/x/y%20z";
// virtual host gives "b." plus the host and "/x/y%20z". With bucket_level, path style stops at
// "/b", while virtual host still appends "/" and the encoded empty key, giving "/".
Target target(const StorageClient::Core& core, const std::string& abs_key, bool bucket_level) {
  Target t;
  t.host = core.virtual_host ? core.bucket + "." + core.host : core.host;
  t.path = core.base_path;
  if (!core.virtual_host) t.path += "/" + uri_encode(core.bucket, false);
  if (!bucket_level || core.virtual_host) t.path += "/" + uri_encode(abs_key, true);
  return t;
}

// An empty value is blank too, because find_first_not_of then finds nothing.
bool blank_value(std::string_view value) { return value.find_first_not_of(" \t\v\f") == std::string_view::npos; }

PreparedRequest prepare(const StorageClient::Core& core, const Call& call) {
  // Header values come from callers (an etag from a client, say); a line
  // break would smuggle headers of its own into the request.
  for (const auto& [name, value] : call.headers) {
    // The explicit length 3 keeps the NUL inside the searched set.
    if (value.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
      throw Error::of(base_error(core, call, Kind::Unexpected, std::nullopt,
                                 "the " + name + " header value holds a line break or NUL"));
    }
    // Signed but never sent, it would fail the signature on a server that
    // checks; dropped by us, a condition such as If-Match would vanish.
    if (blank_value(value)) {
      throw Error::of(base_error(core, call, Kind::Unexpected, std::nullopt, "the " + name + " header value is blank"));
    }
  }
  Target t = target(core, call.key, call.bucket_level);
  SignableRequest sr{call.method, t.host, t.path, call.query, call.headers, call.payload_hash};
  PreparedRequest p;
  p.signature = core.signer.sign(sr, *core.credentials);
  // The URL carries the same canonical query that the signer hashed, so the server rebuilds the
  // same canonical request from it.
  std::string query = Signer::canonical_query(call.query);
  p.url = core.scheme + "://" + t.host + t.path;
  if (!query.empty()) p.url += "?" + query;
  p.headers = call.headers;
  for (const auto& h : p.signature.headers) p.headers.push_back(h);
  return p;
}

std::string absolute_key(const StorageClient::Core& core, const std::string& key) {
  // Leading slashes are dropped before the root is prefixed: with root "a/b/", "//x" gives
  // "a/b/x", and "/" or "" gives "a/b/".
  std::size_t skip = 0;
  while (skip < key.size() && key[skip] == '/') ++skip;
  if (skip == key.size()) return core.root;
  return core.root + key.substr(skip);
}

std::string relative_key(const StorageClient::Core& core, const std::string& abs) {
  // Drops root.size() leading characters without comparing them; an abs no longer than the root
  // gives "/".
  if (abs.size() <= core.root.size()) return "/";
  return abs.substr(core.root.size());
}

StorageError response_error(const StorageClient::Core& core, const Call& call, long status,
                            const std::string& body) {
  std::string code, message;
  pugi::xml_document doc;
  // An empty or unparsable body, or one without <Error>, leaves code and message empty, so
  // classify goes by the status alone.
  if (!body.empty() && doc.load_buffer(body.data(), body.size())) {
    pugi::xml_node err = doc.child("Error");
    code = err.child_value("Code");
    message = err.child_value("Message");
  }
  std::string text = code;
  // E.g. code NoSuchKey with message "gone" gives "NoSuchKey: gone"; a message without a code
  // stands alone.
  if (!message.empty()) text += text.empty() ? message : ": " + message;
  return code_error(core, call, status, code, std::move(text));
}

StorageError code_error(const StorageClient::Core& core, const Call& call, long status,
                        const std::string& code, std::string message) {
  Classified c = classify(status, code);
  StorageError e = base_error(core, call, c.kind, status, std::move(message));
  if (c.temporary) e.temporary();
  return e;
}

StorageError call_error(const StorageClient::Core& core, const Call& call, StorageError::Kind kind,
                        std::optional<long> status, std::string message) {
  return base_error(core, call, kind, status, std::move(message));
}

std::optional<StorageError> error_document_check(const StorageClient::Core& core, const Call& call,
                                                 const http::Response& response) {
  // These answers are small; S3 may pad them with blanks while it works.
  pugi::xml_document doc;
  // A body that is not XML, or whose root is not <Error>, passes; a match is parsed again by
  // response_error.
  if (!doc.load_buffer(response.body.data(), response.body.size())) return std::nullopt;
  if (!doc.child("Error")) return std::nullopt;
  return response_error(core, call, response.status, response.body);
}

awaitable<http::Response> execute(CorePtr core, std::optional<Semaphore> limit,
                                  std::shared_ptr<const Call> call) {
  // Checked once before any attempt; a missing credential is ConfigInvalid and is never retried.
  if (!core->credentials) {
    StorageError e = base_error(*core, *call, Kind::ConfigInvalid, std::nullopt,
                                "no valid credential found");
    throw Error::of(std::move(e));
  }
  for (unsigned attempt = 0;; ++attempt) {
    std::optional<StorageError> failure;
    {
      std::optional<Semaphore::Permit> permit;
      if (limit) {
        Semaphore::Permit p = co_await limit->acquire();
        permit.emplace(std::move(p));
      }
      // Signed per attempt: the date moves on between retries.
      http::Request req = build_request(*core, *call);
      http::Outcome out = co_await http::perform(std::move(req));
      // Released before classifying and before any backoff sleep, so a waiting retry does not hold
      // the shared HTTP limit.
      permit.reset();
      if (out.failure != http::Failure::None) {
        failure = transport_error(*core, *call, out);
      } else if (out.response.status >= 200 && out.response.status < 300) {
        if (call->check) failure = call->check(*core, *call, out.response);
        // A refused answer has no body to hand on, whatever the check found.
        if (!failure && out.refused) {
          failure = call_error(*core, *call, Kind::Unexpected, out.response.status, "the answer was refused");
        }
        // The only successful exit; every other path leaves failure set.
        if (!failure) co_return std::move(out.response);
      } else {
        failure = response_error(*core, *call, out.response.status, out.response.body);
      }
    }
    // attempt + 1 is the number of requests sent; with max_retries 3, at most four go out.
    if (!failure->is_temporary() || attempt >= core->layers.max_retries) {
      failure->with_attempts(attempt + 1);
      throw Error::of(std::move(*failure));
    }
    std::chrono::nanoseconds delay = backoff(core->layers, attempt);
    co_await sleep_for(delay);
  }
}

}  // namespace wexa::s3::detail
