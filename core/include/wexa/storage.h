// Live access to storage beyond the S3 client's single operations: what
// exists at a key.
//
// All keys are backend keys relative to the client's root (a mount's prefix
// is part of them). Every function throws wexa::Error; a StorageError in it
// gives the kind.
#pragma once

#include <string>

#include "wexa/async.h"
#include "wexa/s3/client.h"

namespace wexa::storage {

// Whether something exists at `key`.
// For a folder (`is_dir`, `key` ending in "/"): whether a one-key listing of
// that level yields anything; the folder's own marker counts, so a folder
// that exists only as its marker is occupied. For a file: whether a stat
// succeeds. Only the file's NotFound is an answer (false); every other
// failure, a listing's included, is thrown.
awaitable<bool> occupied(s3::StorageClient client, std::string key, bool is_dir);

}  // namespace wexa::storage
