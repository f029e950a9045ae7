/*
 * Carries out the write, edit and mkdir tools behind one run entry point. run takes a backend
 * permit, parses the path and picks the operation by tool name. write chooses create-only, IfMatch
 * or overwrite and stores the content. edit stats the object, checks the caller's etag and the
 * size cap, reads the whole object, replaces text in memory and writes it back under IfMatch with
 * the etag from that stat. Both build their result with `written`, which Output::json then
 * summarises.
 */
#include "wexa/agent/tools/write.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "wexa/agent/errors.h"
#include "wexa/agent/tools/content.h"
#include "wexa/vfs/vfs.h"

// g++ 12 takes Asio's frame allocation and its sized member operator delete
// for a mismatch once both are inlined into a coroutine's ramp. They match.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace wexa::agent::tools::write {
namespace {

using nlohmann::json;

// Strips every leading and trailing double quote, so "\"abc\"" and "abc" compare equal. Other
// prefixes, such as W/, stay.
std::string_view unquoted(std::string_view etag) {
  while (etag.starts_with('"')) etag.remove_prefix(1);
  while (etag.ends_with('"')) etag.remove_suffix(1);
  return etag;
}

json optional_text(const std::optional<std::string>& text) { return text ? json(*text) : json(nullptr); }

// The data shared by write and edit.
json written(const vfs::VPath& path, std::uint64_t bytes, const vfs::WriteOutcome& outcome) {
  json trash = json::array();
  // The trash list holds zero entries or one.
  if (outcome.trash) trash.push_back(*outcome.trash);
  return json{{"path", path.str()},
              {"bytes", bytes},
              {"etag", optional_text(outcome.etag)},
              {"strength", outcome.weak ? "weak" : "strong"},
              {"trash", std::move(trash)}};
}

// Giving both if_match and overwrite fails before any backend call. Giving neither means create
// only.
awaitable<Output> write_file(std::shared_ptr<State> state, vfs::VPath path, Args args) {
  const bool overwrite = args.overwrite.value_or(false);
  if (args.if_match && overwrite) throw invalid("choose if_match or overwrite, not both");
  vfs::WritePrecondition precondition = vfs::CreateOnly{};
  if (args.if_match) {
    precondition = vfs::IfMatch{*args.if_match};
  } else if (overwrite) {
    precondition = vfs::Overwrite{};
  }
  std::string content = tools::required(args.content, "content");
  // The size is taken before `content` is moved into the write.
  const std::uint64_t bytes = content.size();
  awaitable<vfs::WriteOutcome> writing =
      mapped(state->vfs->write_detailed(path, std::move(content), std::move(precondition)));
  vfs::WriteOutcome outcome = co_await std::move(writing);
  co_return Output::json(written(path, bytes, outcome));
}

// The occurrences of `old` in `text`, each starting after the previous one ends.
std::vector<std::size_t> occurrences(std::string_view text, std::string_view old) {
  std::vector<std::size_t> at;
  for (std::size_t from = text.find(old); from != std::string_view::npos; from = text.find(old, from + old.size())) {
    at.push_back(from);
  }
  return at;
}

// Only the stat's etag guards the final write. The caller's if_match is compared against that
// stat, with quotes ignored. The size cap is checked on the stored object before reading it, and
// again on the result.
awaitable<Output> edit_file(std::shared_ptr<State> state, vfs::VPath path, Args args) {
  const std::uint64_t cap = state->limits.max_read_bytes;
  awaitable<s3::ObjectMetadata> looking = mapped(state->vfs->stat(path));
  s3::ObjectMetadata meta = co_await std::move(looking);
  if (meta.is_dir) throw invalid("edit requires a file");
  if (args.if_match && (!meta.etag || unquoted(*meta.etag) != unquoted(*args.if_match))) {
    throw ToolError::conflict_case(meta.etag, /*changed=*/true);
  }
  if (meta.content_length > cap) throw ToolError::too_large(meta.content_length);

  awaitable<std::string> reading = mapped(state->vfs->read(path, vfs::ReadRange{0, meta.content_length}));
  std::string bytes = co_await std::move(reading);
  // The whole object was read, so truncated is false. A nullopt result means the bytes are not
  // text.
  std::optional<std::string_view> text = content::text_bytes(bytes, /*truncated=*/false);
  if (!text) throw invalid("binary files cannot be edited; use share");

  std::string old = tools::required(args.old, "old");
  std::string replacement = tools::required(args.new_, "new");
  if (old.empty()) throw invalid("old must not be empty");
  const std::vector<std::size_t> found = occurrences(*text, old);
  const bool all = args.replace_all.value_or(false);
  if (found.empty()) throw ToolError::create("NotFound", "old text was not found");
  // Example: three matches without replace_all throws InvalidArgument with "count": 3 added to its
  // JSON.
  if (found.size() > 1 && !all) {
    ToolError not_unique = invalid("old text is not unique; use replace_all:true");
    not_unique.json()["count"] = found.size();
    throw not_unique;
  }
  // Checked only after the text checks pass, just before anything is written.
  if (!meta.etag) throw ToolError::create("BackendError", "backend supplied no etag; safe edit is unavailable");

  std::string changed;
  std::size_t done = 0;
  // Without replace_all, `found` holds exactly one match by this point. Example: "a-b-c", old "-",
  // new "+", replace_all gives "a+b+c".
  for (std::size_t at : all ? found : std::vector<std::size_t>{found.front()}) {
    changed.append(*text, done, at - done);
    changed += replacement;
    done = at + old.size();
  }
  changed.append(*text, done);
  // A longer replacement can push the result past the cap even when the original fit.
  if (changed.size() > cap) throw ToolError::too_large(changed.size());

  const std::uint64_t new_bytes = changed.size();
  awaitable<vfs::WriteOutcome> writing =
      mapped(state->vfs->write_detailed(path, std::move(changed), vfs::IfMatch{*meta.etag}));
  vfs::WriteOutcome outcome = co_await std::move(writing);
  json data = written(path, new_bytes, outcome);
  // This key makes summary() say "edited" instead of "wrote".
  data["replacements"] = all ? found.size() : 1;
  co_return Output::json(std::move(data));
}

awaitable<Output> make_folder(std::shared_ptr<State> state, vfs::VPath path) {
  awaitable<void> creating = mapped(state->vfs->mkdir(path));
  co_await std::move(creating);
  // With only a path in it, the summary becomes "created directory <path>".
  co_return Output::json(json{{"path", path.str()}});
}

}  // namespace

awaitable<Output> run(std::shared_ptr<State> state, std::string name, Args args) {
  // The permit is held until the coroutine finishes, so it covers every backend call of the
  // operation. The path is parsed only after the permit is taken.
  Semaphore::Permit permit = co_await state->backend_permits.acquire();
  vfs::VPath path = tools::path(args.path);
  if (name == "mkdir") {
    awaitable<Output> making = make_folder(state, std::move(path));
    Output out = co_await std::move(making);
    co_return out;
  }
  if (name == "write") {
    awaitable<Output> writing = write_file(state, std::move(path), std::move(args));
    Output out = co_await std::move(writing);
    co_return out;
  }
  // Any other name runs edit. route() sends only write, edit and mkdir here.
  awaitable<Output> editing = edit_file(state, std::move(path), std::move(args));
  Output out = co_await std::move(editing);
  co_return out;
}

}  // namespace wexa::agent::tools::write
