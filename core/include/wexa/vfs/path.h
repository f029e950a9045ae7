// Workspace paths and mounts: the client's names ("/<mount>/<key>") and the
// pure translations between them and storage (backend keys, namespace keys).
//
// Nothing here does I/O, locks or keeps state. Refusals throw wexa::Error
// carrying a VfsError (InvalidPath, OutsideWorkspace), except the plain error
// "outside mount prefix" of Mount::virtual_path.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include "wexa/error.h"
#include "wexa/profile.h"
#include "wexa/vfs/errors.h"

namespace wexa::vfs {

// The longest backend key, and so the longest workspace key, in UTF-8 bytes.
inline constexpr std::size_t MAX_KEY_BYTES = 1024;

// A validated workspace path. VPath::parse is the only way to make one other
// than the root, so these hold for every value: both texts are NFC; no
// control character (below U+0020, U+007F, U+0080 to U+009F) and no "\"; no
// empty, "." or ".." segment; the key is at most MAX_KEY_BYTES and has no
// ".jorvo-trash" segment. A plain value, safe to share between threads.
class VPath {
 public:
  // The workspace root "/".
  VPath() = default;

  // The path named by `text`, normalised to NFC first. Throws InvalidPath for
  // anything that breaks the rules above, for text not starting with "/", and
  // for text that is not UTF-8.
  static VPath parse(std::string_view text);

  // The first segment; empty only for the root.
  const std::string& mount() const { return mount_; }
  // Everything after "/<mount>/", keeping a trailing "/"; empty for the root
  // and for a mount root ("/docs" and "/docs/").
  const std::string& key() const { return key_; }
  bool is_root() const { return mount_.empty(); }

  // "/" for the root, else "/<mount>/<key>": "/docs" prints as "/docs/". This
  // is the form cursors and listings carry.
  std::string str() const;

  friend bool operator==(const VPath&, const VPath&) = default;

 private:
  friend struct Mount;

  VPath(std::string mount, std::string key) : mount_(std::move(mount)), key_(std::move(key)) {}

  // The path named by `text`, or none with `why` set to the rule it breaks
  // (a clause such as "it has an empty segment"). Throws nothing.
  static std::optional<VPath> check(std::string_view text, std::string_view& why);

  std::string mount_;
  std::string key_;
};

std::ostream& operator<<(std::ostream& os, const VPath& path);

// What a mount permits, in increasing order.
enum class MountMode : std::uint8_t {
  Read = 0,   // reading only
  Write = 1,  // also creating and overwriting files and folders
  Full = 2,   // also deleting and moving away
};

// "Read", "Write" or "Full".
std::string_view debug(MountMode mode);
std::ostream& operator<<(std::ostream& os, MountMode mode);

// One mount of the workspace, as configured. A plain value: copying copies
// the profile too. Vfs::new checks the name and prefix; nothing here does.
struct Mount {
  std::string name;
  Profile profile;
  std::string bucket;  // override as configured; blank means the profile's bucket
  std::string prefix;  // as configured; normalised by path::prefix at every use
  MountMode mode = MountMode::Read;

  // The storage key of `path`: the normalised prefix and the path's key.
  // Throws OutsideWorkspace when the path's mount is not this one (the root
  // included) and InvalidPath when the result exceeds MAX_KEY_BYTES.
  std::string backend_key(const VPath& path) const;

  // The workspace path of a backend key (leading "/"s ignored). Throws the
  // plain error "outside mount prefix" for a key not under the prefix, and
  // InvalidPath when the key makes no valid workspace path, or one that
  // leads back to another key (a decomposed key, which the parse composes).
  VPath virtual_path(std::string_view key) const;

  // The same, or none where virtual_path throws: such keys are not shown.
  std::optional<VPath> find_virtual_path(std::string_view key) const;

  // The refusal of a folder operation (copy, move, delete) that met `key`, a
  // backend key below the backend folder key `folder_key` that virtual_path
  // refuses: InvalidPath, whose detail names the folder's workspace path, the
  // key as the mount sees it (without the prefix; JSON-escaped, so that
  // control characters and decomposed accents show) and the reason, and says
  // that nothing was changed. Shows no prefix, bucket or endpoint.
  Error unnamed_key_error(std::string_view folder_key, std::string_view key) const;

  // The storage identity: endpoint, region, bucket and root, each trimmed,
  // joined by "\n". Mounts sharing it share storage clients, the catalogue's
  // namespace and the name index. (Named namespace_key because `namespace`
  // is a C++ keyword.)
  std::string namespace_key() const;

  // Whether the two mounts can see the same objects: same namespace key, and
  // one normalised prefix starts with the other. A mount overlaps itself.
  bool overlaps(const Mount& other) const;

 private:
  // virtual_path without throwing: the path, or none with `why` set.
  std::optional<VPath> named(std::string_view key, std::string_view& why) const;
};

}  // namespace wexa::vfs

namespace wexa::vfs::path {

// The normalised form of a configured prefix: trimmed, without leading and
// trailing "/", and then, unless empty, with one "/" appended. Inner "//"
// stays (Vfs::new refuses it).
std::string prefix(std::string_view configured);

// "/<mount>/<key>": the text of the workspace path of `key` (relative to the
// mount) on the mount named `mount`. Checks nothing; VPath::parse does.
std::string join(std::string_view mount, std::string_view key);

// The folder form of a backend key: `key` with one "/" appended unless it
// ends in one already; the empty key (the bucket root) stays empty. Keys made
// by Mount::backend_key never end in more than one "/".
std::string folder_key(std::string key);

}  // namespace wexa::vfs::path
