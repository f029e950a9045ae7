// The catalogue, dispatch and the argument functions shared by the tools.
#include "wexa/agent/tools/tools.h"

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <exception>
#include <map>
#include <sstream>
#include <utility>
#include <vector>

#include "wexa/agent/tools/grep.h"
#include "wexa/agent/tools/jobs.h"
#include "wexa/agent/tools/read.h"
#include "wexa/agent/tools/query.h"
#include "wexa/agent/tools/schemas.h"
#include "wexa/agent/tools/share.h"
#include "wexa/agent/tools/write.h"
#include "wexa/mcp/json_text.h"
#include "wexa/text.h"

namespace wexa::agent::tools {

// Builds the "InvalidArgument" ToolError. Every argument and cursor check in this file throws
// through it, so callers see one error kind for bad input.
ToolError invalid(std::string message) { return ToolError::create("InvalidArgument", std::move(message)); }

// Parses decoded cursor text as JSON and returns nullopt instead of throwing. A cursor that fails
// here can be refused like any other bad cursor.
std::optional<nlohmann::json> cursor_json(const std::string& text) {
  // Text with a NUL byte anywhere, or with a leading UTF-8 byte-order mark, is refused before the
  // parser sees it.
  if (text.find('\0') != std::string::npos || text.starts_with("\xEF\xBB\xBF")) return std::nullopt;
  // With exceptions off, malformed text comes back as a discarded value rather than a throw. The
  // check below turns that into nullopt.
  nlohmann::json value = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded()) return std::nullopt;
  return value;
}

namespace {

using nlohmann::json;

// ---- Output summaries ----

// A JSON value as the summaries show it: compact, a missing value as null.
std::string as_json(const json& data, const char* key) {
  auto it = data.find(key);
  if (it == data.end()) return "null";
  // The dump is compact (indent -1). The replace handler puts the replacement character where a
  // string holds invalid UTF-8, so a summary never throws on odd bytes.
  return it->dump(-1, ' ', false, json::error_handler_t::replace);
}

// A JSON text as its raw characters, `fallback` when absent or not a text.
std::string as_text(const json& data, const char* key, std::string fallback) {
  auto it = data.find(key);
  if (it == data.end() || !it->is_string()) return fallback;
  return it->get<std::string>();
}

// Chooses one line of text for a tool result by which keys the data holds. Tests run in a fixed
// order: string id, dry_run true, string url, strength, size, and then the directory fallback.
// Example: {"path":"/m/a","bytes":5,"etag":"x","strength":"strong"} gives `wrote /m/a 5 B etag="x"
// strength=strong`. The etag keeps its quotes because it goes through as_json.
std::string summary(const json& data) {
  // A non-object or an empty object gets the same text as mkdir on the root.
  if (!data.is_object() || data.empty()) return "created directory /";
  auto is_text = [&](const char* key) {
    auto it = data.find(key);
    return it != data.end() && it->is_string();
  };
  auto has = [&](const char* key) { return data.contains(key); };
  // Job results are tested first. Example: {"id":"j1","done":3} gives "job j1 running done=3
  // total=null " with a trailing blank, because partial_work is absent and falls back to "".
  if (is_text("id")) {
    return "job " + as_text(data, "id", "") + " " + as_text(data, "status", "running") +
           " done=" + as_json(data, "done") + " total=" + as_json(data, "total") + " " +
           as_text(data, "partial_work", "");
  }
  auto dry_run = data.find("dry_run");
  // Only a boolean true counts. dry_run:false or a non-boolean falls through to the later cases.
  if (dry_run != data.end() && dry_run->is_boolean() && dry_run->get<bool>()) {
    return "delete preview: " + as_json(data, "count") + " objects cut=" + as_json(data, "cut");
  }
  // The URL goes on its own second line after the path and ttl.
  if (is_text("url")) {
    return "shared " + as_text(data, "path", "/") + " ttl=" + as_json(data, "ttl") + " s\n" +
           as_text(data, "url", "");
  }
  // contains() matches strength of any type. The added replacements key from edit switches the
  // verb from "wrote" to "edited".
  if (has("strength")) {
    return std::string(has("replacements") ? "edited " : "wrote ") + as_text(data, "path", "/") + " " +
           as_json(data, "bytes") + " B etag=" + as_json(data, "etag") +
           " strength=" + as_text(data, "strength", "");
  }
  if (has("size")) {
    return as_text(data, "path", "/") + " " + as_json(data, "size") + " B etag=" + as_json(data, "etag");
  }
  // The fallback for everything else, including mkdir's {"path": ...}.
  return "created directory " + as_text(data, "path", "/");
}

// ---- The catalogue ----

enum class Type { Text, Integer, Boolean };

// One catalogue entry. definition() turns it into the tool's listing and input schema. Its flags
// become the MCP annotation hints, and output_key is handed to schemas::output.
struct Row {
  const char* name;
  const char* description;
  const char* arguments;  // names separated by blanks, in schema order
  // Blank-separated like arguments. definition() copies these into "required" without checking
  // that each one is also listed in arguments.
  const char* required;
  bool read_only, destructive, idempotent;
  const char* output_key;
};

// Each tool's definitions() entry, in this order. Every name also needs an entry in route(), or
// dispatch fails with BackendError. Every argument needs a type_of/describe entry (describe throws
// otherwise) and must be in read_args' FIELDS, or every call carrying it is refused.
constexpr std::array<Row, 15> CATALOGUE{{
    {"mounts", "List named mounts, permissions, provider, index age and totals. No credentials or bucket names.",
     "", "", true, false, true, "mounts"},
    {"ls",
     "List a workspace folder, depth 1\u20133. Results are flattened in path order, with depth relative to path "
     "and cursor pagination; up to 1000 entries per page. fresh:true reads live. Use cursor for the next page; "
     "index totals may be partial.",
     "path cursor limit depth fresh", "path", true, false, true, "entries"},
    {"stat", "Read live object metadata: size, mtime, etag and content type.", "path", "path", true, false, true,
     "path"},
    {"read",
     "Read numbered text lines. Returned cursor resumes at a byte boundary with line numbering; offset skips "
     "lines within the fetched window, limit is in lines. Ranged fetch up to workspace max_read_bytes (default "
     "256 KiB). Reports truncation and etag. Images below 2 MiB return image content; binary suggests share.",
     "path cursor offset limit", "path", true, false, true, "path"},
    {"write",
     "Write UTF-8 content. Creates only by default; give if_match or overwrite:true to replace. Reports "
     "strong/weak enforcement and preserved trash.",
     "path content if_match overwrite", "path content", false, true, false, "path"},
    {"edit",
     "Exact text replacement within max_read_bytes (default 256 KiB). old must occur once unless "
     "replace_all:true. Reads an etag and writes with IfMatch; optional if_match guards the initial read. "
     "Binary and oversized files are refused.",
     "path old new replace_all if_match", "path old new", false, true, false, "path"},
    {"glob",
     "Match using the index. Relative patterns use path (default /). Examples: path /scratch/x/many/ with "
     "file-*.txt matches direct children; the same path with **/*.txt matches any depth. Absolute "
     "/scratch/**/*.md matches workspace paths. Up to 1000 entries per page, cursor pagination; reports "
     "missing/partial index and age.",
     "path pattern cursor limit", "pattern", true, false, true, "entries"},
    {"search",
     "Search file names using the shared name index. Optional path scopes the search; default all mounts. Up to "
     "1000 entries per page with cursor and index freshness.",
     "path query cursor limit", "query", true, false, true, "entries"},
    {"grep",
     "Regex over text; optional workspace glob, path scope, context (0\u201310). Index candidates or live "
     "fallback bounded to 100000 enumerated entries. Skips binary/oversized files; obeys file, byte and "
     "concurrency budgets. Cursor resumes after the last scanned file.",
     "path pattern glob context limit cursor max_files", "path pattern", true, false, true, "matches"},
    {"mkdir", "Create a directory marker in a writable mount.", "path", "path", false, false, true, "path"},
    {"cp",
     "Copy a file or folder to an unoccupied destination, across mounts. Runs as a job; waits up to 10 seconds "
     "then returns an id for job.",
     "from to", "from to", false, false, false, "id"},
    {"mv",
     "Move a file or folder to an unoccupied destination, across mounts. Source mount must allow full access. "
     "Runs as a job; waits up to 10 seconds.",
     "from to", "from to", false, true, false, "id"},
    {"rm",
     "Delete to trash, up to workspace rm_objects. Folders require recursive:true; actual deletion requires "
     "expect_count matching a live count of files and directory markers. dry_run needs no expect_count and "
     "lists the first 200 paths and exact count without deleting. Runs as a job, inline wait up to 10 seconds.",
     "path recursive expect_count dry_run", "path", false, true, false, "count"},
    {"share",
     "Create a temporary read URL. TTL seconds is capped by the workspace limit (default maximum 24 hours). "
     "Requires backend presign support.",
     "path ttl", "path", true, false, false, "url"},
    {"job",
     "Read job status/progress or request cooperative cancellation with action:cancel (default status). IDs "
     "belong to this session. Cancellation may leave partial work; consult status. No backend paths are "
     "accepted.",
     "id action", "id", false, false, true, "id"},
}};

// The type depends on the argument name alone, so a name shared by several tools has one type
// everywhere. Any name not listed is a string.
Type type_of(std::string_view arg) {
  for (std::string_view n : {"ttl", "limit", "depth", "offset", "context", "max_files", "expect_count"}) {
    if (arg == n) return Type::Integer;
  }
  for (std::string_view n : {"fresh", "dry_run", "overwrite", "recursive", "replace_all"}) {
    if (arg == n) return Type::Boolean;
  }
  return Type::Text;
}

// Only path, limit and pattern read differently per tool. Example: ("read","limit") counts lines,
// and ("ls","limit") counts results. Every other name comes from one shared table.
std::string describe(std::string_view tool, std::string_view arg) {
  if (arg == "path") {
    if (tool == "glob" || tool == "search") return "Optional workspace scope; defaults to / (all mounts).";
    return "Workspace path; use a trailing / for a directory.";
  }
  if (arg == "limit") {
    if (tool == "read") return "Maximum lines returned, 1..=10000; default 200.";
    return "Maximum results per page, 1..=1000; default 200.";
  }
  if (arg == "pattern") {
    if (tool == "grep") return "Regular expression to match in UTF-8 text; RE2 syntax.";
    return "Workspace glob using * within a segment and ** across directories.";
  }
  // A function-local static, built on the first call and shared after that.
  static const std::map<std::string_view, const char*> OTHERS = {
      {"cursor", "Opaque continuation returned by this tool; omit for the first page. Keep the same scope and query."},
      {"depth", "Directory depth, 1..=3; default 1."},
      {"fresh", "Read live backend metadata instead of cached listings; default false."},
      {"offset", "Zero-based number of lines to skip inside this fetched byte window; default 0."},
      {"content", "Complete UTF-8 file contents to write, including any desired final newline."},
      {"if_match", "Expected current etag from stat/read/write/edit; mutually exclusive with overwrite:true."},
      {"overwrite", "Replace an existing file without an etag guard; default false (create only)."},
      {"old", "Nonempty exact text to replace; must occur once unless replace_all is true."},
      {"new", "Replacement text; may be empty to remove old text."},
      {"replace_all", "Replace every occurrence of old; default false."},
      {"query", "File name search text; results are ordered by relevance score."},
      {"glob", "Optional workspace glob restricting grep candidates; default all files in scope."},
      {"context", "Lines before and after each grep match, 0..=10; default 0."},
      {"max_files",
       "Positive maximum files to scan; capped by the workspace grep_files budget; defaults to that budget."},
      {"from", "Source workspace path; file or directory."},
      {"to", "Unoccupied destination workspace path."},
      {"recursive", "Required true to delete a folder and its contents; default false."},
      {"expect_count",
       "Expected live object count including directory markers; required for actual folder deletion, optional "
       "for dry_run."},
      {"dry_run", "Preview deletion count and up to 200 paths without deleting; default false."},
      {"ttl", "URL lifetime in seconds, positive; default 3600, capped by workspace max_share_ttl."},
      {"id", "Job id returned by cp, mv or rm in this session."},
      {"action", "Job action: status (default) or cancel."},
  };
  // at() throws std::out_of_range rather than inserting an empty description.
  return OTHERS.at(arg);  // the fixed table names no argument without a description
}

// Splits on any whitespace with stream extraction. Runs of blanks give no empty words, and "" (the
// arguments of mounts) gives an empty list.
std::vector<std::string> words(std::string_view list) {
  std::vector<std::string> out;
  std::istringstream in{std::string(list)};
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

// Builds one tool's listing. Example for stat: properties {path:{description, type:"string"}},
// required ["path"], additionalProperties false. dispatch relies on that schema to refuse unknown
// keys.
json definition(const Row& row) {
  json properties = json::object();
  for (const std::string& arg : words(row.arguments)) {
    json p = {{"description", describe(row.name, arg)}};
    switch (type_of(arg)) {
      case Type::Integer:
        p["type"] = "integer";
        // The schema states only the lower bound, matching Reader::integer's refusal of negatives.
        // Upper bounds such as limit's 1000 are enforced later, by page_limit and the tools.
        p["minimum"] = 0;
        break;
      case Type::Boolean:
        p["type"] = "boolean";
        break;
      case Type::Text:
        p["type"] = "string";
        break;
    }
    // A name repeated in one list would overwrite its earlier property.
    properties[arg] = std::move(p);
  }
  json required = json::array();
  for (const std::string& arg : words(row.required)) required.push_back(arg);
  json input = {{"type", "object"},
                {"properties", std::move(properties)},
                {"required", std::move(required)},
                {"additionalProperties", false}};
  return {{"name", row.name},
          {"description", row.description},
          {"inputSchema", std::move(input)},
          {"outputSchema", schemas::output(row.name, row.output_key)},
          {"annotations",
           {{"readOnlyHint", row.read_only}, {"destructiveHint", row.destructive}, {"idempotentHint", row.idempotent}}}};
}

// ---- Reading Args ----

struct Reader {
  // A reference only: the json passed in must outlive the Reader, as it does inside read_args.
  const json& arguments;

  // An absent key and an explicit null are treated alike, so a null leaves the optional empty.
  const json* member(const char* name) const {
    auto it = arguments.find(name);
    if (it == arguments.end() || it->is_null()) return nullptr;
    return &*it;
  }
  // An absent value leaves `out` untouched. Any non-string, such as a number or an array, throws.
  void text(const char* name, std::optional<std::string>& out) const {
    const json* v = member(name);
    if (!v) return;
    if (!v->is_string()) throw invalid("invalid tool arguments");
    out = v->get<std::string>();
  }
  // Only a plain non-negative integer: the parser makes 10.0, 1e3 and
  // anything past 2^64 - 1 floats.
  void integer(const char* name, std::optional<std::uint64_t>& out) const {
    const json* v = member(name);
    if (!v) return;
    // The parser stores non-negative integers as unsigned. The signed branch covers json built in
    // code from signed ints. Example: 5 gives 5, -1 throws.
    if (v->is_number_unsigned()) {
      out = v->get<std::uint64_t>();
    } else if (v->is_number_integer() && v->get<std::int64_t>() >= 0) {
      out = static_cast<std::uint64_t>(v->get<std::int64_t>());
    } else {
      throw invalid("invalid tool arguments");
    }
  }
  // There is no coercion: 0, 1 and "true" are refused.
  void boolean(const char* name, std::optional<bool>& out) const {
    const json* v = member(name);
    if (!v) return;
    if (!v->is_boolean()) throw invalid("invalid tool arguments");
    out = v->get<bool>();
  }
};

// Checks the shape shared by all tools: an object whose keys all come from the 25 known names,
// each with its expected type. Per-tool key checks happen earlier, in dispatch. Every failure
// gives the same message.
Args read_args(const json& arguments) {
  static const std::array<std::string_view, 25> FIELDS = {
      "path",    "from",        "to",       "cursor",    "limit",  "depth",    "fresh",
      "offset",  "content",     "if_match", "overwrite", "old",    "new",      "replace_all",
      "pattern", "query",       "glob",     "context",   "max_files", "recursive", "expect_count",
      "dry_run", "ttl",         "id",       "action"};
  // This is where a non-object reaches and is refused when its tool has no required argument
  // (mounts). Tools with required arguments already failed in dispatch.
  if (!arguments.is_object()) throw invalid("invalid tool arguments");
  for (const auto& [key, value] : arguments.items()) {
    if (std::find(FIELDS.begin(), FIELDS.end(), key) == FIELDS.end()) throw invalid("invalid tool arguments");
  }
  // Each read is independent. The first field with a wrong type throws, and the rest are not read.
  Reader r{arguments};
  Args a;
  r.text("path", a.path);
  r.text("from", a.from);
  r.text("to", a.to);
  r.text("cursor", a.cursor);
  r.integer("limit", a.limit);
  r.integer("depth", a.depth);
  r.boolean("fresh", a.fresh);
  r.integer("offset", a.offset);
  r.text("content", a.content);
  r.text("if_match", a.if_match);
  r.boolean("overwrite", a.overwrite);
  r.text("old", a.old);
  r.text("new", a.new_);
  r.boolean("replace_all", a.replace_all);
  r.text("pattern", a.pattern);
  r.text("query", a.query);
  r.text("glob", a.glob);
  r.integer("context", a.context);
  r.integer("max_files", a.max_files);
  r.boolean("recursive", a.recursive);
  r.integer("expect_count", a.expect_count);
  r.boolean("dry_run", a.dry_run);
  r.integer("ttl", a.ttl);
  r.text("id", a.id);
  r.text("action", a.action);
  return a;
}

// ---- Routing ----

using Routine = awaitable<Output> (*)(std::shared_ptr<State>, std::string, Args);

// One line per tool family. A catalogue tool without a route fails as an
// internal error until its family is added here.
Routine route(std::string_view name) {
  // Tools of one family share a run function, which picks its operation from the tool name it is
  // given. grep::run takes no name, so a captureless lambda adapts it and converts to the same
  // function-pointer type.
  static const std::map<std::string_view, Routine> ROUTES = {
      {"stat", &read::run},
      {"read", &read::run},
      {"share", &share::run},
      {"mounts", &query::run},
      {"ls", &query::run},
      {"glob", &query::run},
      {"search", &query::run},
      {"grep", [](std::shared_ptr<State> s, std::string, Args a) { return grep::run(std::move(s), std::move(a)); }},
      {"write", &write::run},
      {"edit", &write::run},
      {"mkdir", &write::run},
      {"cp", &jobs::run},
      {"mv", &jobs::run},
      {"rm", &jobs::run},
      {"job", &jobs::run},
  };
  auto it = ROUTES.find(name);
  // Returns nullptr for a name with no family. dispatch reports this as BackendError.
  return it == ROUTES.end() ? nullptr : it->second;
}

// ---- Base64 ----

constexpr std::string_view URL_ALPHABET = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// The index is the character's six-bit value. '=' padding and the standard alphabet's '+' and '/'
// give -1.
int url_digit(char c) {
  auto at = URL_ALPHABET.find(c);
  return at == std::string_view::npos ? -1 : static_cast<int>(at);
}

}  // namespace

// summary reads `data` before it is moved into the result. Swapping the two lines would summarise
// a moved-from value.
Output Output::json(nlohmann::json data) {
  Output out;
  out.text = summary(data);
  out.data = std::move(data);
  return out;
}

void Output::expand() {
  if (text_json) {
    // text_json holds a JSON-encoded string. Parsing it and taking the string throws if it is not
    // valid JSON or not a string. The reset makes a second expand() leave text alone.
    text = nlohmann::json::parse(*text_json).get<std::string>();
    text_json.reset();
  }
  mcp::expand_verbatim(data);
}

// Rebuilt on each call, in CATALOGUE order.
nlohmann::json definitions() {
  nlohmann::json out = nlohmann::json::array();
  for (const Row& row : CATALOGUE) out.push_back(definition(row));
  return out;
}

std::string base64(std::string_view bytes) {
  // EVP_EncodeBlock writes four characters per started group of three bytes, plus a NUL
  // terminator. It returns the length without the NUL. Example: 5 bytes gives a 9-byte buffer, n =
  // 8, and 8 characters kept.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

// Produces URL-alphabet base64 with the padding removed. Example: "ab" gives "YWI=" and then
// "YWI". decode_cursor accepts only this form.
std::string encode_cursor(std::string_view text) {
  std::string out = base64(text);
  while (!out.empty() && out.back() == '=') out.pop_back();
  for (char& c : out) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  return out;
}

// Decodes the unpadded URL-alphabet text by hand. An absent cursor gives nullopt. Any character
// outside the alphabet, a stray length or nonzero trailing bits throws.
std::optional<std::string> decode_cursor(const std::optional<std::string>& cursor) {
  if (!cursor) return std::nullopt;
  const std::string& in = *cursor;
  // A single character left over holds only six bits, less than one byte.
  if (in.size() % 4 == 1) throw invalid("invalid cursor");
  std::string out;
  out.reserve(in.size() * 3 / 4);
  std::uint32_t bits = 0;
  int held = 0;
  for (char c : in) {
    int d = url_digit(c);
    if (d < 0) throw invalid("invalid cursor");
    // bits is unsigned and may overflow. Only its low held+8 bits are read, so the high bits
    // shifted out do not matter.
    bits = (bits << 6) | static_cast<std::uint32_t>(d);
    held += 6;
    // Example "YWI": after Y and W, 12 bits are held and 'a' is emitted. After I, 10 bits are
    // held, 'b' is emitted and 2 bits remain, which are zero. "YWJ" leaves low bits 01 and is
    // refused.
    if (held >= 8) {
      held -= 8;
      out.push_back(static_cast<char>((bits >> held) & 0xFF));
    }
  }
  // The bits past the last byte must be zero, or two texts decode alike.
  if ((bits & ((1u << held) - 1)) != 0) throw invalid("invalid cursor");
  // The decoded cursor must also be valid UTF-8 text.
  if (!text::valid_utf8(out)) throw invalid("invalid cursor");
  return out;
}

// An absent path gives "missing path". Any std::exception from VPath::parse becomes a ToolError
// through ToolError::from.
vfs::VPath path(const std::optional<std::string>& path) {
  if (!path) throw invalid("missing path");
  try {
    return vfs::VPath::parse(*path);
  } catch (const std::exception& e) {
    throw ToolError::from(e);
  }
}

std::string required(const std::optional<std::string>& value, std::string_view name) {
  // The message names the argument, e.g. "missing content".
  if (!value) throw invalid("missing " + std::string(name));
  return *value;
}

// Absent gives 200. Since limit is unsigned, `< 1` means 0. Example: 1000 is kept, 1001 throws.
std::size_t page_limit(std::optional<std::uint64_t> limit) {
  if (!limit) return 200;
  if (*limit < 1 || *limit > 1000) throw invalid("limit must be 1..=1000");
  return static_cast<std::size_t>(*limit);
}

namespace {

// Each tool's inputSchema, by name. Built once: building the whole catalogue
// cost each call as much as a stored listing page. Never destroyed, like
// every static that calls may use (the process ends with _Exit).
const std::map<std::string, nlohmann::json, std::less<>>& input_schemas() {
  // Static-local initialisation runs once, even with concurrent first calls. The std::less<>
  // comparator allows transparent lookups.
  static const auto* schemas = [] {
    auto* out = new std::map<std::string, nlohmann::json, std::less<>>();
    // The full definition, output schema included, is built and then only inputSchema is kept.
    for (const Row& row : CATALOGUE) out->emplace(std::string(row.name), definition(row).at("inputSchema"));
    return out;
  }();
  return *schemas;
}

}  // namespace

// Checks run in this order: tool name, keys against this tool's schema, required values (a null
// counts as missing), types via read_args, then the job-action and edit checks. After that the
// family routine runs. ToolErrors pass through unchanged, and other std::exceptions are converted
// by ToolError::from.
awaitable<Output> dispatch(std::shared_ptr<State> state, std::string name, nlohmann::json arguments) {
  auto tool = input_schemas().find(name);
  if (tool == input_schemas().end()) throw invalid("unknown tool");
  const nlohmann::json& schema = tool->second;
  // A non-object skips the key check. It then fails below as a missing required argument, or in
  // read_args.
  if (arguments.is_object()) {
    const nlohmann::json& properties = schema.at("properties");
    for (const auto& [key, value] : arguments.items()) {
      if (!properties.contains(key)) throw invalid("unknown argument for this tool");
    }
  }
  for (const nlohmann::json& req : schema.at("required")) {
    auto it = arguments.is_object() ? arguments.find(req.get<std::string>()) : arguments.end();
    if (it == arguments.end() || it->is_null()) throw invalid("missing required argument");
  }
  Args args = read_args(arguments);
  // action is checked only when given.
  if (name == "job" && args.action && *args.action != "status" && *args.action != "cancel") {
    throw invalid("job action must be status or cancel");
  }
  // Refused here before any backend work. edit_file repeats the check for direct callers.
  if (name == "edit" && args.old && args.old->empty()) throw invalid("old must not be empty");

  Routine routine = route(name);
  if (!routine) throw ToolError::create("BackendError", "operation failed");
  try {
    // The co_await sits inside the try, so exceptions thrown anywhere in the routine's body are
    // caught here.
    Output out = co_await routine(std::move(state), std::move(name), std::move(args));
    co_return out;
  } catch (const ToolError&) {
    throw;
  } catch (const std::exception& e) {
    throw ToolError::from(e);
  }
}

}  // namespace wexa::agent::tools
