// The workspace file system's error kinds. A VfsError never travels alone: it
// rides inside a wexa::Error (Error::of), where callers find it with
// find<VfsError>() under any number of context phrases.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "wexa/error.h"

namespace wexa::vfs {

class VfsError {
 public:
  enum class Kind : std::uint8_t {
    OutsideWorkspace,
    Cancelled,
    ReadOnly,
    InvalidPath,
    InvalidArgument,
    Conflict,
    RestoreConflict,
    IndexUnavailable,
    LimitReached,
  };

  static VfsError outside_workspace() { return VfsError(Kind::OutsideWorkspace); }
  static VfsError cancelled() { return VfsError(Kind::Cancelled); }
  static VfsError read_only() { return VfsError(Kind::ReadOnly); }
  static VfsError invalid_path() { return VfsError(Kind::InvalidPath); }
  // InvalidPath with a detail for the client: which key of a folder stopped
  // an operation, and why (Mount::unnamed_key_error).
  static VfsError invalid_path(std::string detail);
  static VfsError invalid_argument() { return VfsError(Kind::InvalidArgument); }
  // `changed`: an expected etag did not match (true), or the target already exists (false).
  static VfsError conflict(std::optional<std::string> current_etag, bool changed);
  static VfsError restore_conflict(std::string suggested);
  static VfsError index_unavailable() { return VfsError(Kind::IndexUnavailable); }
  static VfsError limit_reached() { return VfsError(Kind::LimitReached); }

  Kind kind() const { return kind_; }
  // The kind's fixed message; fields never appear in it.
  std::string_view message() const;
  // The kind's name and, for Conflict and RestoreConflict, the fields by name.
  std::string debug() const;

  const std::optional<std::string>& current_etag() const { return current_etag_; }
  bool changed() const { return changed_; }
  const std::string& suggested() const { return suggested_; }
  // Empty unless given; never part of message() or debug().
  const std::string& detail() const { return detail_; }

 private:
  explicit VfsError(Kind kind) : kind_(kind) {}

  Kind kind_;
  std::optional<std::string> current_etag_;
  bool changed_ = false;
  std::string suggested_;
  std::string detail_;
};

// The VfsError kind carried by `e`, if any.
std::optional<VfsError::Kind> vfs_kind(const Error& e);
inline bool is_vfs(const Error& e, VfsError::Kind kind) { return vfs_kind(e) == kind; }

}  // namespace wexa::vfs
