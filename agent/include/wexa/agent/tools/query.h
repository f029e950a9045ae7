// The four catalogue-and-listing tools (mounts, ls, glob, search), the index
// state and totals they report, and the output routines they share.
//
// Every routine here throws ToolError for each failure, nothing else. The
// catalogue reads run as jobs on the catalogue's reader thread; none of them
// takes a backend permit (run() holds one for the whole call).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include <nlohmann/json.hpp>

#include "wexa/agent/agent.h"
#include "wexa/agent/tools/tools.h"
#include "wexa/async.h"
#include "wexa/entry.h"
#include "wexa/store.h"
#include "wexa/vfs/path.h"

namespace wexa::agent::tools::query {

// The tools mounts, ls, glob and search: one backend permit for the whole
// run, then the limit, the cursor and (ls, glob) the path cursor, in that
// order, then the tool itself. Any other name is InvalidArgument.
awaitable<Output> run(std::shared_ptr<State> state, std::string name, Args args);

// {"age", "state"}: how fresh the catalogue's index of the mount's namespace
// is, "unavailable" (no catalogue; no job runs), "missing", "partial" or
// "indexed". One reader job; its failure is mapped by ToolError::from.
awaitable<nlohmann::json> index_info(std::shared_ptr<State> state, vfs::Mount mount);

// The totals of the mount's top folder (its normalised prefix) as
// {bytes, computing, exact, files, folders: []}, or null without a
// catalogue (no job runs) or without the namespace. One reader job.
awaitable<nlohmann::json> mount_totals(std::shared_ptr<State> state, vfs::Mount mount);

// {path, is_dir, size, mtime, etag} of one listed entry.
nlohmann::json entry(storage::Entry entry);

// The listing totals with their child-folder rows, or null.
nlohmann::json totals(const std::optional<store::ListingTotals>& totals);

// "source=.. index=.. cut=.." and one "path\tdir|file\tsize" line per entry,
// without a final line feed. Every entry carries a string "path".
std::string render_entries(const nlohmann::json& entries, const std::string& source,
                           const nlohmann::json& index, bool cut);

// The page of the first `limit` of `entries` (an array): cut when `more` or
// entries were dropped, the path cursor of the page's last entry when cut.
Output entries_output(nlohmann::json entries, bool more, std::size_t limit,
                      const std::string& source, nlohmann::json index);

// One page of the folder `path` (depth 1). Its entries are verbatim JSON
// text, and its index state is read in the same catalogue job as the page
// (for a live listing, after the listing is stored).
awaitable<Output> listing_output(std::shared_ptr<State> state, vfs::VPath path,
                                 std::optional<std::string> cursor, std::size_t limit, bool fresh);

// One item of the depth-first walk's stack.
struct WalkTask {
  struct FolderPage {
    vfs::VPath path;
    std::optional<std::string> after;  // the listing cursor of the folder's previous page
    std::uint64_t level = 0;           // 0 for the walked folder itself
  };
  struct Listed {
    storage::Entry entry;
    std::uint64_t level = 0;  // the level of the page the entry came from
  };
  std::variant<FolderPage, Listed> item;
};

// The entries below `path` to `depth` levels (2 or 3), in path order, after
// the path cursor. Every call walks from the start: the folder pages listed
// for entries at or before the cursor count against the budget
// max(grep_files, rm_objects), past which the walk fails with LimitReached.
// With `fresh`, each folder is listed live once per call, for its first page;
// its later pages come from the listing that stored.
awaitable<Output> walk(std::shared_ptr<State> state, vfs::VPath path,
                       std::optional<std::string> cursor, std::size_t limit, std::uint64_t depth,
                       bool fresh);

}  // namespace wexa::agent::tools::query
