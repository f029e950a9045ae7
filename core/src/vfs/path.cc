/*
 * Validates workspace paths of the form "/mount/key" and maps them to and from backend keys under
 * a mount's prefix. VPath::check runs every rule in order and reports the first refusal through
 * `why`; parse turns a refusal into an invalid-path error. Mount::named does the reverse mapping,
 * stripping the prefix and re-checking the result as a workspace path. virtual_path,
 * find_virtual_path and unnamed_key_error differ only in how they handle a refusal. namespace_key
 * and overlaps compare mounts by storage namespace and prefix.
 */
#include "wexa/vfs/path.h"

#include <nlohmann/json.hpp>

#include "wexa/text.h"
#include "wexa/vfs/errors.h"

namespace wexa::vfs {

namespace {

constexpr std::string_view TRASH_SEGMENT = ".jorvo-trash";
constexpr std::string_view OUTSIDE_PREFIX = "it lies outside the mount's prefix";

[[noreturn]] void invalid_path() { fail_with(VfsError::invalid_path()); }

// Why `text` may not hold one of its characters; empty when it may hold all.
std::string_view forbidden_char(std::string_view text) {
  // The input is already known to be UTF-8 here, so decoding cannot misread bytes. Refused are the
  // C0 range, DEL and the C1 range 0x80–0x9F.
  for (char32_t c : text::decode(text)) {
    if (c < 0x20 || c == 0x7F || (c >= 0x80 && c <= 0x9F)) return "it holds a control character";
    if (c == U'\\') return "it holds a backslash";
  }
  return {};
}

// Why `seg` may not be a segment; empty when it may.
std::string_view bad_segment(std::string_view seg) {
  if (seg.empty()) return "it has an empty segment";
  if (seg == ".") return R"(it has a "." segment)";
  if (seg == "..") return R"(it has a ".." segment)";
  return {};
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

// The order matters: UTF-8 is checked before NFC composition, and every later check sees the
// composed text, so the stored key is the composed form.
std::optional<VPath> VPath::check(std::string_view input, std::string_view& why) {
  // Invalid UTF-8 would otherwise be repaired into some other path.
  if (!text::valid_utf8(input)) {
    why = "it is not UTF-8";
    return std::nullopt;
  }
  std::string text = text::nfc(input);
  if (text.empty() || text.front() != '/') {
    why = R"(it does not start with "/")";
    return std::nullopt;
  }
  why = forbidden_char(text);
  if (!why.empty()) return std::nullopt;
  if (text == "/") return VPath();

  // A single trailing slash (folder form) is allowed, so it is dropped before the segment checks.
  // "/m//" leaves "m/", whose empty last segment is refused.
  std::string_view rest = std::string_view(text).substr(1);
  if (rest.ends_with('/')) rest.remove_suffix(1);
  // The walk stops at the first bad segment, so `why` keeps that segment's reason.
  all_segments(rest, [&why](std::string_view seg) {
    why = bad_segment(seg);
    return why.empty();
  });
  if (!why.empty()) return std::nullopt;

  // The key keeps any trailing slash: "/m/a/b/" gives mount "m" and key "a/b/", and "/m" gives an
  // empty key, the mount root.
  std::string_view body = std::string_view(text).substr(1);
  std::size_t slash = body.find('/');
  std::string_view mount = body.substr(0, slash);
  std::string_view key = slash == std::string_view::npos ? std::string_view() : body.substr(slash + 1);
  if (key.size() > MAX_KEY_BYTES) {
    why = "it is longer than 1024 bytes";
    return std::nullopt;
  }
  // Only the key is searched, so this check ignores the mount name. A trailing slash adds an empty
  // last segment, which never matches.
  if (!all_segments(key, [](std::string_view seg) { return seg != TRASH_SEGMENT; })) {
    why = R"(it has a ".jorvo-trash" segment)";
    return std::nullopt;
  }
  return VPath(std::string(mount), std::string(key));
}

VPath VPath::parse(std::string_view input) {
  std::string_view why;
  std::optional<VPath> path = check(input, why);
  if (!path) invalid_path();
  return std::move(*path);
}

std::string VPath::str() const {
  // An empty mount name is the root "/". Otherwise join makes "/m/" for a mount root.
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
  // Reached only for a value outside the three named modes.
  return "Read";
}

std::ostream& operator<<(std::ostream& os, MountMode mode) { return os << debug(mode); }

std::string Mount::backend_key(const VPath& path) const {
  // A path of another mount cannot be mapped with this mount's prefix.
  if (path.mount() != name) fail_with(VfsError::outside_workspace());
  std::string key = path::prefix(prefix);
  key += path.key();
  // The bound covers the prefix too: a valid workspace key can still be too long here.
  if (key.size() > MAX_KEY_BYTES) invalid_path();
  return key;
}

// With a configured prefix of "/data/", normalised to "data/", the key "data/x/y.txt" gives rest
// "x/y.txt", which is checked as "/m/x/y.txt". An empty prefix accepts every key.
std::optional<VPath> Mount::named(std::string_view key, std::string_view& why) const {
  while (key.starts_with('/')) key.remove_prefix(1);
  std::string normalised = path::prefix(prefix);
  if (!key.starts_with(normalised)) {
    why = OUTSIDE_PREFIX;
    return std::nullopt;
  }
  std::string_view rest = key.substr(normalised.size());
  std::optional<VPath> path = VPath::check(path::join(name, rest), why);
  // The parse composes decomposed text: such a key would come back as the
  // path of another object (its composed twin) or of none.
  if (path && path->key() != rest) {
    why = "its Unicode is decomposed (not NFC)";
    return std::nullopt;
  }
  return path;
}

VPath Mount::virtual_path(std::string_view key) const {
  std::string_view why;
  std::optional<VPath> path = named(key, why);
  if (path) return std::move(*path);
  // Only a key outside the prefix gets the plain failure. Every other refusal is an invalid path.
  if (why == OUTSIDE_PREFIX) fail("outside mount prefix");
  invalid_path();
}

std::optional<VPath> Mount::find_virtual_path(std::string_view key) const {
  std::string_view why;
  return named(key, why);
}

Error Mount::unnamed_key_error(std::string_view folder_key, std::string_view key) const {
  std::string_view why;
  std::optional<VPath> path = named(key, why);
  if (path) why = "none";  // callers pass refused keys only
  const std::string normalised = path::prefix(prefix);
  // The prefix is stripped so the message shows workspace-relative text.
  std::string_view folder = folder_key.starts_with(normalised) ? folder_key.substr(normalised.size()) : folder_key;
  std::string_view shown = key.starts_with(normalised) ? key.substr(normalised.size()) : key;
  // ASCII-only escapes make a tab or a combining accent visible; bytes that
  // are not UTF-8 show as U+FFFD, which the reason then explains.
  std::string quoted = nlohmann::json(std::string(shown)).dump(-1, ' ', /*ensure_ascii=*/true,
                                                               nlohmann::json::error_handler_t::replace);
  std::string detail = "folder " + path::join(name, folder) + " holds the key " + quoted +
                       ", which no workspace path can name: " + std::string(why) + "; nothing was changed";
  return Error::of(VfsError::invalid_path(std::move(detail)));
}

std::string Mount::namespace_key() const {
  // A blank mount bucket falls back to the profile's bucket. The four trimmed fields are joined by
  // newlines, so mounts that agree on all four share a namespace key.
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
  // Normalised prefixes end in "/", so "data/" and "data2/" do not overlap, while "data/" and
  // "data/x/" do. An empty prefix overlaps every prefix in the namespace.
  return a.starts_with(b) || b.starts_with(a);
}

}  // namespace wexa::vfs

namespace wexa::vfs::path {

std::string prefix(std::string_view configured) {
  // Surrounding spaces and slashes are removed: " /a/b/ " becomes "a/b/", and "" or "/" becomes
  // "".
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
  // An empty key, the mount root, stays empty, and "a" becomes "a/".
  if (!key.empty() && !key.ends_with('/')) key.push_back('/');
  return key;
}

}  // namespace wexa::vfs::path
