#include "wexa/vfs/path.h"

#include "wexa/text.h"
#include "wexa/vfs/errors.h"

namespace wexa::vfs {

namespace {

constexpr std::string_view TRASH_SEGMENT = ".jorvo-trash";

[[noreturn]] void invalid_path() { fail_with(VfsError::invalid_path()); }

bool has_forbidden_char(std::string_view text) {
  for (char32_t c : text::decode(text)) {
    if (c < 0x20 || c == 0x7F || (c >= 0x80 && c <= 0x9F) || c == U'\\') return true;
  }
  return false;
}

// Calls f on every "/"-separated segment of `s`, stopping when f says false.
template <class F>
bool all_segments(std::string_view s, F f) {
  for (;;) {
    std::size_t slash = s.find('/');
    if (!f(s.substr(0, slash))) return false;
    if (slash == std::string_view::npos) return true;
    s.remove_prefix(slash + 1);
  }
}

}  // namespace

VPath VPath::parse(std::string_view input) {
  // Invalid UTF-8 would otherwise be repaired into some other path.
  if (!text::valid_utf8(input)) invalid_path();
  std::string text = text::nfc(input);
  if (text.empty() || text.front() != '/') invalid_path();
  if (has_forbidden_char(text)) invalid_path();
  if (text == "/") return VPath();

  std::string_view rest = std::string_view(text).substr(1);
  if (rest.ends_with('/')) rest.remove_suffix(1);
  bool segments_ok = all_segments(rest, [](std::string_view seg) {
    return !seg.empty() && seg != "." && seg != "..";
  });
  if (!segments_ok) invalid_path();

  std::string_view body = std::string_view(text).substr(1);
  std::size_t slash = body.find('/');
  std::string_view mount = body.substr(0, slash);
  std::string_view key = slash == std::string_view::npos ? std::string_view() : body.substr(slash + 1);
  if (key.size() > MAX_KEY_BYTES) invalid_path();
  if (!all_segments(key, [](std::string_view seg) { return seg != TRASH_SEGMENT; })) invalid_path();
  return VPath(std::string(mount), std::string(key));
}

std::string VPath::str() const {
  if (mount_.empty()) return "/";
  return path::join(mount_, key_);
}

std::ostream& operator<<(std::ostream& os, const VPath& path) { return os << path.str(); }

std::string_view debug(MountMode mode) {
  switch (mode) {
    case MountMode::Read: return "Read";
    case MountMode::Write: return "Write";
    case MountMode::Full: return "Full";
  }
  return "Read";
}

std::ostream& operator<<(std::ostream& os, MountMode mode) { return os << debug(mode); }

std::string Mount::backend_key(const VPath& path) const {
  if (path.mount() != name) fail_with(VfsError::outside_workspace());
  std::string key = path::prefix(prefix);
  key += path.key();
  // The bound covers the prefix too: a valid workspace key can still be too long here.
  if (key.size() > MAX_KEY_BYTES) invalid_path();
  return key;
}

VPath Mount::virtual_path(std::string_view key) const {
  while (key.starts_with('/')) key.remove_prefix(1);
  std::string normalised = path::prefix(prefix);
  if (!key.starts_with(normalised)) fail("outside mount prefix");
  std::string_view rest = key.substr(normalised.size());
  VPath path = VPath::parse(path::join(name, rest));
  // The parse composes decomposed text: such a key would come back as the
  // path of another object (its composed twin) or of none.
  if (path.key() != rest) invalid_path();
  return path;
}

std::string Mount::namespace_key() const {
  std::string_view chosen_bucket = text::is_blank(bucket) ? profile.bucket : bucket;
  std::string out;
  out += text::trim(profile.endpoint);
  out += '\n';
  out += text::trim(profile.region);
  out += '\n';
  out += text::trim(chosen_bucket);
  out += '\n';
  out += text::trim(profile.root);
  return out;
}

bool Mount::overlaps(const Mount& other) const {
  if (namespace_key() != other.namespace_key()) return false;
  std::string a = path::prefix(prefix);
  std::string b = path::prefix(other.prefix);
  return a.starts_with(b) || b.starts_with(a);
}

}  // namespace wexa::vfs

namespace wexa::vfs::path {

std::string prefix(std::string_view configured) {
  std::string_view p = text::trim(configured);
  while (p.starts_with('/')) p.remove_prefix(1);
  while (p.ends_with('/')) p.remove_suffix(1);
  if (p.empty()) return {};
  std::string out(p);
  out += '/';
  return out;
}

std::string join(std::string_view mount, std::string_view key) {
  std::string out;
  out.reserve(mount.size() + key.size() + 2);
  out += '/';
  out += mount;
  out += '/';
  out += key;
  return out;
}

std::string folder_key(std::string key) {
  if (!key.empty() && !key.ends_with('/')) key.push_back('/');
  return key;
}

}  // namespace wexa::vfs::path
