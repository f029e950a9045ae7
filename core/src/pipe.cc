#include "wexa/pipe.h"

namespace wexa::pipe {

namespace {

using Kind = s3::StorageError::Kind;

std::string range_text(std::uint64_t offset, std::uint64_t end) {
  return "bytes=" + std::to_string(offset) + "-" + std::to_string(end - 1);
}

// A 412 on a pinned read means the source is no longer the object the copy
// started from. The service's own answer stays as the source of the error.
Error source_changed(const Error& e) {
  const s3::StorageError* original = s3::storage_error(e);
  s3::StorageError changed(Kind::ConditionNotMatch, original->operation(),
                           "the source changed during the copy");
  for (const auto& [name, value] : original->context()) changed.with_context(name, value);
  if (!original->detail().empty()) changed.with_source(original->detail());
  return Error::of(std::move(changed));
}

Error wrong_length(const s3::StorageClient& source, const std::string& key, std::uint64_t offset,
                   std::uint64_t end, std::size_t got) {
  s3::StorageError e(Kind::Unexpected, "read",
                     "the source sent " + std::to_string(got) + " bytes where " +
                         std::to_string(end - offset) + " were asked for");
  e.with_context("endpoint", source.endpoint());
  e.with_context("bucket", source.bucket());
  e.with_context("path", key);
  e.with_context("range", range_text(offset, end));
  return Error::of(std::move(e));
}

}  // namespace

awaitable<void> stream_copy(s3::StorageClient source, std::string source_key, std::uint64_t size,
                            std::optional<std::string> etag, s3::StorageClient target,
                            std::string target_key) {
  s3::Writer writer = target.writer(target_key, WRITER_CHUNK, WRITER_CONCURRENCY);
  std::optional<Error> failure;
  try {
    std::uint64_t offset = 0;
    while (offset < size) {
      std::uint64_t end = size;
      if (READ_RANGE < size - offset) end = offset + READ_RANGE;
      s3::ReadOptions options;
      options.range = s3::ByteRange{offset, end - offset};
      options.if_match = etag;
      std::string data;
      try {
        data = co_await source.read(source_key, std::move(options));
      } catch (const Error& e) {
        if (etag && s3::has_kind(e, Kind::ConditionNotMatch)) throw source_changed(e);
        throw;
      }
      // Advancing by the plan is only sound when the read delivered exactly it.
      if (data.size() != end - offset) throw wrong_length(source, source_key, offset, end, data.size());
      co_await writer.write(std::move(data));
      offset = end;
    }
    s3::ObjectMetadata done = co_await writer.close();
    (void)done;
  } catch (Error& e) {
    failure = std::move(e);
  }
  if (!failure) co_return;
  // The writer aborts by itself when its own step fails; a failed read leaves
  // that to us. Awaited, so the caller never sees pending parts of a failure.
  co_await writer.abort();
  throw std::move(*failure);
}

}  // namespace wexa::pipe
