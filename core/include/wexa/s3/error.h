// The S3 client's typed error. It travels inside a wexa::Error (Error::of),
// whose innermost message is the text form below; callers find it with
// find<StorageError>() under any number of context phrases.
//
// Text form, relied upon by the agent's error mapping and redaction:
//   Kind (status) at operation[, context: { name: value, ... }][ => message][, source: cause]
// for example
//   NotFound (permanent) at stat, context: { status: 404, endpoint: http://h:9000, bucket: b, path: a/x.txt } => NoSuchKey: The specified key does not exist.
// When the service answered, the first context pair is "status" with the
// three-digit HTTP status. Pairs named "path", "from" and "to" hold keys
// relative to the client's root. No credential ever appears in the text.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "wexa/error.h"

namespace wexa::s3 {

class StorageError {
 public:
  // Printed under these exact names.
  enum class Kind : std::uint8_t {
    Unexpected,
    Unsupported,
    ConfigInvalid,
    NotFound,
    PermissionDenied,
    IsADirectory,
    NotADirectory,
    AlreadyExists,
    RateLimited,
    IsSameFile,
    ConditionNotMatch,
    RangeNotSatisfied,
    Conflict,
  };
  // Temporary errors are worth retrying; only the retry layer reads it.
  enum class Status : std::uint8_t { Permanent, Temporary, Persistent };

  StorageError(Kind kind, std::string operation, std::string message = {});

  StorageError& temporary() &;
  StorageError&& temporary() &&;
  StorageError& with_status(Status status) &;
  StorageError& with_context(std::string name, std::string value) &;
  StorageError&& with_context(std::string name, std::string value) &&;
  StorageError& with_source(std::string source) &;
  StorageError&& with_source(std::string source) &&;

  Kind kind() const { return kind_; }
  Status status() const { return status_; }
  bool is_temporary() const { return status_ == Status::Temporary; }
  const std::string& operation() const { return operation_; }
  const std::vector<std::pair<std::string, std::string>>& context() const { return context_; }
  // The value of the first context pair called `name`, if any.
  std::optional<std::string_view> context_value(std::string_view name) const;
  // The message part alone (may be empty).
  const std::string& detail() const { return message_; }
  const std::optional<std::string>& source() const { return source_; }
  // The HTTP status the service answered with, when it answered.
  std::optional<int> http_status() const;
  // How many attempts the request took before it failed (1: no retry). A
  // failure after a retry may follow an attempt that took effect.
  unsigned attempts() const { return attempts_; }
  StorageError& with_attempts(unsigned attempts) &;

  // The full text form (what Error::of shows).
  std::string message() const;

 private:
  Kind kind_;
  Status status_ = Status::Permanent;
  std::string operation_;
  std::vector<std::pair<std::string, std::string>> context_;
  std::string message_;
  std::optional<std::string> source_;
  unsigned attempts_ = 1;
};

std::string_view kind_name(StorageError::Kind kind);
std::string_view status_name(StorageError::Status status);

// The StorageError carried by `e`, if any.
inline const StorageError* storage_error(const Error& e) { return e.find<StorageError>(); }
std::optional<StorageError::Kind> storage_kind(const Error& e);
inline bool has_kind(const Error& e, StorageError::Kind kind) { return storage_kind(e) == kind; }

}  // namespace wexa::s3
