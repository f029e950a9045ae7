// The operations of StorageClient. Each public method is a plain function
// that hands copies of the shared core and the HTTP limit to a static
// coroutine, so that no coroutine frame ever points at a client object that
// may be gone by the time it runs (writers spawn part uploads, for one).
#include "wexa/s3/client.h"

#include <curl/curl.h>
#include <pugixml.hpp>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <ctime>
#include <deque>
#include <sstream>

#include "s3/request.h"
#include "wexa/runtime.h"

namespace wexa::s3 {

using detail::Call;
using detail::CorePtr;
using Kind = StorageError::Kind;
using Limit = std::optional<Semaphore>;

namespace {

// Returns a copy of s without leading or trailing ASCII whitespace; an empty or all-whitespace
// input gives an empty string.
std::string trim(std::string_view s) {
  const char* ws = " \t\r\n\f\v";
  auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  auto e = s.find_last_not_of(ws);
  return std::string(s.substr(b, e - b + 1));
}

// Always throws a ConfigInvalid error under the operation "build". The endpoint is attached as
// context only when it is non-empty, so an error about a missing endpoint carries no empty field.
[[noreturn]] void config_error(const std::string& endpoint, std::string message) {
  StorageError e(Kind::ConfigInvalid, "build", std::move(message));
  if (!endpoint.empty()) e.with_context("endpoint", endpoint);
  throw Error::of(std::move(e));
}

// Strips every leading and trailing slash and appends exactly one, so "/a/b//" becomes "a/b/". An
// empty root or one of slashes only, such as "///", gives an empty string, meaning keys sit
// directly under the bucket.
std::string normalize_root(std::string_view root) {
  std::size_t b = root.find_first_not_of('/');
  if (b == std::string_view::npos) return {};
  std::size_t e = root.find_last_not_of('/');
  return std::string(root.substr(b, e - b + 1)) + "/";
}

// Returns null when the response has no such header; callers test the pointer before use.
const std::string* header(const http::Response& r, std::string_view name) { return r.header(name); }

// curl_getdate parses the usual HTTP date forms and returns -1 when it cannot, which becomes none
// here. A null header also gives none, so a missing Last-Modified leaves the field empty.
std::optional<std::int64_t> http_date(const std::string* v) {
  if (!v) return std::nullopt;
  time_t t = curl_getdate(v->c_str(), nullptr);
  if (t == -1) return std::nullopt;
  return static_cast<std::int64_t>(t);
}

// "2026-12-12T14:40:56.000Z"
std::optional<std::int64_t> iso_date(const char* v) {
  // Only year through seconds are read; fractional seconds and the trailing zone letter are
  // ignored. timegm reads the fields as UTC, matching the zone of listing timestamps. Anything
  // with fewer than six leading numeric fields gives none.
  std::tm tm{};
  int y, mo, d, h, mi, s;
  if (std::sscanf(v, "%d-%d-%dT%d:%d:%d", &y, &mo, &d, &h, &mi, &s) != 6) return std::nullopt;
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  return static_cast<std::int64_t>(timegm(&tm));
}

// Reads leading decimal digits and stops at the first other character, so "12abc" gives 12 and an
// empty or non-numeric string gives 0.
std::uint64_t parse_u64(const char* s) {
  std::uint64_t v = 0;
  for (; *s >= '0' && *s <= '9'; ++s) v = v * 10 + static_cast<std::uint64_t>(*s - '0');
  return v;
}

// The absolute key is what the request addresses. The caller's relative key goes into the error
// context as "path", so failures name the key the caller passed rather than the rooted one.
std::shared_ptr<Call> new_call(const char* op, std::string method, std::string abs_key,
                               const std::string& rel_key) {
  auto c = std::make_shared<Call>();
  c->operation = op;
  c->method = std::move(method);
  c->key = std::move(abs_key);
  c->context.emplace_back("path", rel_key);
  return c;
}

// The payload hash is taken before the body is moved, because the move leaves the local string
// empty. The body is then held in a shared const string owned by the call.
void set_body(Call& c, std::string body) {
  c.payload_hash = hex_sha256(body);
  c.body = std::make_shared<const std::string>(std::move(body));
}

// True when the key resolves to the configured root itself, which has no object of its own to
// HEAD.
bool names_root(const StorageClient::Core& core, const std::string& key) {
  return detail::absolute_key(core, key) == core.root;
}

// Missing headers leave the defaults in place. A Last-Modified that is absent or unparsable leaves
// last_modified empty. is_dir comes from the caller, not from the response.
ObjectMetadata metadata_of(const http::Response& r, bool is_dir) {
  ObjectMetadata m;
  m.is_dir = is_dir;
  if (const std::string* v = header(r, "content-length")) m.content_length = parse_u64(v->c_str());
  if (const std::string* v = header(r, "content-type")) m.content_type = *v;
  if (const std::string* v = header(r, "etag")) m.etag = *v;
  m.last_modified = http_date(header(r, "last-modified"));
  return m;
}

// ---------------------------------------------------------------------------
// Operations, each a coroutine over copies.

awaitable<ObjectMetadata> do_stat(CorePtr core, Limit limit, std::string key) {
  // Whether the entry is a directory is judged from the trailing slash of the key as given, not
  // from anything the server returns.
  bool is_dir = !key.empty() && key.back() == '/';
  // The root is answered locally as a directory, with no request sent.
  if (names_root(*core, key)) {
    ObjectMetadata root;
    root.is_dir = true;
    co_return root;
  }
  auto call = new_call("stat", "HEAD", detail::absolute_key(*core, key), key);
  http::Response r = co_await detail::execute(core, limit, call);
  co_return metadata_of(r, is_dir);
}

// "bytes first-last/total" of a Content-Range; total is none for "*".
struct ContentRange {
  // Inclusive byte positions as the header states them; no ordering between first and last is
  // enforced here.
  std::uint64_t first = 0;
  std::uint64_t last = 0;
  std::optional<std::uint64_t> total;
};

// Consumes the leading digits of s and advances s past them. It fails when no digit is present or
// when the value overflows 64 bits, and in that case s is left as it was.
std::optional<std::uint64_t> take_number(std::string_view& s) {
  std::uint64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end == s.data()) return std::nullopt;
  s.remove_prefix(static_cast<std::size_t>(end - s.data()));
  return v;
}

std::optional<ContentRange> parse_content_range(std::string_view s) {
  if (!s.starts_with("bytes ")) return std::nullopt;
  s.remove_prefix(6);
  ContentRange r;
  std::optional<std::uint64_t> first = take_number(s);
  if (!first || !s.starts_with('-')) return std::nullopt;
  s.remove_prefix(1);
  std::optional<std::uint64_t> last = take_number(s);
  if (!last || !s.starts_with('/')) return std::nullopt;
  s.remove_prefix(1);
  r.first = *first;
  r.last = *last;
  if (s == "*") return r;
  r.total = take_number(s);
  if (!r.total || !s.empty()) return std::nullopt;
  return r;
}

// A 206 must hold the bytes asked for: from the range's offset to its end,
// or to the object's last byte when the object ends first. Anything else
// would be taken for the wrong part of the object.
bool names_asked_bytes(const std::optional<ContentRange>& got, ByteRange asked) {
  // No header, a start other than the requested offset, or a reversed range is refused outright.
  if (!got || got->first != asked.offset || got->first > got->last) return false;
  // A last byte at or past the stated total cannot belong to the object.
  if (got->total && got->last >= *got->total) return false;
  const bool to_object_end = got->total && got->last + 1 == *got->total;
  // An open-ended request ("bytes=100-") is satisfied only if the answer runs to the object's end,
  // or if the total is unknown and cannot be checked.
  if (!asked.length) return !got->total || to_object_end;
  // Offset 100 with length 50 gives asked_last 149. "bytes 100-149/1000" fits; "bytes 100-119/120"
  // fits because the object ends first; "bytes 100-119/1000" is refused as short.
  const std::uint64_t asked_last = asked.offset + *asked.length - 1;
  return got->last == asked_last || (got->last < asked_last && to_object_end);
}

// None both when the header is absent and when it cannot be parsed; names_asked_bytes treats the
// two alike.
std::optional<ContentRange> content_range_of(const http::Response& r) {
  const std::string* value = header(r, "content-range");
  return value ? parse_content_range(*value) : std::nullopt;
}

// Refuses a 206 for other bytes from its head, before its body is read.
bool partial_head_fits(const http::Response& r, ByteRange asked) {
  // Any status other than 206 passes this head check, since only a partial answer claims to hold a
  // slice.
  return r.status != 206 || names_asked_bytes(content_range_of(r), asked);
}

// Runs after the body is read. Besides the header test, the body length must equal the stated
// span, so "bytes 100-149/..." needs exactly 50 bytes. got is only dereferenced after
// names_asked_bytes has confirmed it is present.
std::optional<StorageError> partial_answer_check(const StorageClient::Core& core, const Call& call,
                                                 const http::Response& r, ByteRange asked) {
  if (r.status != 206) return std::nullopt;
  std::optional<ContentRange> got = content_range_of(r);
  if (names_asked_bytes(got, asked) && r.body.size() == got->last - got->first + 1) return std::nullopt;
  const std::string* header_value = header(r, "content-range");
  // The error names the header value that was received, or says that none came, so a mismatch can
  // be diagnosed from the message alone.
  std::string shown = header_value ? "Content-Range " + *header_value : "no Content-Range";
  return detail::call_error(core, call, Kind::Unexpected, r.status,
                            "a partial answer with " + shown + " does not match the range asked for");
}

awaitable<std::string> do_read(CorePtr core, Limit limit, std::string key, ReadOptions opts) {
  auto call = new_call("read", "GET", detail::absolute_key(*core, key), key);
  if (opts.range) {
    const ByteRange asked = *opts.range;
    // Offset 100 with length 50 gives "bytes=100-149"; with no length, "bytes=100-", an open-ended
    // read to the object's end.
    std::string range = "bytes=" + std::to_string(asked.offset) + "-";
    if (asked.length) {
      // A zero-length range returns empty without a request, since offset+length-1 would fall
      // before the offset and no valid header expresses it.
      if (*asked.length == 0) co_return std::string();
      range += std::to_string(asked.offset + *asked.length - 1);
    }
    // The same range string is sent as a header and also recorded in the error context.
    call->headers.emplace_back("range", range);
    call->context.emplace_back("range", range);
    call->window = http::Request::Window{asked.offset, asked.length};
    // accept looks at the response head before its body is read, while check inspects the complete
    // response; both compare against the same captured range.
    call->accept = [asked](const http::Response& r) { return partial_head_fits(r, asked); };
    call->check = [asked](const StorageClient::Core& c, const Call& k, const http::Response& r) {
      return partial_answer_check(c, k, r, asked);
    };
  }
  // A whole object, as its reader asked: nothing bounds it but the object.
  if (!opts.range) call->body_limit = std::nullopt;
  // The etag is sent verbatim as the If-Match value.
  if (opts.if_match) call->headers.emplace_back("if-match", *opts.if_match);
  http::Response r = co_await detail::execute(core, limit, call);
  co_return std::move(r.body);
}

// op names the operation in errors, so a directory marker written through create_dir reports as
// "create_dir" rather than "write".
awaitable<ObjectMetadata> do_write(CorePtr core, Limit limit, std::string key, std::string body,
                                   WriteOptions opts, const char* op) {
  auto call = new_call(op, "PUT", detail::absolute_key(*core, key), key);
  // A service without conditional writes cannot be asked for one.
  if ((opts.if_match && !core->capabilities.write_with_if_match) ||
      (opts.if_none_match && !core->capabilities.write_with_if_none_match)) {
    // The refusal is thrown before any request is built further or sent, so it surfaces when the
    // coroutine is awaited.
    throw Error::of(detail::call_error(*core, *call, Kind::Unsupported, std::nullopt,
                                       "this service has no conditional writes of this kind"));
  }
  // The size is captured here because set_body moves the body out.
  std::uint64_t size = body.size();
  set_body(*call, std::move(body));
  if (opts.if_match) call->headers.emplace_back("if-match", *opts.if_match);
  // Only the presence of if_none_match matters; the header always asks that no object exist at the
  // key.
  if (opts.if_none_match) call->headers.emplace_back("if-none-match", "*");
  // An empty type is no type: a header without a value is never sent.
  if (opts.content_type && !detail::blank_value(*opts.content_type)) {
    call->headers.emplace_back("content-type", *opts.content_type);
  }
  // The returned metadata is built from the request: content_length is the number of bytes sent
  // and is_dir comes from the key. Only the etag is read from the response.
  http::Response r = co_await detail::execute(core, limit, call);
  ObjectMetadata m;
  m.is_dir = !key.empty() && key.back() == '/';
  m.content_length = size;
  if (const std::string* v = header(r, "etag")) m.etag = *v;
  co_return m;
}

awaitable<void> do_create_dir(CorePtr core, Limit limit, std::string key) {
  // Directory markers always end in "/"; an empty key becomes "/".
  if (key.empty() || key.back() != '/') key.push_back('/');
  // A directory is a zero-byte PUT with no conditions.
  ObjectMetadata m = co_await do_write(core, limit, key, std::string(), WriteOptions{}, "create_dir");
  (void)m;
}

// A failure of any kind other than NotFound propagates to the caller.
awaitable<void> do_remove(CorePtr core, Limit limit, std::string key) {
  auto call = new_call("delete", "DELETE", detail::absolute_key(*core, key), key);
  try {
    http::Response r = co_await detail::execute(core, limit, call);
    (void)r;
  } catch (const Error& e) {
    // Deleting what is not there has done its job (S3 itself answers 204).
    if (!has_kind(e, Kind::NotFound)) throw;
  }
}

// Per-key <Error> entries of a DeleteObjects answer fail the whole call.
std::optional<StorageError> delete_result_check(const StorageClient::Core& core, const Call& call,
                                                const http::Response& r, std::size_t keys) {
  // A service error document in the body is reported first, before it is read as a delete result.
  if (std::optional<StorageError> e = detail::error_document_check(core, call, r)) return e;
  pugi::xml_document doc;
  // A body that does not parse as XML fails the call rather than being taken for success.
  if (!doc.load_buffer(r.body.data(), r.body.size())) {
    return detail::call_error(core, call, Kind::Unexpected, r.status, "unreadable DeleteObjects answer");
  }
  // Every Error element is counted, but only the first is kept for the report.
  std::size_t failed = 0;
  pugi::xml_node first;
  for (pugi::xml_node e = doc.document_element().child("Error"); e; e = e.next_sibling("Error")) {
    if (!first) first = e;
    ++failed;
  }
  if (!failed) return std::nullopt;
  // With 3 failures in a batch of 1000 the message reads "3 of 1000 keys were not deleted; first:
  // " followed by the code, plus ": " and the service message when one is present.
  std::string code = first.child_value("Code");
  std::string message = std::to_string(failed) + " of " + std::to_string(keys) +
                        " keys were not deleted; first: " + code;
  if (*first.child_value("Message")) message += std::string(": ") + first.child_value("Message");
  // The first failed key is the one reported.
  Call shown = call;
  // The error's context is replaced by the first failed key, turned back into the caller's
  // relative form.
  shown.context = {{"path", detail::relative_key(core, first.child_value("Key"))}};
  return detail::code_error(core, shown, r.status, code, std::move(message));
}

awaitable<void> do_remove_batch(CorePtr core, Limit limit, std::vector<std::string> keys) {
  // As many keys a request as the service declares it takes (S3: 1000).
  const std::size_t per_request =
      std::clamp<std::size_t>(core->capabilities.delete_max_size.value_or(1), 1, 1000);
  // per_request is clamped between 1 and 1000, so an undeclared limit sends one key per request
  // and a declared 5000 sends 1000. For 2500 keys at 1000 per request, the batches are [0,1000),
  // [1000,2000) and [2000,2500).
  for (std::size_t start = 0; start < keys.size(); start += per_request) {
    std::size_t end = std::min(keys.size(), start + per_request);
    pugi::xml_document doc;
    pugi::xml_node del = doc.append_child("Delete");
    del.append_attribute("xmlns") = "http://s3.amazonaws.com/doc/2006-03-01/";
    // Quiet mode has the service list only failed keys, which is all that delete_result_check
    // counts.
    del.append_child("Quiet").text() = "true";
    auto call = std::make_shared<Call>();
    call->operation = "delete_batch";
    call->method = "POST";
    // DeleteObjects is a POST to the bucket with the "delete" subresource, so the call addresses
    // the bucket rather than a key.
    call->bucket_level = true;
    call->query.emplace_back("delete", "");
    for (std::size_t i = start; i < end; ++i) {
      std::string abs = detail::absolute_key(*core, keys[i]);
      del.append_child("Object").append_child("Key").text() = abs.c_str();
    }
    // The batch's context names its first key until the check replaces it with a failed one.
    call->context.emplace_back("path", keys[start]);
    std::ostringstream out;
    // The exact bytes saved here are the ones hashed for Content-MD5 and for the signature, so the
    // body must not be reformatted afterwards.
    doc.save(out, "", pugi::format_raw | pugi::format_no_declaration);
    std::string body = out.str();
    call->headers.emplace_back("content-md5", base64_md5(body));
    call->headers.emplace_back("content-type", "application/xml");
    set_body(*call, std::move(body));
    // n is captured per batch, so the failure message counts only this batch's keys.
    call->check = [n = end - start](const StorageClient::Core& c, const Call& k, const http::Response& r) {
      return delete_result_check(c, k, r, n);
    };
    // Batches run one after another; a failure stops the remaining batches, while earlier batches
    // stay deleted.
    http::Response r = co_await detail::execute(core, limit, call);
    (void)r;
  }
}

// The parse result is not checked: an unreadable or empty answer yields an empty id, which is
// refused below.
awaitable<std::string> do_initiate(CorePtr core, Limit limit, std::string key) {
  auto call = new_call("write", "POST", detail::absolute_key(*core, key), key);
  call->query.emplace_back("uploads", "");
  http::Response r = co_await detail::execute(core, limit, call);
  pugi::xml_document doc;
  doc.load_buffer(r.body.data(), r.body.size());
  std::string id = doc.document_element().child_value("UploadId");
  if (id.empty()) {
    throw Error::of(detail::call_error(*core, *call, Kind::Unexpected, r.status,
                                       "the answer names no upload id"));
  }
  co_return id;
}

// Each part carries its own payload hash. The etag header of the answer is what complete_multipart
// later needs, so an answer without one fails.
awaitable<std::string> do_upload_part(CorePtr core, Limit limit, std::string key, std::string upload_id,
                                      int number, std::string body) {
  auto call = new_call("upload_part", "PUT", detail::absolute_key(*core, key), key);
  call->query = {{"partNumber", std::to_string(number)}, {"uploadId", std::move(upload_id)}};
  set_body(*call, std::move(body));
  http::Response r = co_await detail::execute(core, limit, call);
  const std::string* etag = header(r, "etag");
  if (!etag) {
    throw Error::of(detail::call_error(*core, *call, Kind::Unexpected, r.status,
                                       "the answer carries no etag"));
  }
  co_return *etag;
}

// Parts are written in the order given; the service expects ascending part numbers, and
// do_copy_in_parts collects them in that order.
awaitable<ObjectMetadata> do_complete(CorePtr core, Limit limit, std::string key, std::string upload_id,
                                      std::vector<CompletedPart> parts) {
  pugi::xml_document doc;
  pugi::xml_node root = doc.append_child("CompleteMultipartUpload");
  root.append_attribute("xmlns") = "http://s3.amazonaws.com/doc/2006-03-01/";
  for (const CompletedPart& p : parts) {
    pugi::xml_node part = root.append_child("Part");
    part.append_child("PartNumber").text() = p.number;
    part.append_child("ETag").text() = p.etag.c_str();
  }
  std::ostringstream out;
  doc.save(out, "", pugi::format_raw | pugi::format_no_declaration);
  auto call = new_call("complete_upload", "POST", detail::absolute_key(*core, key), key);
  call->query.emplace_back("uploadId", std::move(upload_id));
  call->headers.emplace_back("content-type", "application/xml");
  set_body(*call, out.str());
  // CompleteMultipartUpload can report a failure inside a success status, so the body is checked
  // as an error document as well.
  call->check = detail::error_document_check;
  http::Response r = co_await detail::execute(core, limit, call);
  pugi::xml_document answer;
  answer.load_buffer(r.body.data(), r.body.size());
  ObjectMetadata m;
  // The root is CompleteMultipartUploadResult on S3; some servers name it otherwise.
  std::string etag = answer.document_element().child_value("ETag");
  // The etag is set only when present; the content length and other fields are left at their
  // defaults.
  if (!etag.empty()) m.etag = etag;
  co_return m;
}

awaitable<void> do_abort(CorePtr core, Limit limit, std::string key, std::string upload_id) {
  auto call = new_call("abort_upload", "DELETE", detail::absolute_key(*core, key), key);
  call->query.emplace_back("uploadId", std::move(upload_id));
  http::Response r = co_await detail::execute(core, limit, call);
  (void)r;
}

// A PUT onto `to` that copies from `from`; refused without the copy capability.
std::shared_ptr<Call> copy_call(const StorageClient::Core& core, const std::string& from, const std::string& to) {
  // The context holds both paths, so errors name source and destination alike, including the
  // capability refusal below.
  auto call = std::make_shared<Call>();
  call->operation = "copy";
  call->method = "PUT";
  call->key = detail::absolute_key(core, to);
  call->context = {{"from", from}, {"to", to}};
  if (!core.capabilities.copy) {
    throw Error::of(detail::call_error(core, *call, Kind::Unsupported, std::nullopt,
                                       "this service cannot copy on the server"));
  }
  // The copy source is the bucket name followed by the URI-encoded absolute source key.
  call->headers.emplace_back("x-amz-copy-source",
                             core.bucket + "/" + uri_encode(detail::absolute_key(core, from), true));
  // A copy can fail inside a success status, so the body is checked as an error document.
  call->check = detail::error_document_check;
  return call;
}

// A single CopyObject request, with no size check of its own.
awaitable<void> do_copy_object(CorePtr core, Limit limit, std::string from, std::string to) {
  std::shared_ptr<Call> call = copy_call(*core, from, to);
  http::Response r = co_await detail::execute(core, limit, call);
  (void)r;
}

// S3's answer to a CopyObject of a source over its copy limit.
bool refused_for_size(const Error& e) {
  // Only a 400 whose detail begins with "InvalidRequest" and mentions an oversized copy source
  // counts; any other failure is left to the caller.
  const StorageError* s = storage_error(e);
  if (!s || s->http_status() != 400) return false;
  const std::string& text = s->detail();
  return text.starts_with("InvalidRequest") && text.find("copy source is larger") != std::string::npos;
}

// The largest number of parts one multipart upload may hold, which bounds how small a part can be.
constexpr std::uint64_t MAX_PARTS = 10000;

// One UploadPartCopy of the bytes [first, last] of `from`, or of all of it
// without a range; returns the part's etag.
awaitable<std::string> do_upload_part_copy(CorePtr core, Limit limit, std::string from, std::string to,
                                           std::string upload_id, int number,
                                           std::optional<std::pair<std::uint64_t, std::uint64_t>> range,
                                           std::string source_etag) {
  // The same PUT as a whole copy, turned into an UploadPartCopy by the part number and upload id
  // in the query.
  std::shared_ptr<Call> call = copy_call(*core, from, to);
  call->query = {{"partNumber", std::to_string(number)}, {"uploadId", std::move(upload_id)}};
  // The range is inclusive. No range is sent when the source is empty, and the single part then
  // copies the whole object.
  if (range) {
    call->headers.emplace_back("x-amz-copy-source-range", "bytes=" + std::to_string(range->first) + "-" +
                                                              std::to_string(range->second));
  }
  // Every part from the same version of the source, or the copy fails.
  call->headers.emplace_back("x-amz-copy-source-if-match", std::move(source_etag));
  // The part etag comes from the XML body of the answer, not from a header.
  http::Response r = co_await detail::execute(core, limit, call);
  pugi::xml_document doc;
  doc.load_buffer(r.body.data(), r.body.size());
  std::string etag = doc.document_element().child_value("ETag");
  if (etag.empty()) {
    throw Error::of(detail::call_error(*core, *call, Kind::Unexpected, r.status,
                                       "the answer carries no part etag"));
  }
  co_return etag;
}

awaitable<void> do_copy_in_parts(CorePtr core, Limit limit, std::string from, std::string to) {
  // The call is built only for error context and for the capability check, which refuses before
  // any request is sent.
  std::shared_ptr<Call> shown = copy_call(*core, from, to);  // refused here without the capability
  // The source is stat'ed for its size and its etag, the etag pinning every part to one version of
  // the object.
  ObjectMetadata source = co_await do_stat(core, limit, from);
  if (!source.etag) {
    throw Error::of(detail::call_error(*core, *shown, Kind::Unexpected, std::nullopt,
                                       "the source has no etag to pin the copy to"));
  }
  const std::uint64_t size = source.content_length;
  // Each part holds at least copy_part_size bytes, and more when that would need over MAX_PARTS
  // parts. With copy_part_size 100 and size 2,000,000, ceil(2,000,000/10000)=200, so part_size 200
  // and count 10000.
  const std::uint64_t part_size =
      std::max({core->copy_part_size, (size + MAX_PARTS - 1) / MAX_PARTS, std::uint64_t{1}});
  // An empty source still needs one part, since an upload cannot be completed with none.
  const std::uint64_t count = size == 0 ? 1 : (size + part_size - 1) / part_size;
  std::string upload_id = co_await do_initiate(core, limit, to);

  // Started parts are queued oldest first, and no more than DEFAULT_CONCURRENCY run at once.
  std::deque<std::pair<int, runtime::JoinHandle<std::string>>> in_flight;
  std::vector<CompletedPart> parts;
  std::optional<Error> failure;
  std::uint64_t next = 0;
  // After a failure no new part starts, but the loop keeps running until every part in flight has
  // been joined.
  while ((next < count && !failure) || !in_flight.empty()) {
    if (next < count && !failure && in_flight.size() < StorageClient::DEFAULT_CONCURRENCY) {
      std::optional<std::pair<std::uint64_t, std::uint64_t>> range;
      // With part_size 200 and size 450: part 0 covers [0,199], part 1 [200,399] and part 2
      // [400,449], the last one cut off at the object's end.
      if (size > 0) range.emplace(next * part_size, std::min(size, (next + 1) * part_size) - 1);
      // Part numbers start at 1.
      int number = static_cast<int>(next + 1);
      in_flight.emplace_back(number, runtime::spawn(do_upload_part_copy(core, limit, from, to, upload_id,
                                                                        number, range, *source.etag)));
      ++next;
      continue;
    }
    // Parts are joined in start order, so parts ends up in ascending number order, as completion
    // needs.
    int number = in_flight.front().first;
    runtime::JoinHandle<std::string> handle = std::move(in_flight.front().second);
    in_flight.pop_front();
    try {
      std::string etag = co_await handle.join();
      parts.push_back(CompletedPart{number, std::move(etag)});
    } catch (const Error& e) {
      // The first failure is reported; the parts in flight still finish.
      if (!failure) failure = e;
    }
  }
  // Completion is attempted only when every part succeeded; a failure of completion itself falls
  // through to the abort.
  if (!failure) {
    try {
      ObjectMetadata done = co_await do_complete(core, limit, to, upload_id, std::move(parts));
      (void)done;
      co_return;
    } catch (const Error& e) {
      failure = e;
    }
  }
  // Any failure aborts the upload. An error from the abort is dropped so that the first failure is
  // the one rethrown.
  try {
    co_await do_abort(core, limit, to, upload_id);
  } catch (const Error&) {
    // The service drops unfinished uploads by its own rules.
  }
  throw std::move(*failure);
}

// A known size over copy_limit goes straight to a multipart copy. Otherwise a single copy is
// tried, and when the size is unknown and the service refuses the source as too large, the copy is
// retried in parts.
awaitable<void> do_copy(CorePtr core, Limit limit, std::string from, std::string to,
                        std::optional<std::uint64_t> size) {
  if (size && *size > core->copy_limit) {
    co_await do_copy_in_parts(core, limit, std::move(from), std::move(to));
    co_return;
  }
  // A known size that is not over the limit rethrows every error, including a size refusal; only
  // an unknown size falls back to parts.
  try {
    co_await do_copy_object(core, limit, from, to);
    co_return;
  } catch (const Error& e) {
    // A known size below the limit makes the refusal someone else's matter.
    if (size || !refused_for_size(e)) throw;
  }
  // Reached only when the size was unknown and the single copy was refused for size.
  co_await do_copy_in_parts(core, limit, std::move(from), std::move(to));
}

}  // namespace

// ---------------------------------------------------------------------------
// Building

StorageClient StorageClient::build(ClientConfig cfg) {
  // Region, bucket and endpoint are trimmed before use, so surrounding whitespace in the
  // configuration is ignored.
  std::string region = trim(cfg.region);
  if (region.empty()) region = "us-east-1";
  std::string bucket = trim(cfg.bucket);
  std::string endpoint = trim(cfg.endpoint);
  if (endpoint.empty()) endpoint = "https://s3." + region + ".amazonaws.com";
  // A bare host such as "minio.local:9000" is taken as https.
  if (endpoint.find("://") == std::string::npos) endpoint = "https://" + endpoint;

  CURLU* u = curl_url();
  CURLUcode rc = curl_url_set(u, CURLUPART_URL, endpoint.c_str(), 0);
  char* scheme = nullptr;
  char* host = nullptr;
  char* port = nullptr;
  char* path = nullptr;
  // The parts are read only from a URL that parsed; on failure they stay null and become empty
  // strings below.
  if (rc == CURLUE_OK) {
    curl_url_get(u, CURLUPART_SCHEME, &scheme, 0);
    curl_url_get(u, CURLUPART_HOST, &host, 0);
    curl_url_get(u, CURLUPART_PORT, &port, 0);
    curl_url_get(u, CURLUPART_PATH, &path, 0);
  }
  std::string s = scheme ? scheme : "", h = host ? host : "", p = port ? port : "",
              base = path ? path : "";
  curl_free(scheme);
  curl_free(host);
  curl_free(port);
  curl_free(path);
  // Everything curl allocated is freed before the checks, because config_error throws.
  curl_url_cleanup(u);
  // The URL is checked first, then its scheme, then the bucket; the first failing check is the one
  // reported.
  if (rc != CURLUE_OK || h.empty()) config_error(endpoint, "the endpoint is not a valid URL");
  if (s != "http" && s != "https") config_error(endpoint, "the endpoint must use http or https");
  if (bucket.empty()) config_error(endpoint, "the bucket is empty");

  auto core = std::make_shared<Core>(region, std::move(cfg.clock));
  core->capabilities = cfg.capabilities;
  core->layers = cfg.layers;
  core->copy_limit = cfg.copy_limit;
  core->copy_part_size = cfg.copy_part_size;
  core->scheme = s;
  core->host = h;
  // Curl leaves a default port out of the Host header, and so must the signature.
  if (!p.empty() && !((s == "http" && p == "80") || (s == "https" && p == "443"))) core->host += ":" + p;
  while (!base.empty() && base.back() == '/') base.pop_back();
  core->base_path = base;
  core->endpoint = s + "://" + core->host + base;
  core->bucket = bucket;
  // The root is trimmed and then normalized, so " /data/ " becomes "data/".
  core->root = normalize_root(trim(cfg.root));
  core->virtual_host = cfg.virtual_host_style;
  std::string key_id = trim(cfg.access_key_id);
  // An explicit key id takes precedence, with its secret trimmed as well. Only without one are the
  // default credentials loaded.
  if (!key_id.empty()) {
    core->credentials = Credentials{key_id, trim(cfg.secret_access_key), {}};
  } else {
    core->credentials = load_default_credentials();
  }
  return StorageClient(std::move(core), std::move(cfg.http_limit));
}

// The new client shares the same core and differs only in its HTTP limit.
StorageClient StorageClient::with_http_limit(Semaphore limit) const { return StorageClient(core_, limit); }

// Accessors read the shared core, so every client derived through with_http_limit reports the same
// values.
const Capabilities& StorageClient::capabilities() const { return core_->capabilities; }
const std::string& StorageClient::endpoint() const { return core_->endpoint; }
const std::string& StorageClient::region() const { return core_->region; }
const std::string& StorageClient::bucket() const { return core_->bucket; }
const std::string& StorageClient::root() const { return core_->root; }
bool StorageClient::virtual_host_style() const { return core_->virtual_host; }

// ---------------------------------------------------------------------------
// Forwarders

awaitable<ObjectMetadata> StorageClient::stat(std::string key) const {
  // Each forwarder returns the coroutine unstarted; nothing is sent until the result is awaited.
  return do_stat(core_, limit_, std::move(key));
}
awaitable<std::string> StorageClient::read(std::string key, ReadOptions options) const {
  return do_read(core_, limit_, std::move(key), std::move(options));
}
awaitable<ObjectMetadata> StorageClient::write(std::string key, std::string body, WriteOptions options) const {
  return do_write(core_, limit_, std::move(key), std::move(body), std::move(options), "write");
}
awaitable<void> StorageClient::create_dir(std::string key) const {
  return do_create_dir(core_, limit_, std::move(key));
}
awaitable<void> StorageClient::copy(std::string from, std::string to, std::optional<std::uint64_t> size) const {
  return do_copy(core_, limit_, std::move(from), std::move(to), size);
}
awaitable<void> StorageClient::copy_in_parts(std::string from, std::string to) const {
  return do_copy_in_parts(core_, limit_, std::move(from), std::move(to));
}
awaitable<void> StorageClient::remove(std::string key) const { return do_remove(core_, limit_, std::move(key)); }
awaitable<void> StorageClient::remove_batch(std::vector<std::string> keys) const {
  return do_remove_batch(core_, limit_, std::move(keys));
}
awaitable<std::string> StorageClient::initiate_multipart(std::string key) const {
  return do_initiate(core_, limit_, std::move(key));
}
awaitable<std::string> StorageClient::upload_part(std::string key, std::string upload_id, int part_number,
                                                  std::string body) const {
  return do_upload_part(core_, limit_, std::move(key), std::move(upload_id), part_number, std::move(body));
}
awaitable<ObjectMetadata> StorageClient::complete_multipart(std::string key, std::string upload_id,
                                                            std::vector<CompletedPart> parts) const {
  return do_complete(core_, limit_, std::move(key), std::move(upload_id), std::move(parts));
}
awaitable<void> StorageClient::abort_multipart(std::string key, std::string upload_id) const {
  return do_abort(core_, limit_, std::move(key), std::move(upload_id));
}

// ---------------------------------------------------------------------------
// Presigning

std::string StorageClient::presign_read(const std::string& key, std::chrono::seconds expires) const {
  const Core& core = *core_;
  // Presigning needs credentials; without them the error is thrown at once, with no coroutine
  // involved.
  if (!core.credentials) {
    Call call;
    call.operation = "presign";
    call.context.emplace_back("path", key);
    throw Error::of(detail::call_error(core, call, Kind::ConfigInvalid, std::nullopt,
                                       "no valid credential found"));
  }
  detail::Target t = detail::target(core, detail::absolute_key(core, key), false);
  // A bare GET with no extra query or headers is signed, so the link reads the whole object.
  SignableRequest sr{"GET", t.host, t.path, {}, {}, {}};
  Presigned p = core.signer.presign(sr, *core.credentials, expires);
  // The link is assembled from the client's scheme, the target's host and path, and the signed
  // query string.
  return core.scheme + "://" + t.host + t.path + "?" + p.query;
}

PreparedRequest StorageClient::prepare(std::string method, const std::string& key, Pairs query,
                                       Pairs headers, std::string payload_hash, bool bucket_level) const {
  Call call;
  call.operation = "prepare";
  call.method = std::move(method);
  // A bucket-level request addresses no key, so the key argument is ignored.
  call.key = bucket_level ? std::string() : detail::absolute_key(*core_, key);
  call.bucket_level = bucket_level;
  call.query = std::move(query);
  call.headers = std::move(headers);
  call.payload_hash = std::move(payload_hash);
  // The call is filled in before the credential check so that the error carries its method, key
  // and query.
  if (!core_->credentials) {
    throw Error::of(detail::call_error(*core_, call, Kind::ConfigInvalid, std::nullopt,
                                       "no valid credential found"));
  }
  return detail::prepare(*core_, call);
}

// ---------------------------------------------------------------------------
// Listing

struct Lister::State {
  // A shared copy of the client's core, so the lister keeps working after the client that made it
  // is gone.
  CorePtr core;
  Limit limit;
  std::string key;     // as given, for errors
  std::string prefix;  // absolute
  ListOptions options;
  // The continuation token from the last page; empty before the first request and after the final
  // page.
  std::optional<std::string> token;
  // Limits start-after to the first request; later pages continue by token instead.
  bool first = true;
  // Set once a page arrives without a continuation token; every later call to next() then returns
  // none.
  bool done = false;
};

Lister StorageClient::list(std::string key, ListOptions options) const {
  // No request is made here; listing starts on the first call to next().
  auto st = std::make_shared<Lister::State>();
  st->core = core_;
  st->limit = limit_;
  st->prefix = detail::absolute_key(*core_, key);
  st->key = std::move(key);
  st->options = std::move(options);
  return Lister(std::move(st));
}

namespace {

struct Page {
  std::vector<storage::BackendEntry> entries;
  // Present only when the page was truncated and more pages follow.
  std::optional<std::string> token;
};

Page parse_page(const StorageClient::Core& core, const Call& call, const http::Response& r) {
  pugi::xml_document doc;
  if (!doc.load_buffer(r.body.data(), r.body.size())) {
    throw Error::of(detail::call_error(core, call, Kind::Unexpected, r.status, "unreadable listing"));
  }
  // A missing ListBucketResult gives an empty node, whose lookups return empty strings: the page
  // then has no entries and is not truncated.
  pugi::xml_node res = doc.child("ListBucketResult");
  // Keys come URL-encoded only when the service says so.
  bool encoded = std::string_view(res.child_value("EncodingType")) == "url";
  // Decoding is applied only when the answer says its keys are URL-encoded.
  auto key_of = [&](const char* raw) { return encoded ? uri_decode(raw, true) : std::string(raw); };

  std::vector<std::pair<std::string, storage::BackendEntry>> files, dirs;
  for (pugi::xml_node c = res.child("Contents"); c; c = c.next_sibling("Contents")) {
    std::string abs = key_of(c.child_value("Key"));
    storage::BackendEntry e;
    e.path = detail::relative_key(core, abs);
    // A key ending in "/" is a directory marker and is listed as a directory.
    e.is_dir = !abs.empty() && abs.back() == '/';
    // Size, time and etag are set only when their elements are present.
    if (c.child("Size")) e.size = parse_u64(c.child_value("Size"));
    if (c.child("LastModified")) e.last_modified = iso_date(c.child_value("LastModified"));
    if (c.child("ETag")) e.etag = c.child_value("ETag");
    files.emplace_back(std::move(abs), std::move(e));
  }
  for (pugi::xml_node c = res.child("CommonPrefixes"); c; c = c.next_sibling("CommonPrefixes")) {
    std::string abs = key_of(c.child_value("Prefix"));
    storage::BackendEntry e;
    e.path = detail::relative_key(core, abs);
    e.is_dir = true;
    dirs.emplace_back(std::move(abs), std::move(e));
  }
  Page page;
  page.entries.reserve(files.size() + dirs.size());
  // Both lists come sorted by key; merge them by absolute key.
  std::size_t i = 0, j = 0;
  // On equal keys the file entry comes first. Files "a" and "c/" with prefix "b/" merge as a, b/,
  // c/.
  while (i < files.size() || j < dirs.size()) {
    if (j == dirs.size() || (i < files.size() && files[i].first <= dirs[j].first)) {
      page.entries.push_back(std::move(files[i++].second));
    } else {
      page.entries.push_back(std::move(dirs[j++].second));
    }
  }
  // Only the exact text "true" counts as truncated.
  bool truncated = std::string_view(res.child_value("IsTruncated")) == "true";
  std::string next = res.child_value("NextContinuationToken");
  if (truncated && next.empty()) {
    // Taking this for the end would pass a partial listing off as whole.
    throw Error::of(detail::call_error(core, call, Kind::Unexpected, r.status,
                                       "truncated listing without a continuation token"));
  }
  if (truncated) page.token = next;
  return page;
}

}  // namespace

awaitable<std::optional<std::vector<storage::BackendEntry>>> Lister::next() {
  // A local copy keeps the state alive across suspensions even if the Lister object is moved or
  // destroyed meanwhile.
  std::shared_ptr<State> st = st_;
  while (!st->done) {
    // Listing is a bucket-level GET; the caller's key is passed only for the error context.
    auto call = new_call("list", "GET", "", st->key);
    call->bucket_level = true;
    // The capability is checked on every pass, before any request is sent.
    if (st->options.start_after && !st->core->capabilities.list_start_after) {
      throw Error::of(detail::call_error(*st->core, *call, Kind::Unsupported, std::nullopt,
                                         "this service cannot list after a key"));
    }
    // Keys are always requested URL-encoded, and parse_page decodes them.
    call->query = {{"list-type", "2"}, {"encoding-type", "url"}};
    if (!st->prefix.empty()) call->query.emplace_back("prefix", st->prefix);
    // Without a delimiter the listing descends into every level under the prefix.
    if (!st->options.recursive) call->query.emplace_back("delimiter", "/");
    // max-keys caps each page, not the listing as a whole.
    if (st->options.limit) call->query.emplace_back("max-keys", std::to_string(*st->options.limit));
    // The token takes precedence; start-after is sent only on the first request, when there is no
    // token yet.
    if (st->token) {
      call->query.emplace_back("continuation-token", *st->token);
    } else if (st->first && st->options.start_after) {
      // Not absolute_key: at the bucket root a key may itself begin with "/",
      // and stripping it would start after some other key.
      call->query.emplace_back("start-after", st->core->root + *st->options.start_after);
    }
    // first is cleared before the request is sent.
    st->first = false;
    http::Response r = co_await detail::execute(st->core, st->limit, call);
    Page page = parse_page(*st->core, *call, r);
    st->token = std::move(page.token);
    // A page without a token ends the listing after its entries are returned.
    if (!st->token) st->done = true;
    // Empty pages are skipped and the next page is fetched, so callers never see an empty batch.
    if (!page.entries.empty()) co_return std::move(page.entries);
  }
  // None marks the end; it is also returned on every call after the last page.
  co_return std::nullopt;
}

}  // namespace wexa::s3
