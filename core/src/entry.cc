/*
 * Wraps strings in shared immutable storage and turns backend listing records into Entry values,
 * taking the name from the path's last segment and normalising size and etag.
 */
#include "wexa/entry.h"

namespace wexa {

namespace {
const std::shared_ptr<const std::string>& empty_text() {
  // Allocated once and never destroyed, so every default SharedStr points at this same empty
  // string.
  static const auto* e = new std::shared_ptr<const std::string>(std::make_shared<std::string>());
  return *e;
}
}  // namespace

SharedStr::SharedStr() : p_(empty_text()) {}
SharedStr::SharedStr(std::string s) : p_(std::make_shared<const std::string>(std::move(s))) {}
SharedStr::SharedStr(std::string_view s) : p_(std::make_shared<const std::string>(s)) {}
SharedStr::SharedStr(const char* s) : p_(std::make_shared<const std::string>(s)) {}

}  // namespace wexa

namespace wexa::storage {

std::string_view last_segment(std::string_view path) {
  // A folder key names the segment before its final "/"; "a//" thus names "".
  if (!path.empty() && path.back() == '/') path.remove_suffix(1);
  auto slash = path.rfind('/');
  // For example, "a/b/c" gives "c", "a/b/" gives "b", and "abc", having no slash, gives itself.
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

std::string_view strip_etag_quotes(std::string_view etag) {
  // Only a matching pair goes: "\"x\"" gives x, while "\"x" stays unchanged.
  if (etag.size() >= 2 && etag.front() == '"' && etag.back() == '"') {
    return etag.substr(1, etag.size() - 2);
  }
  return etag;
}

Entry Entry::from_backend(const BackendEntry& b) {
  Entry e;
  e.path = SharedStr(b.path);
  e.name = SharedStr(last_segment(b.path));
  e.is_dir = b.is_dir;
  // Folders always get size 0, and so does a file whose size is missing.
  e.size = b.is_dir ? 0 : b.size.value_or(0);
  e.modified = b.last_modified;
  if (b.etag) e.etag = SharedStr(strip_etag_quotes(*b.etag));
  return e;
}

}  // namespace wexa::storage
