#include "wexa/agent/tools/query.h"

#include <algorithm>
#include <charconv>
#include <compare>
#include <limits>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "wexa/error.h"
#include "wexa/mcp/json_text.h"
#include "wexa/provider.h"
#include "wexa/runtime.h"
#include "wexa/vfs/glob.h"
#include "wexa/vfs/vfs.h"

namespace wexa::agent::tools::query {

using nlohmann::json;

namespace {

constexpr const char* INDEX_UNAVAILABLE = "index unavailable; use ls fresh:true";
constexpr const char* WALK_NOTE = "depth traversal; folder pages may use index or live metadata";
constexpr std::size_t WALK_PAGE = 200;

std::string dump(const json& value) { return value.dump(-1, ' ', false, json::error_handler_t::replace); }

// What index_info's job reads of one namespace: none without its row.
std::optional<store::IndexRecord> read_index_record(db::Conn& c, const std::string& key) {
  std::optional<std::int64_t> ns = store::find_namespace(c, key);
  if (!ns) return std::nullopt;
  return store::index_record(c, *ns);
}

// {"age", "state"} of a namespace that has a row.
json index_json(const store::IndexRecord& record) {
  std::optional<std::int64_t> age = vfs::glob::index_age(record.indexed_at);
  bool partial = !record.indexed_at || record.running;
  return json{{"age", age ? json(*age) : json(nullptr)}, {"state", partial ? "partial" : "indexed"}};
}

// The provider shown for a mount: a known icon (or "letter") wins, any other
// icon is "letter"; without an icon the endpoint decides.
std::string provider_of(const Profile& profile) {
  if (profile.icon) {
    if (*profile.icon == "letter" || provider::find(*profile.icon)) return *profile.icon;
    return "letter";
  }
  return std::string(provider::detect(profile.endpoint));
}

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string root_of(const std::string& name) { return "/" + name + "/"; }

awaitable<Output> mounts_output(std::shared_ptr<State> state) {
  json mounts = json::array();
  std::string lines;
  std::vector<const vfs::Mount*> all = state->vfs->mounts();
  for (const vfs::Mount* m : all) {
    awaitable<json> indexing = index_info(state, *m);
    json index = co_await std::move(indexing);
    awaitable<json> counting = mount_totals(state, *m);
    json totals = co_await std::move(counting);
    json overlaps = json::array();
    for (const vfs::Mount* other : all) {
      if (other->name != m->name && m->overlaps(*other)) overlaps.push_back(root_of(other->name));
    }
    std::string mode = lower(vfs::debug(m->mode));
    std::string provider = provider_of(m->profile);
    if (!lines.empty()) lines += '\n';
    lines += root_of(m->name) + " " + mode + " " + provider + " index=" + index["state"].get<std::string>() +
             " overlaps=" + dump(overlaps);
    mounts.push_back(json{{"name", m->name},
                          {"path", root_of(m->name)},
                          {"mode", mode},
                          {"provider", provider},
                          {"index", std::move(index)},
                          {"totals", std::move(totals)},
                          {"overlaps", std::move(overlaps)}});
  }
  json limits = state->limits.to_json();
  Output out;
  out.text = "limits=" + dump(limits) + "\n" + lines;
  out.data = json{{"limits", std::move(limits)}, {"mounts", std::move(mounts)}};
  co_return out;
}

// The decoded search cursor: "rank:", an optional "+" and decimal digits
// that fit 64 bits.
std::uint64_t search_offset(const std::optional<std::string>& cursor) {
  if (!cursor) return 0;
  std::string_view text = *cursor;
  if (!text.starts_with("rank:")) throw invalid("invalid search cursor");
  text.remove_prefix(5);
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty() || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    throw invalid("invalid search cursor");
  }
  std::uint64_t offset = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), offset);
  if (ec != std::errc() || end != text.data() + text.size()) throw invalid("invalid search cursor");
  return offset;
}

// The glob pattern made absolute against the scope.
std::string absolute_pattern(const vfs::VPath& scope, const std::string& pattern) {
  if (pattern.starts_with('/')) return pattern;
  std::string base = scope.str();
  while (base.ends_with('/')) base.pop_back();
  return base + "/" + pattern;
}

awaitable<Output> find_output(std::shared_ptr<State> state, std::string name, Args args,
                              std::optional<std::string> cursor, std::size_t limit) {
  if (!state->db) throw ToolError::create("IndexUnavailable", INDEX_UNAVAILABLE);
  vfs::VPath path;
  std::vector<vfs::VPath> scopes;
  try {
    path = vfs::VPath::parse(args.path.value_or("/"));
    if (path.is_root()) {
      for (const vfs::Mount* m : state->vfs->mounts()) scopes.push_back(vfs::VPath::parse(root_of(m->name)));
    } else {
      scopes.push_back(path);
    }
  } catch (const std::exception& e) {
    throw ToolError::from(e);
  }
  const bool search = name == "search";
  std::uint64_t offset = 0;
  std::uint64_t request = limit + 1;
  if (search) {
    offset = search_offset(cursor);
    if (__builtin_add_overflow(offset, std::uint64_t{limit} + 1, &request)) throw invalid("invalid search cursor");
  }

  json index = json::array();
  std::vector<storage::Entry> found;  // glob
  std::vector<vfs::NameHit> hits;     // search: kept as hits, only the page becomes JSON
  bool more = false;
  for (const vfs::VPath& scope : scopes) {
    const vfs::Mount* mount = state->vfs->find_mount(scope.mount());
    if (!mount) throw ToolError::create("OutsideWorkspace", "path is outside this workspace");
    awaitable<json> indexing = index_info(state, *mount);
    json info = co_await std::move(indexing);
    index.push_back(json{{"path", scope.str()}, {"index", std::move(info)}});
    if (!search) {
      std::string pattern = absolute_pattern(scope, required(args.pattern, "pattern"));
      awaitable<vfs::Listing> globbing = state->vfs->glob(scope, std::move(pattern), cursor, request);
      vfs::Listing listing = co_await mapped(std::move(globbing));
      if (listing.next) more = true;
      for (storage::Entry& e : listing.entries) found.push_back(std::move(e));
    } else {
      std::string query = required(args.query, "query");
      awaitable<vfs::NamePage> searching = state->vfs->search_names(scope, std::move(query), request, std::nullopt);
      vfs::NamePage page = co_await mapped(std::move(searching));
      if (page.next) more = true;
      if (hits.empty()) {
        hits = std::move(page.hits);
      } else {
        hits.insert(hits.end(), std::make_move_iterator(page.hits.begin()),
                    std::make_move_iterator(page.hits.end()));
      }
    }
  }

  if (!search) {
    std::stable_sort(found.begin(), found.end(),
                     [](const storage::Entry& a, const storage::Entry& b) { return a.path.view() < b.path.view(); });
    // entries_output needs one entry past the page to know it is cut.
    if (found.size() > limit + 1) {
      found.resize(limit + 1);
      more = true;
    }
    json entries = json::array();
    for (storage::Entry& e : found) entries.push_back(entry(std::move(e)));
    co_return entries_output(std::move(entries), more, limit, "index", std::move(index));
  }

  std::stable_sort(hits.begin(), hits.end(), [](const vfs::NameHit& a, const vfs::NameHit& b) {
    return std::strong_order(double{a.score}, double{b.score}) > 0;
  });
  std::uint64_t remaining = offset < hits.size() ? hits.size() - offset : 0;
  bool cut = more || remaining > limit;
  std::uint64_t shown = std::min<std::uint64_t>(remaining, limit);
  json entries = json::array();
  for (std::uint64_t i = 0; i < shown; ++i) {
    vfs::NameHit& hit = hits[offset + i];
    json object = entry(std::move(hit.entry));
    object["score"] = double{hit.score};
    entries.push_back(std::move(object));
  }
  json next = cut ? json(encode_cursor("rank:" + std::to_string(offset + shown))) : json(nullptr);
  Output out;
  out.text = render_entries(entries, "index", index, cut);
  out.data = json{{"entries", std::move(entries)},
                  {"source", "index"},
                  {"index", std::move(index)},
                  {"cursor", std::move(next)},
                  {"cut", cut}};
  co_return out;
}

}  // namespace

awaitable<json> index_info(std::shared_ptr<State> state, vfs::Mount mount) {
  if (!state->db) co_return json{{"age", nullptr}, {"state", "unavailable"}};
  std::string key = mount.namespace_key();
  awaitable<std::optional<store::IndexRecord>> reading =
      mapped(state->db->read([key](db::Conn& c) { return read_index_record(c, key); }));
  std::optional<store::IndexRecord> record = co_await std::move(reading);
  if (!record) co_return json{{"age", nullptr}, {"state", "missing"}};
  co_return index_json(*record);
}

awaitable<json> mount_totals(std::shared_ptr<State> state, vfs::Mount mount) {
  if (!state->db) co_return nullptr;
  std::string key = mount.namespace_key();
  // Normalised as the file system does, white space included.
  std::string folder = vfs::path::prefix(mount.prefix);
  awaitable<std::optional<store::ListingTotals>> reading =
      mapped(state->db->read([key, folder](db::Conn& c) -> std::optional<store::ListingTotals> {
        std::optional<std::int64_t> ns = store::find_namespace(c, key);
        if (!ns) return std::nullopt;
        return store::listing_totals(c, *ns, folder, {});
      }));
  std::optional<store::ListingTotals> found = co_await std::move(reading);
  if (!found) co_return nullptr;
  co_return json{{"bytes", found->total.bytes},
                 {"computing", found->computing},
                 {"exact", found->exact},
                 {"files", found->total.files},
                 {"folders", json::array()}};
}

json entry(storage::Entry entry) {
  // Filled in key order at the end of the map: a braced list would build each
  // pair as a two-element array first, and a page holds hundreds of entries.
  json out(json::value_t::object);
  json::object_t& o = out.get_ref<json::object_t&>();
  o.emplace_hint(o.end(), "etag", entry.etag ? json(entry.etag->str()) : json(nullptr));
  o.emplace_hint(o.end(), "is_dir", entry.is_dir);
  o.emplace_hint(o.end(), "mtime", entry.modified ? json(*entry.modified) : json(nullptr));
  o.emplace_hint(o.end(), "path", entry.path.str());
  o.emplace_hint(o.end(), "size", entry.size);
  return out;
}

json totals(const std::optional<store::ListingTotals>& totals) {
  if (!totals) return nullptr;
  json folders = json::array();
  for (const auto& [path, total] : totals->children) {
    folders.push_back(json{{"path", path}, {"bytes", total.bytes}, {"files", total.files}});
  }
  return json{{"exact", totals->exact},
              {"computing", totals->computing},
              {"bytes", totals->total.bytes},
              {"files", totals->total.files},
              {"folders", std::move(folders)}};
}

namespace {

std::string render_header(const std::string& source, const std::string& index_text, bool cut) {
  return "source=" + source + " index=" + index_text + " cut=" + (cut ? "true" : "false");
}

// One entry of a depth-1 page as the JSON text of entry() with its depth:
// the members in key order, as a tree of it dumps. Returns where in `out`
// the path's escaped text starts and ends.
std::pair<std::size_t, std::size_t> append_entry(std::string& out, const storage::Entry& e) {
  out += "{\"depth\":1,\"etag\":";
  if (e.etag) {
    out += '"';
    mcp::append_string(out, e.etag->view());
    out += '"';
  } else {
    out += "null";
  }
  out += e.is_dir ? ",\"is_dir\":true,\"mtime\":" : ",\"is_dir\":false,\"mtime\":";
  if (e.modified) mcp::append_integer(out, *e.modified);
  else out += "null";
  out += ",\"path\":\"";
  std::size_t path_at = out.size();
  mcp::append_string(out, e.path.view());
  std::size_t path_end = out.size();
  out += "\",\"size\":";
  mcp::append_integer(out, e.size);
  out += '}';
  return {path_at, path_end};
}

}  // namespace

std::string render_entries(const json& entries, const std::string& source, const json& index, bool cut) {
  std::string text = render_header(source, dump(index), cut);
  text.reserve(text.size() + entries.size() * 64);
  for (const json& e : entries) {
    auto is_dir = e.find("is_dir");
    bool dir = is_dir != e.end() && is_dir->is_boolean() && is_dir->get<bool>();
    auto size = e.find("size");
    text += '\n';
    text += e.at("path").get_ref<const std::string&>();
    text += dir ? "\tdir\t" : "\tfile\t";
    if (size == e.end()) {
      text += "null";
    } else if (size->is_number_unsigned()) {
      // Digits written in place: a serializer per line cost more than the rest of the line.
      mcp::append_integer(text, size->get<std::uint64_t>());
    } else {
      text += dump(*size);
    }
  }
  return text;
}

Output entries_output(json entries, bool more, std::size_t limit, const std::string& source, json index) {
  bool cut = more || entries.size() > limit;
  if (entries.size() > limit) entries.erase(entries.begin() + static_cast<std::ptrdiff_t>(limit), entries.end());
  json cursor = nullptr;
  if (cut && !entries.empty()) cursor = encode_cursor(entries.back().at("path").get_ref<const std::string&>());
  Output out;
  out.text = render_entries(entries, source, index, cut);
  out.data = json{{"entries", std::move(entries)},
                  {"source", source},
                  {"index", std::move(index)},
                  {"cursor", std::move(cursor)},
                  {"cut", cut}};
  return out;
}

// The same false -Wmismatched-new-delete as run() below: off for this function alone.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
awaitable<Output> listing_output(std::shared_ptr<State> state, vfs::VPath path, std::optional<std::string> cursor,
                                 std::size_t limit, bool fresh) {
  const vfs::Mount* mount = state->vfs->find_mount(path.mount());
  awaitable<vfs::Listing> listing_call = state->vfs->list(path, std::move(cursor), limit, fresh);
  vfs::Listing listing = co_await mapped(std::move(listing_call));
  json index;
  if (!mount) {
    index = json{{"state", "mounts"}};
  } else if (listing.totals) {
    // Read with the page: the namespace has a row.
    index = index_json(listing.totals->index);
  } else {
    awaitable<json> indexing = index_info(state, *mount);
    index = co_await std::move(indexing);
  }
  // A folder entry shows the bytes of its child-folder row (the first of that
  // path), which the catalogue may hold negative while totals settle.
  std::unordered_map<std::string_view, std::int64_t> folder_bytes;
  if (listing.totals) {
    for (const auto& [folder, total] : listing.totals->children) folder_bytes.emplace(folder, total.bytes);
  }
  bool cut = listing.next.has_value();
  const char* source = listing.live ? "live" : "index";
  std::string index_text = dump(index);
  // The page's data and text are written as JSON text, not built as a tree:
  // for a page of hundreds of entries the tree cost more than reading the
  // listing. The data's members come in key order, as a tree of them dumps;
  // each text line carries its path as the entry escaped it.
  std::string text = "\"";
  mcp::append_string(text, render_header(source, index_text, cut));
  text.reserve(text.size() + listing.entries.size() * 48 + 1);
  std::string data = "{\"cursor\":";
  data.reserve(listing.entries.size() * 112 + index_text.size() + 256);
  if (cut) {
    data += '"';
    mcp::append_string(data, encode_cursor(*listing.next));
    data += '"';
  } else {
    data += "null";
  }
  data += cut ? ",\"cut\":true,\"entries\":[" : ",\"cut\":false,\"entries\":[";
  bool first = true;
  for (storage::Entry& e : listing.entries) {
    if (e.is_dir && listing.totals) {
      auto row = folder_bytes.find(e.path.view());
      if (row != folder_bytes.end()) e.size = static_cast<std::uint64_t>(std::max<std::int64_t>(row->second, 0));
    }
    if (!first) data += ',';
    first = false;
    auto [path_at, path_end] = append_entry(data, e);
    text += "\\n";
    text.append(data, path_at, path_end - path_at);
    text += e.is_dir ? "\\tdir\\t" : "\\tfile\\t";
    mcp::append_integer(text, e.size);
  }
  text += '"';
  data += "],\"index\":";
  data += index_text;
  data += ",\"index_age\":";
  if (listing.index_age) mcp::append_integer(data, *listing.index_age);
  else data += "null";
  data += ",\"source\":\"";
  data += source;
  data += "\",\"totals\":";
  mcp::append_compact(data, totals(listing.totals));
  data += '}';
  Output out;
  out.made_from = std::make_shared<const std::vector<storage::Entry>>(std::move(listing.entries));
  out.text_json = std::move(text);
  out.data = mcp::verbatim(std::move(data));
  co_return out;
}
#pragma GCC diagnostic pop

awaitable<Output> walk(std::shared_ptr<State> state, vfs::VPath path, std::optional<std::string> cursor,
                       std::size_t limit, std::uint64_t depth, bool fresh) {
  const std::uint64_t budget = std::max(state->limits.grep_files, state->limits.rm_objects);
  const std::size_t target = limit + 1;
  std::uint64_t pages = 0;
  std::vector<WalkTask> stack;
  stack.push_back(WalkTask{WalkTask::FolderPage{std::move(path), std::nullopt, 0}});
  json results = json::array();
  bool more = false;
  while (!stack.empty()) {
    WalkTask task = std::move(stack.back());
    stack.pop_back();
    if (auto* folder = std::get_if<WalkTask::FolderPage>(&task.item)) {
      if (++pages > budget) {
        throw ToolError::create("LimitReached", "directory traversal budget reached; narrow the path");
      }
      // Fresh lists a folder live on its first page only. A live list stores
      // the whole folder before it answers, so the later pages read that
      // listing: listing a large folder again for every page of 200 made a
      // walk's cost grow with the square of the folder's size. (Without a
      // catalogue every page is listed live, as nothing is stored.)
      const bool live = fresh && !folder->after;
      awaitable<vfs::Listing> listing_call = state->vfs->list(folder->path, folder->after, WALK_PAGE, live);
      vfs::Listing page = co_await mapped(std::move(listing_call));
      if (page.next) stack.push_back(WalkTask{WalkTask::FolderPage{folder->path, page.next, folder->level}});
      for (auto it = page.entries.rbegin(); it != page.entries.rend(); ++it) {
        stack.push_back(WalkTask{WalkTask::Listed{std::move(*it), folder->level}});
      }
      continue;
    }
    auto& listed = std::get<WalkTask::Listed>(task.item);
    // Folders at or before the cursor are still entered: their contents may
    // come after it.
    if (listed.entry.is_dir && listed.level + 1 < depth) {
      vfs::VPath sub;
      try {
        sub = vfs::VPath::parse(listed.entry.path.view());
      } catch (const std::exception& e) {
        throw ToolError::from(e);
      }
      stack.push_back(WalkTask{WalkTask::FolderPage{std::move(sub), std::nullopt, listed.level + 1}});
    }
    if (vfs::glob::at_or_before(listed.entry.path.view(), cursor)) continue;
    json object = entry(std::move(listed.entry));
    object["depth"] = listed.level + 1;
    results.push_back(std::move(object));
    if (results.size() >= target) {
      more = true;
      break;
    }
  }
  json index = json{{"note", WALK_NOTE}, {"state", "partial"}};
  co_return entries_output(std::move(results), more, limit, "mixed", std::move(index));
}

// g++ 12 takes Asio's frame allocation (aligned_alloc) and its sized member
// operator delete for a mismatch once both are inlined into this ramp. They
// match; the warning is off for this function alone.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
awaitable<Output> run(std::shared_ptr<State> state, std::string name, Args args) {
  Semaphore::Permit permit = co_await state->backend_permits.acquire();
  if (name == "mounts") {
    awaitable<Output> listing = mounts_output(state);
    Output out = co_await std::move(listing);
    co_return out;
  }
  std::size_t limit = page_limit(args.limit);
  std::optional<std::string> cursor = decode_cursor(args.cursor);
  if (cursor && (name == "ls" || name == "glob")) {
    try {
      vfs::VPath::parse(*cursor);  // only checked: the text itself is the cursor
    } catch (const std::exception&) {
      throw invalid("invalid path cursor");
    }
  }
  if (name == "ls") {
    vfs::VPath folder = tools::path(args.path);
    std::uint64_t depth = args.depth.value_or(1);
    if (depth < 1 || depth > 3) throw invalid("depth must be 1..=3");
    bool fresh = args.fresh.value_or(false);
    awaitable<Output> listing = depth == 1
                                    ? listing_output(state, std::move(folder), std::move(cursor), limit, fresh)
                                    : walk(state, std::move(folder), std::move(cursor), limit, depth, fresh);
    Output out = co_await std::move(listing);
    co_return out;
  }
  if (name == "glob" || name == "search") {
    awaitable<Output> finding = find_output(state, std::move(name), std::move(args), std::move(cursor), limit);
    Output out = co_await std::move(finding);
    co_return out;
  }
  throw invalid("unknown tool");
}
#pragma GCC diagnostic pop

}  // namespace wexa::agent::tools::query
