/*
 * Holds a storage failure as a kind, an operation, a message, a status, an attempt count, ordered
 * name/value context and an optional source. Chainable setters return the same object. Their
 * rvalue overloads let a chain run on a temporary and still yield an rvalue to throw or return.
 * message() builds the text; kind_name and status_name give the enum names it uses.
 */
#include "wexa/s3/error.h"

#include <charconv>

namespace wexa::s3 {

StorageError::StorageError(Kind kind, std::string operation, std::string message)
    : kind_(kind), operation_(std::move(operation)), message_(std::move(message)) {}

StorageError& StorageError::temporary() & {
  status_ = Status::Temporary;
  return *this;
}
// Inside the body `*this` is an lvalue, so this calls the & overload and then moves its result
// back out.
StorageError&& StorageError::temporary() && { return std::move(temporary()); }

StorageError& StorageError::with_status(Status status) & {
  status_ = status;
  return *this;
}

StorageError& StorageError::with_attempts(unsigned attempts) & {
  attempts_ = attempts;
  return *this;
}

StorageError& StorageError::with_context(std::string name, std::string value) & {
  context_.emplace_back(std::move(name), std::move(value));
  return *this;
}
StorageError&& StorageError::with_context(std::string name, std::string value) && {
  return std::move(with_context(std::move(name), std::move(value)));
}

StorageError& StorageError::with_source(std::string source) & {
  source_ = std::move(source);
  return *this;
}
StorageError&& StorageError::with_source(std::string source) && {
  return std::move(with_source(std::move(source)));
}

// The scan is linear and the first entry wins when a name was added more than once.
std::optional<std::string_view> StorageError::context_value(std::string_view name) const {
  for (const auto& [k, v] : context_) {
    if (k == name) return std::string_view(v);
  }
  return std::nullopt;
}

// Reads the "status" context entry as a number. The whole text must parse: "404" gives 404, while
// "404x" or "" give nullopt.
std::optional<int> StorageError::http_status() const {
  std::optional<std::string_view> v = context_value("status");
  if (!v) return std::nullopt;
  int status = 0;
  auto [end, ec] = std::from_chars(v->data(), v->data() + v->size(), status);
  if (ec != std::errc() || end != v->data() + v->size()) return std::nullopt;
  return status;
}

// Example: "NotFound (temporary) at read, context: { status: 404 } => no such key, source: x"; the
// context, message and source parts are left out when they are empty or unset.
std::string StorageError::message() const {
  std::string out;
  out.reserve(96 + message_.size());
  out += kind_name(kind_);
  out += " (";
  out += status_name(status_);
  out += ") at ";
  out += operation_;
  if (!context_.empty()) {
    out += ", context: { ";
    for (std::size_t i = 0; i < context_.size(); ++i) {
      if (i > 0) out += ", ";
      out += context_[i].first;
      out += ": ";
      out += context_[i].second;
    }
    out += " }";
  }
  if (!message_.empty()) {
    out += " => ";
    out += message_;
  }
  if (source_) {
    out += ", source: ";
    out += *source_;
  }
  return out;
}

std::string_view kind_name(StorageError::Kind kind) {
  using K = StorageError::Kind;
  switch (kind) {
    case K::Unexpected: return "Unexpected";
    case K::Unsupported: return "Unsupported";
    case K::ConfigInvalid: return "ConfigInvalid";
    case K::NotFound: return "NotFound";
    case K::PermissionDenied: return "PermissionDenied";
    case K::IsADirectory: return "IsADirectory";
    case K::NotADirectory: return "NotADirectory";
    case K::AlreadyExists: return "AlreadyExists";
    case K::RateLimited: return "RateLimited";
    case K::IsSameFile: return "IsSameFile";
    case K::ConditionNotMatch: return "ConditionNotMatch";
    case K::RangeNotSatisfied: return "RangeNotSatisfied";
    case K::Conflict: return "Conflict";
  }
  // Fallback for a value outside the listed enumerators.
  return "Unexpected";
}

std::string_view status_name(StorageError::Status status) {
  switch (status) {
    case StorageError::Status::Permanent: return "permanent";
    case StorageError::Status::Temporary: return "temporary";
    case StorageError::Status::Persistent: return "persistent";
  }
  return "permanent";
}

std::optional<StorageError::Kind> storage_kind(const Error& e) {
  // Returns nullopt when `e` holds no StorageError.
  const StorageError* s = e.find<StorageError>();
  if (!s) return std::nullopt;
  return s->kind();
}

}  // namespace wexa::s3
