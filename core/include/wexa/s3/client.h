// The S3 client: every storage operation of the system goes through one.
//
// A StorageClient is a cheap handle (shared pointers): copies share the
// configuration, the credentials, the signer's key cache and the optional
// HTTP limit. Each operation is one or a few S3 requests wrapped in the
// layers below, innermost first:
//   1. a time-out per request attempt (Layers::operation_timeout) and per I/O
//      step (Layers::io_timeout: no byte moved for that long aborts);
//   2. retries of temporary errors (at most Layers::max_retries), after an
//      exponential back-off with random jitter; each attempt is signed afresh
//      and sends the same body bytes again;
//   3. the HTTP limit: one permit of a shared Semaphore per request in
//      flight, taken before and returned after each attempt.
//
// Keys: every key the client takes or yields is relative to its root. The
// key "/" (or "") names the root itself; a leading "/" is dropped; "//"
// inside a key is kept. Keys ending in "/" are folders.
//
// Errors: every operation throws wexa::Error carrying a StorageError
// (wexa/s3/error.h) whose operation name is given at each method. Cancelling
// the awaiting operation aborts the transfer under way and throws
// asio::error::operation_aborted, which is not retried.
//
// Thread safety: all methods are const and may be called from any number of
// coroutines on any threads at once. A Lister or a Writer belongs to one
// coroutine at a time.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "wexa/async.h"
#include "wexa/entry.h"
#include "wexa/s3/credentials.h"
#include "wexa/s3/error.h"
#include "wexa/s3/sigv4.h"

namespace wexa::s3 {

// What the service can do. S3 can do all of it; tests switch flags off to
// reach the fallbacks of later code (serial listing, streamed copy, weak
// writes, one-key deletes). The client then behaves as such a service: it
// refuses (Unsupported) a start-after listing, a server-side copy or a
// conditional write of the kind switched off, and sends DeleteObjects with
// at most delete_max_size keys (one without a limit).
struct Capabilities {
  bool list_start_after = true;
  bool copy = true;                      // server-side CopyObject
  bool write_with_if_match = true;
  bool write_with_if_none_match = true;  // If-None-Match: *
  std::optional<std::size_t> delete_max_size = 1000;  // keys per DeleteObjects
};

struct Layers {
  std::chrono::milliseconds operation_timeout{60'000};
  std::chrono::milliseconds io_timeout{60'000};
  unsigned max_retries = 3;
  std::chrono::milliseconds backoff_min{1'000};
  double backoff_factor = 2.0;
  std::chrono::milliseconds backoff_max{60'000};
  bool jitter = true;  // adds a random delay below backoff_min to each back-off
};

// Plain settings; StorageClient::build trims the texts.
struct ClientConfig {
  std::string endpoint;  // "http(s)://host[:port][/base]"; blank: https://s3.<region>.amazonaws.com
  std::string region;    // blank: "us-east-1"
  std::string bucket;    // must not be blank
  std::string root;      // blank: the bucket root
  // With a non-blank access key id this pair is used and no other source is
  // read; otherwise load_default_credentials() at build time.
  std::string access_key_id;
  std::string secret_access_key;
  bool virtual_host_style = false;  // bucket in the host name instead of the path
  Capabilities capabilities;
  Layers layers;
  // S3 copies at most 5 GiB in one CopyObject; a larger source is copied as
  // a multipart upload of UploadPartCopy parts of copy_part_size bytes (more
  // when that would take over 10000 parts).
  std::uint64_t copy_limit = std::uint64_t{5} << 30;
  std::uint64_t copy_part_size = std::uint64_t{512} << 20;
  Clock clock;  // signing clock; null: the system clock (tests pin it)
  std::optional<Semaphore> http_limit;
};

struct ObjectMetadata {
  bool is_dir = false;                      // the key ends in "/"
  std::uint64_t content_length = 0;         // 0 when the service sent none
  std::optional<std::string> content_type;
  std::optional<std::string> etag;          // exactly as sent, quotes included
  std::optional<std::int64_t> last_modified;  // Unix seconds
};

// Bytes [offset, offset + length), or from offset to the end without a length.
struct ByteRange {
  std::uint64_t offset = 0;
  std::optional<std::uint64_t> length;
};

struct ReadOptions {
  std::optional<ByteRange> range;
  std::optional<std::string> if_match;  // sent exactly as given
};

struct WriteOptions {
  std::optional<std::string> if_match;  // sent exactly as given
  bool if_none_match = false;           // If-None-Match: *, the key must be absent
  std::optional<std::string> content_type = std::nullopt;  // sent as Content-Type; none or blank: the service's default
};

struct ListOptions {
  bool recursive = false;                  // false: one level, folders as common prefixes
  // A key as a listing yields it, relative to the root; sent as given, a
  // leading "/" kept (listed keys may begin with one).
  std::optional<std::string> start_after;
  std::optional<std::size_t> limit;        // max-keys per page
};

// A signed request as an operation would send it.
struct PreparedRequest {
  std::string url;
  Pairs headers;  // all headers sent besides those libcurl adds (Content-Length, Accept)
  Signature signature;
};

struct CompletedPart {
  int number = 0;
  std::string etag;
};

class StorageClient;

// An open listing, pulled one page at a time.
class Lister {
 public:
  // The next page's entries (Contents and CommonPrefixes merged in key order;
  // never empty), or none at the end. Operation "list", context "path".
  awaitable<std::optional<std::vector<storage::BackendEntry>>> next();

  struct State;  // opaque

 private:
  friend class StorageClient;
  explicit Lister(std::shared_ptr<State> st) : st_(std::move(st)) {}
  std::shared_ptr<State> st_;
};

// A streaming writer on a multipart upload. Data is cut into chunks of
// `chunk_size` bytes, up to `concurrency` of them uploading at once. Data
// smaller than one chunk (or none) goes out as one plain PutObject at close().
// Any failure aborts the upload and is thrown; so is a later call.
// Destroying a writer that was neither closed nor aborted aborts its upload
// in the background.
class Writer {
 public:
  Writer(Writer&&) noexcept = default;
  Writer& operator=(Writer&& other) noexcept;
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;
  ~Writer();

  awaitable<void> write(std::string data);
  // Completes the object; the metadata carries its etag.
  awaitable<ObjectMetadata> close();
  awaitable<void> abort();

  struct State;  // opaque

 private:
  friend class StorageClient;
  explicit Writer(std::shared_ptr<State> st) : st_(std::move(st)) {}
  void abandon_in_background() noexcept;
  std::shared_ptr<State> st_;
};

class StorageClient {
 public:
  inline static constexpr std::size_t DEFAULT_CHUNK = 8 * 1024 * 1024;
  inline static constexpr std::size_t DEFAULT_CONCURRENCY = 4;

  // Validates and builds; sends nothing. Failures (blank bucket, an endpoint
  // that is no http(s) URL) throw StorageError ConfigInvalid at "build".
  static StorageClient build(ClientConfig config);

  // The same client whose requests also hold a permit of `limit` each.
  StorageClient with_http_limit(Semaphore limit) const;

  const Capabilities& capabilities() const;
  const std::string& endpoint() const;  // as used: scheme://host[:port][/base]
  const std::string& region() const;
  const std::string& bucket() const;
  const std::string& root() const;      // "" or "dir/.../"
  bool virtual_host_style() const;
  const std::optional<Semaphore>& http_limit() const { return limit_; }

  // HeadObject. The root itself is a folder without a request. "stat".
  awaitable<ObjectMetadata> stat(std::string key) const;
  // GetObject, whole or a range, optionally If-Match. "read".
  awaitable<std::string> read(std::string key, ReadOptions options = {}) const;
  // PutObject; the metadata carries the new etag when the service sent one.
  // A condition the capabilities lack is Unsupported. "write".
  awaitable<ObjectMetadata> write(std::string key, std::string body, WriteOptions options = {}) const;
  // An empty object at `key`, "/" appended when missing. "create_dir".
  awaitable<void> create_dir(std::string key) const;
  // Server-side copy; a 200 whose body is an <Error> is a failure.
  // Unsupported without the copy capability. "copy", "from"/"to". With the
  // source's `size`, one over copy_limit goes straight to copy_in_parts and
  // any other is one CopyObject. Without it, one CopyObject, and
  // copy_in_parts only when the service refuses that for the source's size.
  awaitable<void> copy(std::string from, std::string to,
                       std::optional<std::uint64_t> size = std::nullopt) const;
  // The copy as a multipart upload: a stat of the source, then
  // UploadPartCopy parts, up to DEFAULT_CONCURRENCY at once, each pinned to
  // the etag of that stat. Any failure aborts the upload (awaited) and is
  // thrown; a source changed meanwhile fails ConditionNotMatch.
  awaitable<void> copy_in_parts(std::string from, std::string to) const;
  // DeleteObject; a missing key is no error. "delete".
  awaitable<void> remove(std::string key) const;
  // DeleteObjects (Quiet, Content-MD5), in requests of at most
  // delete_max_size keys; any per-key <Error> fails the call. "delete_batch".
  awaitable<void> remove_batch(std::vector<std::string> keys) const;
  // A listing of `key` (a folder key, or "/" for the root). Sends nothing until
  // next(). A start-after without the list_start_after capability fails
  // Unsupported at the first next().
  Lister list(std::string key, ListOptions options = {}) const;
  // A presigned GetObject URL valid for `expires`; sends nothing. "presign".
  std::string presign_read(const std::string& key, std::chrono::seconds expires) const;

  // Multipart upload primitives. Initiate counts as "write"; the others are
  // "upload_part", "complete_upload" and "abort_upload".
  awaitable<std::string> initiate_multipart(std::string key) const;
  awaitable<std::string> upload_part(std::string key, std::string upload_id, int part_number,
                                     std::string body) const;
  awaitable<ObjectMetadata> complete_multipart(std::string key, std::string upload_id,
                                               std::vector<CompletedPart> parts) const;
  awaitable<void> abort_multipart(std::string key, std::string upload_id) const;

  // The request for `method` on `key` (relative; with bucket_level, the
  // bucket itself), signed now, exactly as an operation builds it; sends
  // nothing. `headers` are lower-case and signed. For diagnostics and tests.
  PreparedRequest prepare(std::string method, const std::string& key, Pairs query, Pairs headers,
                          std::string payload_hash, bool bucket_level = false) const;

  // A streaming writer for `key`; opening sends nothing.
  Writer writer(std::string key, std::size_t chunk_size = DEFAULT_CHUNK,
                std::size_t concurrency = DEFAULT_CONCURRENCY) const;

  struct Core;  // the shared configuration; defined in the implementation

 private:
  StorageClient(std::shared_ptr<const Core> core, std::optional<Semaphore> limit)
      : core_(std::move(core)), limit_(std::move(limit)) {}

  std::shared_ptr<const Core> core_;
  std::optional<Semaphore> limit_;
};

}  // namespace wexa::s3
