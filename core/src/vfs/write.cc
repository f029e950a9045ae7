// Writing one file: the etag precondition, tested against a stat and, where
// the service can, by the service itself; the trash copy of the replaced
// object; the catalogue hook; and what a failed write leaves behind.
#include <openssl/evp.h>

#include <cctype>
#include <string_view>
#include <utility>

#include "wexa/vfs/vfs.h"
#include "wexa/write_hook.h"

namespace wexa::vfs {

namespace {

using Kind = s3::StorageError::Kind;

std::string_view unquoted(std::string_view etag) {
  while (!etag.empty() && etag.front() == '"') etag.remove_prefix(1);
  while (!etag.empty() && etag.back() == '"') etag.remove_suffix(1);
  return etag;
}

// The etag S3 gives a single-part upload of `data`.
std::string hex_md5(std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), md, &len, EVP_md5(), nullptr);
  static constexpr char HEX[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * len);
  for (unsigned int i = 0; i < len; ++i) {
    out += HEX[md[i] >> 4];
    out += HEX[md[i] & 0xF];
  }
  return out;
}

// The content type of a new object, from the extension of its name; none
// for names the table does not know, which the service then types itself.
std::optional<std::string> content_type_for(std::string_view key) {
  static constexpr std::pair<std::string_view, std::string_view> TYPES[] = {
      {"txt", "text/plain; charset=utf-8"},
      {"log", "text/plain; charset=utf-8"},
      {"md", "text/markdown; charset=utf-8"},
      {"markdown", "text/markdown; charset=utf-8"},
      {"html", "text/html; charset=utf-8"},
      {"htm", "text/html; charset=utf-8"},
      {"css", "text/css; charset=utf-8"},
      {"csv", "text/csv; charset=utf-8"},
      {"tsv", "text/tab-separated-values; charset=utf-8"},
      {"js", "text/javascript; charset=utf-8"},
      {"mjs", "text/javascript; charset=utf-8"},
      {"json", "application/json"},
      {"xml", "application/xml"},
      {"yaml", "application/yaml"},
      {"yml", "application/yaml"},
      {"svg", "image/svg+xml"},
      {"png", "image/png"},
      {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"},
      {"gif", "image/gif"},
      {"webp", "image/webp"},
      {"pdf", "application/pdf"},
      {"zip", "application/zip"},
      {"gz", "application/gzip"},
  };
  std::string_view name = key.substr(key.rfind('/') + 1);
  std::size_t dot = name.rfind('.');
  // A leading dot starts a hidden name, not an extension.
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  std::string ext(name.substr(dot + 1));
  for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (const auto& [known, type] : TYPES) {
    if (ext == known) return std::string(type);
  }
  return std::nullopt;
}

// The object at `key`, or none when the service says it is missing.
awaitable<std::optional<s3::ObjectMetadata>> stat_if_exists(StorageClient client, std::string key) {
  try {
    s3::ObjectMetadata meta = co_await client.stat(std::move(key));
    co_return meta;
  } catch (const Error& e) {
    if (!s3::has_kind(e, Kind::NotFound)) throw;
  }
  co_return std::nullopt;
}

// The object at `key` if a stat can tell; none on any failure.
awaitable<std::optional<s3::ObjectMetadata>> stat_quietly(StorageClient client, std::string key) {
  try {
    s3::ObjectMetadata meta = co_await client.stat(std::move(key));
    co_return meta;
  } catch (const Error&) {
    // Only read to report the current etag, which is then unknown.
  }
  co_return std::nullopt;
}

// How a failed write ended at the service.
enum class Refusal {
  Condition,  // the precondition failed at the service
  Other,      // the service answered a lasting 4xx: the write did not happen
  Open,       // a time-out, a transport failure, a 5xx or a 429: it may have happened
};

Refusal refusal_of(const Error& e, bool if_match_sent) {
  const s3::StorageError* s = s3::storage_error(e);
  if (!s) return Refusal::Open;
  if (s->kind() == Kind::ConditionNotMatch || s->kind() == Kind::AlreadyExists) return Refusal::Condition;
  // S3 answers an If-Match on a missing key with 404, not 412.
  if (if_match_sent && s->kind() == Kind::NotFound) return Refusal::Condition;
  // A temporary 4xx (429, or a retried 409) may answer a retry whose earlier
  // attempt landed, so it proves nothing about the write.
  std::optional<int> status = s->http_status();
  if (status && *status >= 400 && *status < 500 && !s->is_temporary()) return Refusal::Other;
  return Refusal::Open;
}

// What a failed write must clean up and whom it must tell.
struct Aftercare {
  std::optional<std::string> trash_key;  // the replaced object's copy, if one was made
  bool if_match_asked = false;           // the precondition was IfMatch, sent or not
  std::optional<Db> db;
  std::string ns_key;
};

// Settles a write that failed with `failure`: returns the object's etag when
// the write had landed after all (a refused condition after an earlier attempt
// of the client's retries landed), else removes the trash copy when the
// service refused the write's first attempt, marks the namespace and throws
// Conflict for a refused condition or else `failure`.
awaitable<std::optional<std::string>> settle(StorageClient client, std::string key, Error failure,
                                             std::string digest, bool if_match_sent,
                                             Aftercare aftercare) {
  Refusal refusal = refusal_of(failure, if_match_sent);
  std::optional<s3::ObjectMetadata> now;
  if (refusal == Refusal::Condition) {
    awaitable<std::optional<s3::ObjectMetadata>> looking = stat_quietly(client, key);
    now = co_await std::move(looking);
    if (now && now->etag && unquoted(*now->etag) == digest) co_return now->etag;
  }
  // A write refused at its first attempt left the old object in place, so
  // its trash copy is a duplicate. After an open outcome, or a refusal of a
  // retry whose earlier attempt may have landed (an etag that is no MD5, as
  // on encrypted buckets, cannot show it did), the copy may be all that is
  // left of the replaced object.
  const s3::StorageError* s = s3::storage_error(failure);
  const bool first_attempt = s && s->attempts() == 1;
  if (refusal != Refusal::Open && first_attempt && aftercare.trash_key) {
    try {
      awaitable<void> removal = client.remove(*aftercare.trash_key);
      co_await std::move(removal);
    } catch (const Error&) {
      // The copy then stays in the trash: harmless.
    }
  }
  awaitable<void> mark = write_hook::mark_stale(std::move(aftercare.db), std::move(aftercare.ns_key));
  co_await std::move(mark);
  if (refusal == Refusal::Condition) {
    fail_with(VfsError::conflict(now ? now->etag : std::nullopt, /*changed=*/aftercare.if_match_asked));
  }
  throw std::move(failure);
}

// Writes `content` to `key` and returns the new object's etag as the service
// reported it; a failure is settled above.
awaitable<std::optional<std::string>> put(StorageClient client, std::string key, std::string content,
                                          s3::WriteOptions options, Aftercare aftercare) {
  const bool if_match_sent = options.if_match.has_value();
  // Only a conditional write can be refused after an earlier attempt landed;
  // the digest tells whether it did.
  std::string digest = if_match_sent || options.if_none_match ? hex_md5(content) : std::string();
  std::optional<Error> failure;
  std::optional<s3::ObjectMetadata> written;
  try {
    awaitable<s3::ObjectMetadata> writing = client.write(key, std::move(content), std::move(options));
    written = co_await std::move(writing);
  } catch (const Error& e) {
    failure = e;
  }
  if (failure) {
    awaitable<std::optional<std::string>> settling =
        settle(client, key, std::move(*failure), std::move(digest), if_match_sent, std::move(aftercare));
    std::optional<std::string> landed = co_await std::move(settling);
    co_return landed;
  }
  if (written->etag) co_return written->etag;
  awaitable<s3::ObjectMetadata> stating = client.stat(key);
  s3::ObjectMetadata after = co_await std::move(stating);
  co_return after.etag;
}

awaitable<WriteOutcome> write_file(const Vfs* vfs, VPath path, std::string content,
                                   WritePrecondition precondition) {
  Resolved target = vfs->resolve(path, /*write=*/true, /*full=*/false);
  if (path.key().empty() || target.key.ends_with('/')) fail_with(VfsError::invalid_path());
  const Mount& mount = *target.mount;
  StorageClient client = target.client;
  const std::string key = target.key;

  const IfMatch* if_match = std::get_if<IfMatch>(&precondition);
  const bool create_only = std::holds_alternative<CreateOnly>(precondition);
  const s3::Capabilities& caps = client.capabilities();
  const bool strong = if_match ? caps.write_with_if_match
                               : create_only ? caps.write_with_if_none_match : true;

  awaitable<std::optional<s3::ObjectMetadata>> looking = stat_if_exists(client, key);
  std::optional<s3::ObjectMetadata> current = co_await std::move(looking);
  if (if_match) {
    bool same = current && current->etag && unquoted(*current->etag) == unquoted(if_match->etag);
    if (!same) fail_with(VfsError::conflict(current ? current->etag : std::nullopt, /*changed=*/true));
  }
  if (create_only && current) fail_with(VfsError::conflict(current->etag, /*changed=*/false));

  std::optional<std::string> trash_key;
  if (current && mount.mode == MountMode::Full) {
    awaitable<std::string> copying = vfs->trash(mount, client, key, current->content_length);
    trash_key = co_await std::move(copying);
  }

  s3::WriteOptions options;
  // A PUT replaces the metadata too: a replaced object keeps its type.
  options.content_type = current ? current->content_type : content_type_for(key);
  if (strong && if_match) options.if_match = if_match->etag;
  if (strong && create_only) options.if_none_match = true;
  const std::uint64_t size = content.size();
  Aftercare aftercare{trash_key, if_match != nullptr, vfs->db(), mount.namespace_key()};
  awaitable<std::optional<std::string>> writing =
      put(client, key, std::move(content), std::move(options), std::move(aftercare));
  std::optional<std::string> etag = co_await std::move(writing);

  awaitable<void> record = write_hook::record_object(vfs->db(), mount.namespace_key(), key, size);
  co_await std::move(record);
  WriteOutcome outcome;
  outcome.etag = std::move(etag);
  if (trash_key) outcome.trash = vfs->trash_path(mount, *trash_key);
  outcome.weak = !strong;
  co_return outcome;
}

}  // namespace

// Not a coroutine itself, only to keep g++ 12 from a false
// -Wmismatched-new-delete on the frame; write_file runs nothing before its
// first await.
awaitable<WriteOutcome> Vfs::write_detailed(VPath path, std::string content,
                                            WritePrecondition precondition) const {
  return write_file(this, std::move(path), std::move(content), std::move(precondition));
}

}  // namespace wexa::vfs
