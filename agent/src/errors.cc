// The client's error object and its mapping from the program's errors.
#include "wexa/agent/errors.h"

#include <string_view>
#include <utility>

#include "wexa/s3/error.h"
#include "wexa/vfs/errors.h"

namespace wexa::agent {

namespace {

using s3::StorageError;
using vfs::VfsError;

// Used by from_storage when a stat, write or create_dir failure carries HTTP status 400.
constexpr std::string_view KEY_REJECTED =
    "the storage provider rejected this key (HTTP 400). Keys may be at most 1024 bytes, and some "
    "providers also limit each path segment to 255 bytes or refuse some characters; use a shorter "
    "name";

// Each VfsError kind gets a fixed code and text. The error's own message is never passed on; only
// InvalidPath's detail reaches the client.
ToolError from_vfs(const VfsError& e) {
  switch (e.kind()) {
    case VfsError::Kind::OutsideWorkspace:
      return ToolError::create("OutsideWorkspace", "path is outside this workspace");
    case VfsError::Kind::Cancelled:
      return ToolError::create("Cancelled", "job cancelled; partial work remains");
    case VfsError::Kind::ReadOnly:
      return ToolError::create("ReadOnly", "mount does not permit this operation");
    case VfsError::Kind::InvalidPath:
      // A detail names a key of a folder, as the mount shows keys.
      if (!e.detail().empty()) return ToolError::create("InvalidPath", e.detail());
      return ToolError::create(
          "InvalidPath",
          "use /<mount>/<key>; traversal, empty segments and reserved trash paths are refused");
    case VfsError::Kind::InvalidArgument:
      return ToolError::create("InvalidArgument", "invalid argument");
    case VfsError::Kind::Conflict:
      // The kind's current etag and changed flag choose between the two Conflict messages built by
      // conflict_case.
      return ToolError::conflict_case(e.current_etag(), e.changed());
    case VfsError::Kind::RestoreConflict:
      // The suggested path is the file system's business, not the client's.
      return ToolError::create("Conflict", "the original path is occupied");
    case VfsError::Kind::IndexUnavailable:
      return ToolError::create(
          "IndexUnavailable",
          "index unavailable; open Wexa to index the mount, or use ls with fresh:true");
    case VfsError::Kind::LimitReached:
      return ToolError::create("LimitReached",
                               "live enumeration exceeds 100000 entries; use glob or a narrower path");
  }
  // Reached only for a kind value outside the listed cases.
  return ToolError::create("BackendError", "operation failed");
}

// NotFound, AlreadyExists and ConditionNotMatch have their own answers. Any other kind is judged
// by the text of its message.
ToolError from_storage(const StorageError& e) {
  switch (e.kind()) {
    case StorageError::Kind::NotFound:
      return ToolError::create("NotFound", "workspace object not found");
    case StorageError::Kind::AlreadyExists:
      return ToolError::conflict_case(std::nullopt, false);
    case StorageError::Kind::ConditionNotMatch:
      return ToolError::conflict_case(std::nullopt, true);
    default:
      break;
  }
  std::string text = e.message();
  // For example, a message holding " at write" and "status: 400" becomes InvalidPath. A 400 from
  // any other operation stays a BackendError.
  bool key_op = text.find(" at stat") != std::string::npos ||
                text.find(" at write") != std::string::npos ||
                text.find(" at create_dir") != std::string::npos;
  if (key_op && text.find("status: 400") != std::string::npos) {
    return ToolError::create("InvalidPath", std::string(KEY_REJECTED));
  }
  ToolError out = ToolError::create(
      "BackendError", std::string(s3::kind_name(e.kind())) + ": " + text);
  out.json()["retryable"] = e.is_temporary();
  return out;
}

}  // namespace

// Conflict and BackendError always get current_etag and retryable, so callers may overwrite them.
// The checks come before the moves, which empty code.
ToolError ToolError::create(std::string code, std::string message) {
  ToolError e;
  if (code == "Conflict") e.object_["current_etag"] = nullptr;
  if (code == "BackendError") e.object_["retryable"] = false;
  e.object_["code"] = std::move(code);
  e.object_["message"] = std::move(message);
  return e;
}

ToolError ToolError::conflict_case(std::optional<std::string> current_etag, bool changed) {
  // With etag "abc" the message reads "changed since read; current_etag is abc", and "null" when
  // there is none. When changed is false, the message asks for overwrite or if_match.
  std::string message = changed
      ? "changed since read; current_etag is " + current_etag.value_or("null")
      : std::string("already exists; pass overwrite:true or if_match");
  ToolError e = create("Conflict", std::move(message));
  // The JSON field stays null unless an etag was given.
  if (current_etag) e.object_["current_etag"] = std::move(*current_etag);
  return e;
}

ToolError ToolError::too_large(std::uint64_t size) {
  ToolError e = create("TooLarge", "file exceeds the configured read cap");
  e.object_["size"] = size;
  e.object_["suggested_tool"] = "share";
  return e;
}

ToolError ToolError::from(const std::exception& error) {
  // A ToolError is returned as it stands. For an Error, VfsError is searched for first, so one
  // holding both kinds maps through from_vfs.
  if (const auto* tool = dynamic_cast<const ToolError*>(&error)) return *tool;
  if (const auto* general = dynamic_cast<const Error*>(&error)) {
    if (const VfsError* v = general->find<VfsError>()) return from_vfs(*v);
    if (const StorageError* s = general->find<StorageError>()) return from_storage(*s);
  }
  // Database, JSON and local failures: their text is ours, not the client's.
  return create("BackendError", "operation failed");
}

const char* ToolError::what() const noexcept {
  try {
    // Strings are used as they are. Other values are dumped, with invalid UTF-8 replaced.
    auto text = [](const nlohmann::json& v) {
      return v.is_string() ? v.get<std::string>() : v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    };
    // what_ is rebuilt on each call, so a pointer from an earlier call is invalidated.
    what_ = text(object_.value("code", nlohmann::json("BackendError"))) + ": " +
            text(object_.value("message", nlohmann::json("operation failed")));
  } catch (...) {
    // Any exception while building the text falls back to fixed text, keeping what() noexcept.
    what_ = "BackendError: operation failed";
  }
  return what_.c_str();
}

}  // namespace wexa::agent
