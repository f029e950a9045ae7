// The error object the client sees, its mapping from internal errors, and its
// redaction before it leaves the process.
#pragma once

#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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
  //
  // Only a BackendError with a text message is rewritten, and every rewrite
  // is planned on the original message: the connection strings (each in its
  // three forms, endpoint host with and without port included) are marked
  // first and every merged run becomes one "[redacted]"; then the keys and
  // prefixes that do not touch a run are replaced, keys before prefixes and
  // longer before shorter, none overlapping another. Text put in is never
  // searched again, so a short key cannot rewrite letters inside a secret or
  // inside a path written for another key. Then the wording classifies it.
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

namespace errors {

// `text` with every occurrence of `needle`, of its percent-encoded form and
// of that form with lower-case escapes, left to right without overlap,
// replaced by `replacement` taken literally. Case-sensitive. An empty needle
// changes nothing.
std::string replace_backend_text(std::string_view text, std::string_view needle,
                                 std::string_view replacement);

// The three forms replace_backend_text looks for: the needle, its percent
// encoding (unreserved ASCII kept, every other byte "%XX") and that encoding
// with lower-case hex digits. Equal when the needle needs no encoding.
std::vector<std::string> backend_text_forms(std::string_view needle);

// The HTTP status of the first "status: 503", "status=503", "status code 503"
// or "(503)" in `text`; none without one, or when its digits are decimal
// digits of another script.
std::optional<std::uint16_t> provider_status(std::string_view text);

}  // namespace errors

}  // namespace wexa::agent
