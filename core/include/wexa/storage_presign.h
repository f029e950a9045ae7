// Presigned read links: the storage half of the share link.
#pragma once

#include <chrono>
#include <string>

#include "wexa/async.h"
#include "wexa/s3/client.h"

namespace wexa::storage {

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
