// The streamed copy of one object: ranged reads through one storage client
// into a streaming writer of another. The object transfer falls back to it
// when the server cannot copy (another namespace, or no copy capability).
//
// Memory: one read range plus what the writer holds (WRITER_CONCURRENCY
// chunks in flight), whatever the object's size.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "wexa/async.h"
#include "wexa/s3/client.h"

namespace wexa::pipe {

// The most one read asks of the source.
inline constexpr std::uint64_t READ_RANGE = 4 * 1024 * 1024;
// The target's streaming writer: chunk size and chunks in flight.
inline constexpr std::size_t WRITER_CHUNK = 8 * 1024 * 1024;
inline constexpr std::size_t WRITER_CONCURRENCY = 4;

// Copies the `size` bytes of `source_key` to `target_key`, replacing what is
// there: strictly sequential reads of READ_RANGE bytes, each handed to the
// writer before the next is asked for, then the writer is closed.
//
// `etag` is the source's etag as its stat reported it. Every read carries it
// as If-Match, so a source that changes during the copy fails it with
// ConditionNotMatch ("the source changed during the copy") rather than
// leaving a mix of two versions at the target. Without an etag the reads are
// unpinned, and only a change of length can be noticed.
// A read that returns more or fewer bytes than asked for fails with Unexpected.
//
// Errors: the StorageError of the failed step (kinds above added). On any
// failure the upload is aborted, and the abort awaited, before the error is
// thrown: nothing is left at the target, not even pending parts.
awaitable<void> stream_copy(s3::StorageClient source, std::string source_key, std::uint64_t size,
                            std::optional<std::string> etag, s3::StorageClient target,
                            std::string target_key);

}  // namespace wexa::pipe
