// The error object the client sees, its mapping from internal errors, and its
// redaction before it leaves the process.
#pragma once

#include <cstdint>
#include <exception>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "wexa/error.h"
#include "wexa/vfs/vfs.h"

namespace wexa::agent {

// One JSON object with `code` and `message` (and, by code, `current_etag`,
// `retryable`, `size`, `suggested_tool`; tools may add keys). Thrown by the
// tools and the dispatcher; a plain value otherwise.
class ToolError : public std::exception {
 public:
  // `code` and `message`; "Conflict" adds current_etag null, "BackendError"
  // retryable false. (Named create because `new` is a C++ keyword.)
  static ToolError create(std::string code, std::string message);
  static ToolError conflict_case(std::optional<std::string> current_etag, bool changed);
  static ToolError too_large(std::uint64_t size);
  // Maps any error; never fails.
  static ToolError from(const std::exception& error);

  // The error with backend keys, prefixes, endpoints, buckets and secrets
  // rewritten for the client. A redacted error passes unchanged.
  ToolError redact(const vfs::Vfs& vfs) const;

  const nlohmann::json& json() const { return object_; }
  nlohmann::json& json() { return object_; }
  bool redacted() const { return redacted_; }
  const char* what() const noexcept override;

 private:
  nlohmann::json object_ = nlohmann::json::object();
  bool redacted_ = false;
  mutable std::string what_;
};

}  // namespace wexa::agent
