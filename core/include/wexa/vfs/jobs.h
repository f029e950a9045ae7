// The workspace file system's multi-step work: the object transfer that
// trash copies and the copy and move job are made of.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "wexa/async.h"
#include "wexa/s3/client.h"

namespace wexa::vfs::jobs {

// Copies the object at `source_key` (through `source`) to `target_key`
// (through `target`), replacing whatever is there; neither key is a folder
// marker. When `same_namespace` (both keys in one storage namespace) and the
// source's service can copy on the server, that one request does it and
// `target` is not used; a source over the client's copy limit is then
// copied in parts (by `size` when the caller knows it, else after the
// service refused the one copy). Otherwise the source is stat'ed and streamed
// (pipe::stream_copy), pinned to the etag of that stat.
// Runs inside the caller's task; no retry of its own and no fallback from a
// failed server-side copy. Errors: the failed step's StorageError; a source
// gone before the call is NotFound and leaves the target untouched.
awaitable<void> transfer(s3::StorageClient source, std::string source_key, s3::StorageClient target,
                         std::string target_key, bool same_namespace,
                         std::optional<std::uint64_t> size = std::nullopt);

// Copies the folder marker `source_key` to the marker `target_key` as
// transfer copies an object: other tools may store bytes under a key ending
// in "/", and those must not be lost, while an empty marker arrives as an
// empty marker. A marker that is not there (an implicit folder) becomes an
// empty marker at `target_key`. Errors: transfer's, other than NotFound, and
// the marker creation's.
awaitable<void> copy_marker(s3::StorageClient source, std::string source_key, s3::StorageClient target,
                            std::string target_key, bool same_namespace);

}  // namespace wexa::vfs::jobs
