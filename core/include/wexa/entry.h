// Listed entries and the two shapes in which listings travel: the batch
// stream and the listing factory.
#pragma once

#include <compare>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "wexa/async.h"
#include "wexa/result.h"

namespace wexa {

// An immutable, reference-counted text: copying shares it.
class SharedStr {
 public:
  SharedStr();
  SharedStr(std::string s);        // NOLINT: implicit by design
  SharedStr(std::string_view s);   // NOLINT
  SharedStr(const char* s);        // NOLINT

  const std::string& str() const { return *p_; }
  std::string_view view() const { return *p_; }
  operator std::string_view() const { return *p_; }  // NOLINT
  const char* c_str() const { return p_->c_str(); }
  bool empty() const { return p_->empty(); }
  std::size_t size() const { return p_->size(); }

  friend bool operator==(const SharedStr& a, const SharedStr& b) { return a.view() == b.view(); }
  friend std::strong_ordering operator<=>(const SharedStr& a, const SharedStr& b) {
    return a.view() <=> b.view();
  }
  friend bool operator==(const SharedStr& a, std::string_view b) { return a.view() == b; }
  friend bool operator==(const SharedStr& a, const std::string& b) { return a.view() == b; }
  friend bool operator==(const SharedStr& a, const char* b) { return a.view() == b; }

 private:
  std::shared_ptr<const std::string> p_;
};

}  // namespace wexa

template <>
struct std::hash<wexa::SharedStr> {
  std::size_t operator()(const wexa::SharedStr& s) const noexcept {
    return std::hash<std::string_view>{}(s.view());
  }
};

namespace wexa::storage {

// One entry of a storage listing, as the S3 client yields it.
struct BackendEntry {
  std::string path;                      // key relative to the client's root; folders end in "/"
  bool is_dir = false;                   // a common prefix or a folder marker
  std::optional<std::uint64_t> size;     // absent when the service sent none
  std::optional<std::int64_t> last_modified;  // Unix seconds
  std::optional<std::string> etag;       // exactly as sent, quotes included
};

// One listed object or folder. Cheap to copy: its texts are shared.
struct Entry {
  SharedStr path;  // backend key; the workspace path once handed to the agent
  SharedStr name;  // last segment without trailing "/"
  bool is_dir = false;
  std::uint64_t size = 0;
  std::optional<std::int64_t> modified;  // Unix seconds
  std::optional<SharedStr> etag;         // one pair of surrounding quotes removed

  static Entry from_backend(const BackendEntry& b);

  friend bool operator==(const Entry&, const Entry&) = default;
};

// The entry name of a key: its last segment, or for a key ending in "/" the
// segment before that "/".
std::string_view last_segment(std::string_view path);
// The etag with one pair of surrounding double quotes removed.
std::string_view strip_etag_quotes(std::string_view etag);

using Batch = std::vector<Entry>;
// A batch, or the error that ends the stream.
using BatchItem = Result<Batch>;
using BatchStream = ChannelReceiver<BatchItem>;
using BatchSender = ChannelSender<BatchItem>;

// An open listing, pulled in chunks (in practice one storage page each).
// next() gives the next chunk in key order, none at the end, and throws the
// error that ends the listing.
class Lister {
 public:
  virtual ~Lister() = default;
  virtual awaitable<std::optional<std::vector<Entry>>> next() = 0;
};

// Opens a listing starting after the given key (from the start without one).
// Shareable: copies call the same factory.
using ListerFactory =
    std::function<awaitable<std::unique_ptr<Lister>>(std::optional<std::string> start_after)>;

}  // namespace wexa::storage
