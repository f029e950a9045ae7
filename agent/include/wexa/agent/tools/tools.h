// The tool catalogue, the dispatcher and what the tool routines share: the
// Output record, the typed arguments and the cursor encoding.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include <nlohmann/json.hpp>

#include "wexa/agent/agent.h"
#include "wexa/agent/errors.h"
#include "wexa/async.h"
#include "wexa/vfs/path.h"

namespace wexa::agent::tools {

// What a successful tool call produced.
struct Output {
  // An object for every tool. It, or a large part of it, may be verbatim
  // JSON text (mcp::verbatim), as ls writes its page; expand() reads it.
  nlohmann::json data;
  std::string text;
  // The text as JSON string text, quotes included, when the tool wrote it
  // so; `text` is then empty. An ls page writes hundreds of lines, and
  // escaping them again when the answer is written cost a good part of the
  // call.
  std::optional<std::string> text_json;
  struct Image {
    std::string mime_type;
    std::string base64;  // standard alphabet, padded
  };
  std::optional<Image> image;
  // What the output was made from, kept until the answer has been written
  // and freed after it: freeing a page of listed entries is work the client
  // need not wait for.
  std::shared_ptr<const void> made_from;

  // `data` with its one-line summary as text.
  static Output json(nlohmann::json data);

  // For readers in this process: `text_json` read into `text` and the
  // verbatim parts of `data` parsed, as a client reads the answer.
  void expand();
};

// The arguments of one call, all optional.
struct Args {
  std::optional<std::string> path, from, to, cursor;
  std::optional<std::uint64_t> limit, depth;
  std::optional<bool> fresh;
  std::optional<std::uint64_t> offset;
  std::optional<std::string> content, if_match;
  std::optional<bool> overwrite;
  std::optional<std::string> old, new_;  // `new` on the wire
  std::optional<bool> replace_all;
  std::optional<std::string> pattern, query, glob;
  std::optional<std::uint64_t> context, max_files;
  std::optional<bool> recursive;
  std::optional<std::uint64_t> expect_count;
  std::optional<bool> dry_run;
  std::optional<std::uint64_t> ttl;
  std::optional<std::string> id, action;
};

// The fifteen tool definitions (name, description, inputSchema,
// outputSchema, annotations), as tools/list sends them.
nlohmann::json definitions();

// Runs one tools/call: checks the arguments against the catalogue, reads
// them and routes the call. Throws ToolError, nothing else.
awaitable<Output> dispatch(std::shared_ptr<State> state, std::string name,
                           nlohmann::json arguments);

// InvalidArgument with `message`: the refusal of every argument check.
ToolError invalid(std::string message);

// The path argument as a workspace path ("missing path"; parse errors mapped).
vfs::VPath path(const std::optional<std::string>& path);
// A required text argument ("missing <name>").
std::string required(const std::optional<std::string>& value, std::string_view name);
// 200 when absent; 1 to 1000.
std::size_t page_limit(std::optional<std::uint64_t> limit);
// Standard Base64, padded with "=" (image content).
std::string base64(std::string_view bytes);
// URL-safe Base64 without padding.
std::string encode_cursor(std::string_view text);
// None when absent; "invalid cursor" for bad Base64 or bad UTF-8.
std::optional<std::string> decode_cursor(const std::optional<std::string>& cursor);
// The one JSON value a decoded cursor text holds, or none for anything else.
// Stricter than the JSON reader alone, which ends its input at a NUL and
// skips a leading byte-order mark.
std::optional<nlohmann::json> cursor_json(const std::string& text);

// Awaits a file-system or catalogue step; any failure but a ToolError comes
// out mapped by ToolError::from, so a tool can act on it in its own terms.
template <class T>
awaitable<T> mapped(awaitable<T> step) {
  std::optional<ToolError> error;
  try {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(step);
      co_return;
    } else {
      T value = co_await std::move(step);
      co_return value;
    }
  } catch (const ToolError&) {
    throw;
  } catch (const std::exception& e) {
    error = ToolError::from(e);
  }
  throw std::move(*error);
}

// Runs `f` likewise, for the file system's synchronous checks.
template <class F>
auto mapped_call(F&& f) -> decltype(f()) {
  try {
    return std::forward<F>(f)();
  } catch (const ToolError&) {
    throw;
  } catch (const std::exception& e) {
    throw ToolError::from(e);
  }
}

}  // namespace wexa::agent::tools
