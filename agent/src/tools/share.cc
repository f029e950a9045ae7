/*
 * Creates a presigned URL for a workspace path under a backend permit. The lifetime is the
 * smallest of the requested ttl (3600 by default), the configured limit and the storage presign
 * cap. The result holds the path, the lifetime used and the URL.
 */
#include "wexa/agent/tools/share.h"

#include <algorithm>
#include <chrono>

#include "wexa/storage.h"
#include "wexa/vfs/vfs.h"

namespace wexa::agent::tools::share {
namespace {

awaitable<Output> run_inner(std::shared_ptr<State> state, Args args) {
  Semaphore::Permit permit = co_await state->backend_permits.acquire();
  vfs::VPath target = tools::path(args.path);
  // max_share_ttl has no upper bound of its own, but no presigned URL can
  // live past seven days.
  std::uint64_t lifetime = std::min({args.ttl.value_or(3600), state->limits.max_share_ttl,
                                     static_cast<std::uint64_t>(storage::MAX_PRESIGN_TTL.count())});
  // A ttl of 0, or a max_share_ttl of 0, makes the lifetime zero and is rejected before
  // presigning.
  if (lifetime == 0) throw ToolError::create("InvalidArgument", "ttl must be positive");
  std::chrono::seconds ttl(static_cast<std::chrono::seconds::rep>(lifetime));
  std::string url = co_await state->vfs->presign(target, ttl);
  co_return Output::json({{"path", target.str()}, {"ttl", lifetime}, {"url", std::move(url)}});
}

}  // namespace

// The tool name is ignored; other exceptions are converted into ToolError as in read.
awaitable<Output> run(std::shared_ptr<State> state, std::string /*name*/, Args args) {
  try {
    Output out = co_await run_inner(std::move(state), std::move(args));
    co_return out;
  } catch (const ToolError&) {
    throw;
  } catch (const std::exception& e) {
    throw ToolError::from(e);
  }
}

}  // namespace wexa::agent::tools::share
