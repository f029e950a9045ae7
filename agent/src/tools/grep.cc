#include "wexa/agent/tools/grep.h"

#include <re2/re2.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "wexa/agent/errors.h"
#include "wexa/agent/tools/content.h"
#include "wexa/agent/tools/query.h"
#include "wexa/error.h"
#include "wexa/vfs/glob.h"
#include "wexa/vfs/job.h"
#include "wexa/vfs/vfs.h"

// g++ 12 takes Asio's frame allocation and its sized member operator delete
// for a mismatch once both are inlined into a coroutine's ramp. They match.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace wexa::agent::tools::grep {
namespace {

using nlohmann::json;

constexpr std::uint64_t MAX_CONTEXT = 10;

// RE2 hands its compiler two thirds of max_mem for the forward program (the
// rest is for the matchers' caches), so this budget lets the program itself
// reach MAX_PROGRAM_BYTES and no more.
std::unique_ptr<const RE2> compile(const std::string& pattern) {
  RE2::Options options;
  options.set_log_errors(false);  // standard error carries only our own lines
  options.set_max_mem(MAX_PROGRAM_BYTES * 3 / 2);
  auto re = std::make_unique<const RE2>(pattern, options);
  if (!re->ok()) throw invalid("invalid or oversized regex");
  return re;
}

// Where a call resumes: after line `line` of `path` (0: after the whole file).
struct Position {
  std::string path;
  std::uint64_t line = 0;
};

// The cursor text: a JSON array of a string and an unsigned integer, nothing else.
Position parse_position(const std::string& text) {
  std::optional<json> parsed = cursor_json(text);
  const json value = parsed.value_or(json());
  if (!value.is_array() || value.size() != 2 || !value[0].is_string() || !value[1].is_number_unsigned()) {
    throw invalid("invalid grep cursor");
  }
  return Position{value[0].get<std::string>(), value[1].get<std::uint64_t>()};
}

struct Candidate {
  std::string path;
  std::uint64_t size = 0;
};

struct Skipped {
  std::uint64_t backend = 0, binary = 0, budget = 0, glob = 0, too_large = 0;
  json to_json() const {
    return json{{"backend", backend}, {"binary", binary}, {"budget", budget}, {"glob", glob},
                {"too_large", too_large}};
  }
};

// What listing the scope found.
struct Listed {
  std::vector<Candidate> candidates;
  std::string last_listed;  // the cursor path, or the scan's last entry
  bool more = false;        // the scan had a next page
  bool index = false;       // the candidates came from the catalogue
  std::optional<std::int64_t> index_age;
};

// Steps 2 to 5: one permit while the scope is looked at and listed.
awaitable<Listed> list_candidates(std::shared_ptr<State> state, vfs::VPath scope, Position cursor,
                                  std::uint64_t max_files) {
  Semaphore::Permit permit = co_await state->backend_permits.acquire();
  Listed out;
  out.last_listed = cursor.path;
  awaitable<s3::ObjectMetadata> looking = mapped(state->vfs->stat(scope));
  s3::ObjectMetadata meta = co_await std::move(looking);
  if (!meta.is_dir) {
    // A file scope ignores the cursor's path: it names the file anyway.
    out.candidates.push_back(Candidate{scope.str(), meta.content_length});
    co_return out;
  }
  if (cursor.line != 0) {
    std::optional<vfs::VPath> at;
    try {
      at = vfs::VPath::parse(cursor.path);
    } catch (const std::exception&) {
      throw invalid("invalid grep cursor");
    }
    // The scope's "/" keeps /m/docs from reaching /m/docs-old/.
    std::string folder = scope.str();
    while (folder.ends_with('/')) folder.pop_back();
    folder += '/';
    if (at->mount() != scope.mount() || !at->str().starts_with(folder)) {
      throw invalid("cursor is outside grep scope");
    }
    awaitable<s3::ObjectMetadata> looking_at = mapped(state->vfs->stat(*at));
    s3::ObjectMetadata file = co_await std::move(looking_at);
    out.candidates.push_back(Candidate{cursor.path, file.content_length});
  }
  std::optional<std::string> after;
  if (!cursor.path.empty()) after = cursor.path;
  awaitable<vfs::Listing> scanning = mapped(state->vfs->scan(scope, after, max_files + 1, /*live=*/false));
  vfs::Listing listing = co_await std::move(scanning);
  out.index = !listing.live;
  out.index_age = listing.index_age;
  out.more = listing.next.has_value();
  if (!listing.entries.empty()) out.last_listed = listing.entries.back().path.str();
  for (const storage::Entry& e : listing.entries) {
    std::string path = e.path.str();
    if (!e.is_dir && path > cursor.path) out.candidates.push_back(Candidate{std::move(path), e.size});
  }
  co_return out;
}

// One selected file as read: its bytes, or none when the read failed.
struct Fetched {
  std::string path;
  std::uint64_t end = 0;  // bytes to fetch
  std::optional<std::string> bytes;
};

awaitable<void> fetch(std::shared_ptr<State> state, std::shared_ptr<std::vector<Fetched>> results,
                      std::size_t index) {
  Semaphore::Permit permit = co_await state->backend_permits.acquire();
  Fetched& slot = (*results)[index];
  try {
    vfs::VPath path = vfs::VPath::parse(slot.path);
    awaitable<std::string> reading = state->vfs->read(path, vfs::ReadRange{0, slot.end});
    std::string bytes = co_await std::move(reading);
    slot.bytes = std::move(bytes);
  } catch (const std::exception&) {
    slot.bytes.reset();  // counted as a backend skip
  }
}

// The lines of `text`: without their line feed and a carriage return before
// it; no empty last line after a final line feed.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    std::size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
    if (nl != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
  }
  return lines;
}

std::string line_text(std::string_view line) { return std::string(line); }

}  // namespace

awaitable<Output> run(std::shared_ptr<State> state, Args args) {
  const Limits& limits = state->limits;
  vfs::VPath scope = tools::path(args.path);
  std::string pattern = tools::required(args.pattern, "pattern");
  std::unique_ptr<const RE2> re = compile(pattern);
  const std::uint64_t context = args.context.value_or(0);
  if (context > MAX_CONTEXT) throw invalid("context must be 0..=10");
  const std::size_t limit = tools::page_limit(args.limit);
  std::uint64_t max_files = limits.grep_files;
  if (args.max_files) {
    if (*args.max_files == 0) throw invalid("max_files must be positive");
    max_files = std::min(*args.max_files, limits.grep_files);
  }
  Position cursor;
  if (std::optional<std::string> text = tools::decode_cursor(args.cursor)) cursor = parse_position(*text);

  awaitable<Listed> listing = list_candidates(state, scope, cursor, max_files);
  Listed listed = co_await std::move(listing);

  // Selection: what this call reads, within its budgets.
  Skipped skipped;
  bool cut = false;
  std::string resume = cursor.path;
  std::vector<Candidate> selected;
  std::uint64_t total = 0;
  bool stopped = false;
  for (Candidate& c : listed.candidates) {
    if (args.glob && !vfs::glob::glob_match(*args.glob, c.path)) {
      ++skipped.glob;
    } else if (c.size > limits.grep_file_bytes) {
      ++skipped.too_large;
    } else if (c.size > limits.grep_total_bytes) {
      ++skipped.budget;
    } else if (selected.size() >= max_files) {
      stopped = true;
    } else if (c.size > limits.grep_total_bytes - total) {  // total + size would pass the budget
      stopped = true;
    } else {
      total += c.size;
      resume = c.path;
      selected.push_back(std::move(c));
      continue;
    }
    if (stopped) break;
    resume = c.path;
  }
  if (stopped) {
    cut = true;
  } else if (listed.last_listed > resume) {
    resume = listed.last_listed;
  }
  if (listed.more) cut = true;

  // Reads: started in list order, at most backend_concurrency at once, each
  // under its own permit. The steps share one strand, so `results` needs no lock.
  auto results = std::make_shared<std::vector<Fetched>>();
  results->reserve(selected.size());
  for (const Candidate& c : selected) {
    results->push_back(Fetched{c.path, std::min(c.size, limits.grep_file_bytes), std::nullopt});
  }
  vfs::BoundedStep step = [state, results](std::size_t i) { return fetch(state, results, i); };
  awaitable<std::optional<Error>> reading =
      vfs::run_bounded(selected.size(), static_cast<std::size_t>(limits.backend_concurrency), std::move(step));
  co_await std::move(reading);

  std::uint64_t bytes = 0;
  for (const Fetched& f : *results) {
    if (f.bytes) bytes += f.bytes->size();
  }
  std::stable_sort(results->begin(), results->end(),
                   [](const Fetched& a, const Fetched& b) { return a.path < b.path; });

  // Matching, file by file in path order.
  json matches = json::array();
  std::string lines_out;
  Position last_match;
  bool full = false;
  for (const Fetched& f : *results) {
    if (full) break;
    if (!f.bytes) {
      ++skipped.backend;
      continue;
    }
    std::optional<std::string_view> text = content::text_bytes(*f.bytes, /*truncated=*/false);
    if (!text) {
      ++skipped.binary;
      continue;
    }
    const std::vector<std::string_view> lines = split_lines(*text);
    const std::uint64_t first = f.path == cursor.path ? cursor.line : 0;  // lines up to it are done
    for (std::uint64_t i = first; i < lines.size(); ++i) {
      if (!RE2::PartialMatch(lines[i], *re)) continue;
      if (matches.size() >= limit) {
        cut = true;
        full = true;
        break;
      }
      const std::uint64_t number = i + 1;
      json around = json::array();
      const std::uint64_t from = number > context ? number - context : 1;
      const std::uint64_t to = std::min<std::uint64_t>(number + context, lines.size());
      for (std::uint64_t n = from; n <= to; ++n) {
        if (n != number) around.push_back(json{{"line", n}, {"text", line_text(lines[n - 1])}});
      }
      matches.push_back(json{{"context", std::move(around)}, {"line", number}, {"path", f.path},
                             {"text", line_text(lines[i])}});
      lines_out += '\n';
      lines_out += f.path;
      lines_out += ':';
      lines_out += std::to_string(number);
      lines_out += ':';
      lines_out += lines[i];
      last_match = Position{f.path, number};
    }
  }

  Position next = matches.size() < limit ? Position{resume, 0} : last_match;
  json cursor_out = nullptr;
  if (cut) cursor_out = encode_cursor(json::array({next.path, next.line}).dump());

  const vfs::Mount* mount = state->vfs->find_mount(scope.mount());
  if (!mount) throw ToolError::create("OutsideWorkspace", "path is outside this workspace");
  awaitable<json> index_reading = query::index_info(state, *mount);
  json index = co_await std::move(index_reading);

  const std::string source = listed.index ? "index" : "live";
  json data = {
      {"bytes", bytes},
      {"cursor", std::move(cursor_out)},
      {"cut", cut},
      {"index", index},
      {"index_age", listed.index_age ? json(*listed.index_age) : json(nullptr)},
      {"matches", std::move(matches)},
      {"scanned", selected.size()},
      {"skipped", skipped.to_json()},
      {"source", source},
  };
  Output out;
  out.text = "source=" + source + " index=" + index.dump(-1, ' ', false, json::error_handler_t::replace) +
             " scanned=" + std::to_string(selected.size()) + " bytes=" + std::to_string(bytes) +
             " skipped=" + data["skipped"].dump() + " cut=" + (cut ? "true" : "false");
  // The header's own line feed ends it even without matches.
  out.text += lines_out.empty() ? "\n" : lines_out;
  out.data = std::move(data);
  co_return out;
}

}  // namespace wexa::agent::tools::grep
