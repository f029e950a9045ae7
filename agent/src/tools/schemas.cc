/*
 * Builds JSON Schema fragments that describe each tool's output. `output` wraps the per-tool data
 * properties from `data_properties` in an envelope with `ok`, `data` and `error`, and a `oneOf`
 * ties `ok` true to `data` and `ok` false to `error`. The small helpers return fresh fragments on
 * every call, so callers can move them into larger schemas. A tool name that `data_properties`
 * does not recognise gets a data schema with only `path`.
 */
#include "wexa/agent/tools/schemas.h"

#include <string>

namespace wexa::agent::tools::schemas {
namespace {

using nlohmann::json;

json text() { return {{"type", "string"}}; }
// Sizes, counts and line numbers are non-negative integers.
json count() { return {{"type", "integer"}, {"minimum", 0}}; }
json flag() { return {{"type", "boolean"}}; }
json number() { return {{"type", "number"}}; }
// A JSON Schema type list, so the value may be the given type or null, e.g. nullable("string")
// accepts "abc" and null.
json nullable(const char* type) { return {{"type", json::array({type, "null"})}}; }
json object() { return {{"type", "object"}}; }
json array_of(json items) { return {{"type", "array"}, {"items", std::move(items)}}; }
// An `enum` over the listed strings, so only those exact values validate.
json one_of_names(std::initializer_list<const char*> names) { return {{"enum", json(names)}}; }

// Matches the {line, text} objects that read emits, and also the context lines of grep matches.
json line() {
  return {{"type", "object"},
          {"required", {"line", "text"}},
          {"properties", {{"line", count()}, {"text", text()}}}};
}

json entry() {
  return {{"type", "object"},
          {"required", {"path", "is_dir", "size"}},
          {"properties",
           {{"path", text()},
            {"is_dir", flag()},
            {"size", count()},
            {"mtime", nullable("integer")},
            {"etag", nullable("string")},
            {"depth", count()},
            {"score", number()}}}};
}

// Nothing is required here, so an empty object validates.
json index_state() {
  return {{"type", "object"},
          {"properties",
           {{"state", one_of_names({"unavailable", "missing", "partial", "indexed", "mounts"})},
            {"age", nullable("integer")}}}};
}

json trash() {
  // Entries carry a description only and no pattern, so any string validates.
  return array_of({{"type", "string"}, {"description", "Reserved workspace trash location, never a backend key"}});
}

// `code` may hold only the listed values; the other fields besides `code` and `message` are
// optional.
json error() {
  return {{"type", "object"},
          {"required", {"code", "message"}},
          {"properties",
           {{"code", one_of_names({"NotFound", "Conflict", "ReadOnly", "OutsideWorkspace", "TooLarge",
                                   "LimitReached", "InvalidPath", "InvalidArgument", "BackendError",
                                   "IndexUnavailable", "Cancelled"})},
            {"message", text()},
            {"current_etag", nullable("string")},
            {"size", count()},
            {"count", count()},
            {"suggested_tool", text()},
            {"retryable", flag()}}}};
}

json mount() {
  return {{"type", "object"},
          {"required", {"name", "path", "mode", "provider", "index", "totals"}},
          {"properties",
           {{"name", text()},
            {"path", text()},
            {"mode", one_of_names({"read", "write", "full"})},
            {"provider", text()},
            {"overlaps", array_of(text())},
            {"index", index_state()},
            {"totals", nullable("object")}}}};
}

// The data properties of `name`, `path` first.
json data_properties(std::string_view name) {
  json p = {{"path", text()}};
  // cp, mv, rm and job share the job-status fields; rm also reports the paths it handled and
  // dry-run and cut flags.
  if (name == "cp" || name == "mv" || name == "rm" || name == "job") {
    p["id"] = text();
    p["count"] = count();
    p["status"] = one_of_names({"running", "completed", "failed", "cancelling", "cancelled"});
    p["partial_work"] = nullable("string");
    p["done"] = count();
    p["total"] = count();
    p["error"] = nullable("object");
    p["trash"] = trash();
    if (name == "rm") {
      p["paths"] = array_of(text());
      p["cut"] = flag();
      p["dry_run"] = flag();
    }
  } else if (name == "stat" || name == "read") {
    p["size"] = count();
    p["etag"] = nullable("string");
    p["mtime"] = nullable("integer");
    p["is_dir"] = flag();
    p["content_type"] = nullable("string");
    // These keys match the ones read adds for text, binary and image results.
    if (name == "read") {
      p["kind"] = one_of_names({"text", "binary", "image"});
      p["lines"] = array_of(line());
      p["bytes"] = count();
      p["truncated"] = flag();
      p["fetched_cut"] = flag();
      p["cursor"] = nullable("string");
      p["next_offset"] = nullable("integer");
      // `const` allows only "share", the one value read writes for binary content.
      p["suggested_tool"] = {{"const", "share"}};
    }
  } else if (name == "write" || name == "edit") {
    p["bytes"] = count();
    p["etag"] = nullable("string");
    p["strength"] = one_of_names({"strong", "weak"});
    p["trash"] = trash();
    if (name == "edit") p["replacements"] = count();
  } else if (name == "share") {
    p["url"] = text();
    p["ttl"] = count();
  } else if (name == "ls" || name == "glob" || name == "search" || name == "grep") {
    p["source"] = one_of_names({"index", "live", "mixed"});
    p["index_age"] = nullable("integer");
    // `index` validates as either an index-state object or an array of objects.
    p["index"] = {{"oneOf", {index_state(), array_of(object())}}};
    p["cut"] = flag();
    p["cursor"] = nullable("string");
    // grep reports matches and scan counters, while ls, glob and search report entries and totals.
    if (name == "grep") {
      p["matches"] = array_of({{"type", "object"},
                               {"required", {"path", "line", "text", "context"}},
                               {"properties",
                                {{"path", text()}, {"line", count()}, {"text", text()}, {"context", array_of(line())}}}});
      p["scanned"] = count();
      p["bytes"] = count();
      p["skipped"] = {{"type", "object"},
                      {"properties",
                       {{"binary", count()}, {"too_large", count()}, {"glob", count()}, {"backend", count()},
                        {"budget", count()}}}};
    } else {
      p["entries"] = array_of(entry());
      p["totals"] = nullable("object");
    }
  } else if (name == "mounts") {
    p["limits"] = object();
    p["mounts"] = array_of(mount());
  }
  // Names that match no branch fall through to a schema holding only `path`.
  return p;
}

}  // namespace

// `output_key` is the one property required inside `data`; every other data property is optional.
json output(std::string_view name, std::string_view output_key) {
  json data = {{"type", "object"},
               {"required", json::array({std::string(output_key)})},
               {"properties", data_properties(name)}};
  // `ok` alone is required at the top, and the `oneOf` forces `data` when `ok` is true and `error`
  // when it is false.
  return {{"type", "object"},
          {"required", {"ok"}},
          {"properties", {{"ok", flag()}, {"data", std::move(data)}, {"error", error()}}},
          {"oneOf",
           {{{"required", {"data"}}, {"properties", {{"ok", {{"const", true}}}}}},
            {{"required", {"error"}}, {"properties", {{"ok", {{"const", false}}}}}}}}};
}

}  // namespace wexa::agent::tools::schemas
