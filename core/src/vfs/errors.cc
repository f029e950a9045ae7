/*
 * Builds VfsError values for the kinds that carry extra data, and renders any VfsError as a
 * user-facing message or a debug string. Each factory fills only the field its kind uses, and
 * debug() prints just those fields, with strings escaped by quoted(). vfs_kind lets callers ask a
 * general Error for its VfsError kind.
 */
#include "wexa/vfs/errors.h"

namespace wexa::vfs {

VfsError VfsError::conflict(std::optional<std::string> current_etag, bool changed) {
  VfsError e(Kind::Conflict);
  e.current_etag_ = std::move(current_etag);
  e.changed_ = changed;
  return e;
}

VfsError VfsError::invalid_path(std::string detail) {
  VfsError e(Kind::InvalidPath);
  e.detail_ = std::move(detail);
  return e;
}

VfsError VfsError::restore_conflict(std::string suggested) {
  VfsError e(Kind::RestoreConflict);
  e.suggested_ = std::move(suggested);
  return e;
}

// The return after the switch is reached only when kind_ holds a value that no case lists.
std::string_view VfsError::message() const {
  switch (kind_) {
    case Kind::OutsideWorkspace: return "outside workspace";
    case Kind::Cancelled: return "job cancelled; partial work remains";
    case Kind::ReadOnly: return "mount permissions refuse this operation";
    case Kind::InvalidPath: return "invalid workspace path";
    case Kind::InvalidArgument: return "invalid argument";
    case Kind::Conflict: return "precondition conflict";
    case Kind::RestoreConflict: return "original path is occupied";
    case Kind::IndexUnavailable: return "index unavailable; open Wexa to index this mount";
    case Kind::LimitReached:
      return "live enumeration exceeds 100000 entries; use glob or a narrower path";
  }
  return "invalid argument";
}

namespace {
// Escapes only quotes and backslashes; for example, a"b\c becomes "a\"b\\c" with the outer quotes
// added.
std::string quoted(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}
}  // namespace

std::string VfsError::debug() const {
  switch (kind_) {
    case Kind::OutsideWorkspace: return "OutsideWorkspace";
    case Kind::Cancelled: return "Cancelled";
    case Kind::ReadOnly: return "ReadOnly";
    case Kind::InvalidPath: return "InvalidPath";
    case Kind::InvalidArgument: return "InvalidArgument";
    case Kind::Conflict:
      // An absent etag prints as None, a present one as Some("...").
      return "Conflict { current_etag: " +
             (current_etag_ ? "Some(" + quoted(*current_etag_) + ")" : std::string("None")) +
             ", changed: " + (changed_ ? "true" : "false") + " }";
    case Kind::RestoreConflict: return "RestoreConflict { suggested: " + quoted(suggested_) + " }";
    case Kind::IndexUnavailable: return "IndexUnavailable";
    case Kind::LimitReached: return "LimitReached";
  }
  return "InvalidArgument";
}

// Yields nullopt when the error holds no VfsError, so callers can tell other failures apart.
std::optional<VfsError::Kind> vfs_kind(const Error& e) {
  if (const VfsError* v = e.find<VfsError>()) return v->kind();
  return std::nullopt;
}

}  // namespace wexa::vfs
