// Live access to storage beyond the S3 client's single operations: listings
// of a folder or a whole subtree as streams of batches, and what exists at a
// key.
//
// All keys are backend keys relative to the client's root (a mount's prefix
// is part of them). Every function throws wexa::Error; a StorageError in it
// gives the kind.
//
// Listings hide three things: the listed key itself, the root entry "/" and
// everything under the storage-root folder ".jorvo-cache/" (a deeper
// "x/.jorvo-cache/" is listed like any other key). They arrive as a
// BatchStream: batches of entries in the order the service gave them, then
// the end, or an error as the last item (batches before it stay valid). An
// empty listing sends no batch. The stream buffers BATCH_BUFFER batches; a
// listing task that runs ahead waits for its consumer, and one whose consumer
// has dropped the stream ends at its next send. Nothing waits for listing
// tasks.
#pragma once

#include <chrono>

#include <cstddef>
#include <string>
#include <string_view>

#include "wexa/async.h"
#include "wexa/entry.h"
#include "wexa/s3/client.h"

namespace wexa::storage {

// Batches waiting unread in a listing stream, at most (the listing task holds
// one more while it waits).
inline constexpr std::size_t BATCH_BUFFER = 2;
// Entries per batch of a serial listing; its last batch may be shorter.
inline constexpr std::size_t SERIAL_BATCH = 1000;
// The storage-root folder that listings never show.
inline constexpr std::string_view CACHE_FOLDER = ".jorvo-cache/";

// One level of the folder `key` (a folder key ending in "/", or "/" for the
// client's root), listed by a task of its own on the runtime: sharded
// (listing::sharded_batches) when the client can list after a key, serial
// otherwise. Returns at once.
BatchStream list_dir(s3::StorageClient client, std::string key);

// Every key below `prefix`, folder markers included, listed by a task of its
// own on the runtime, sharded or serial as list_dir chooses. Returns at once.
BatchStream list_tree(s3::StorageClient client, std::string prefix);

// The serial listing behind both: one request chain, batches of exactly
// SERIAL_BATCH entries and a shorter last one, then the end or the error.
// Entries gathered for a batch that a failure interrupts are not sent. Ends
// at once when the consumer has gone. Reports only through `tx`, which it
// owns and finishes on return.
awaitable<void> list_serial(s3::StorageClient client, std::string key, bool recursive,
                            BatchSender tx);

// The listing factory of `key` for the sharded engine: each call opens a
// listing of `key` (starting after the given key, when one is given) whose
// chunks skip everything under ".jorvo-cache/". The listed key itself and "/"
// are left to the engine. The factory owns a copy of the client.
ListerFactory open_lister(s3::StorageClient client, std::string key, bool recursive);

// Whether something exists at `key`.
// For a folder (`is_dir`, `key` ending in "/"): whether a one-key listing of
// that level yields anything; the folder's own marker counts, so a folder
// that exists only as its marker is occupied. For a file: whether a stat
// succeeds. Only the file's NotFound is an answer (false); every other
// failure, a listing's included, is thrown.
awaitable<bool> occupied(s3::StorageClient client, std::string key, bool is_dir);

// The longest lifetime a SigV4 presigned URL can have (seven days); services
// refuse a link signed for longer every time it is used.
inline constexpr std::chrono::seconds MAX_PRESIGN_TTL{604800};

// A presigned GET URL for `key` (relative to the client's root), valid for
// `ttl` from now, signed with the client's credentials and never sent. A
// `ttl` of zero or less, or over MAX_PRESIGN_TTL, fails with
// VfsError::InvalidArgument, since no such link could ever work; a client
// without credentials fails with its StorageError.
awaitable<std::string> presign_for(s3::StorageClient client, std::string key,
                                   std::chrono::seconds ttl);

}  // namespace wexa::storage
