// stat and read: live metadata, and text as numbered lines from one bounded
// byte window, with a cursor that resumes after the last returned line.
#include "wexa/agent/tools/read.h"

#include <algorithm>
#include <cstdio>
#include <limits>
#include <utility>

#include "wexa/agent/tools/content.h"
#include "wexa/vfs/vfs.h"

namespace wexa::agent::tools::read {
namespace {

using nlohmann::json;

// Optional metadata fields are written as null, not left out, so stat and read always return the
// same key set.
json stat_data(const vfs::VPath& path, const s3::ObjectMetadata& meta) {
  json data = {{"path", path.str()},
               {"size", meta.content_length},
               {"is_dir", meta.is_dir},
               {"mtime", nullptr},
               {"etag", nullptr},
               {"content_type", nullptr}};
  if (meta.last_modified) data["mtime"] = *meta.last_modified;
  if (meta.etag) data["etag"] = *meta.etag;
  if (meta.content_type) data["content_type"] = *meta.content_type;
  return data;
}

// The etag as the header line shows it: None, or Some("...") with escapes.
std::string etag_debug(const std::optional<std::string>& etag) {
  if (!etag) return "None";
  std::string out = "Some(\"";
  for (char ch : *etag) {
    auto c = static_cast<unsigned char>(ch);
    switch (ch) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        // `c` is unsigned, so bytes 0x80 and above fail this test and are copied unchanged.
        if (c < 0x20 || c == 0x7F) {
          char buf[12];
          std::snprintf(buf, sizeof buf, "\\u{%x}", c);
          out += buf;
        } else {
          out += ch;
        }
    }
  }
  return out + "\")";
}

// Where a window begins: its byte offset, and the 1-based line number of the first line found
// there.
struct Start {
  std::uint64_t byte = 0;
  std::uint64_t line = 1;
};

// The position a cursor names, checked against an object of `size` bytes.
Start start_of(const std::optional<std::string>& cursor, std::uint64_t size) {
  std::optional<std::string> text = decode_cursor(cursor);
  if (!text) return {};
  std::optional<json> parsed = cursor_json(*text);
  if (!parsed) throw invalid("invalid read cursor");
  const json& pair = *parsed;
  if (!pair.is_array() || pair.size() != 2 || !pair[0].is_number_unsigned() || !pair[1].is_number_unsigned()) {
    throw invalid("invalid read cursor");
  }
  Start s{pair[0].get<std::uint64_t>(), pair[1].get<std::uint64_t>()};
  if (s.byte > size || s.line < 1 || (s.byte == 0 && s.line != 1)) throw invalid("invalid read cursor");
  return s;
}

awaitable<Output> run_inner(std::shared_ptr<State> state, std::string name, Args args) {
  // The permit stays held until the coroutine ends, so the stat and both reads all count against
  // `backend_permits`.
  Semaphore::Permit permit = co_await state->backend_permits.acquire();
  vfs::VPath target = tools::path(args.path);
  s3::ObjectMetadata meta = co_await state->vfs->stat(target);
  json data = stat_data(target, meta);
  // stat ends here with metadata alone; any other name goes on to read the file.
  if (name == "stat") co_return Output::json(std::move(data));

  if (meta.is_dir) throw invalid("read requires a file");
  const std::uint64_t size = meta.content_length;
  Start start = start_of(args.cursor, size);
  std::uint64_t max_read = state->limits.max_read_bytes;
  // Saturating add: if start.byte + max_read would overflow, reach becomes the largest uint64, and
  // the min below then picks size.
  std::uint64_t reach = start.byte > std::numeric_limits<std::uint64_t>::max() - max_read
                            ? std::numeric_limits<std::uint64_t>::max()
                            : start.byte + max_read;
  const std::uint64_t window_end = std::min(size, reach);
  // cut means the window stopped before the end of the object, so its last line may be partial.
  const bool cut = window_end < size;
  std::string bytes = co_await state->vfs->read(target, vfs::ReadRange{start.byte, window_end});
  data["bytes"] = bytes.size();

  // Signatures sit at the head of a file, so only a window that starts at byte 0 is checked.
  std::optional<std::string_view> mime = start.byte == 0 ? image_type(bytes) : std::nullopt;
  // Images at or above IMAGE_BOUND are handled as text or binary instead.
  if (mime && size < IMAGE_BOUND) {
    if (bytes.size() < size) {
      // The window was smaller than the picture: fetch it whole.
      bytes = co_await state->vfs->read(target, vfs::ReadRange{0, size});
    }
    data["kind"] = "image";
    data["bytes"] = bytes.size();
    Output out = Output::json(std::move(data));
    out.image = Output::Image{std::string(*mime), base64(bytes)};
    co_return out;
  }

  std::optional<std::string_view> text = content::text_bytes(bytes, cut);
  if (!text) {
    data["kind"] = "binary";
    data["suggested_tool"] = "share";
    co_return Output::json(std::move(data));
  }

  // The default is 200 lines; 0 or anything above 10000 is rejected before any line is built.
  std::uint64_t limit = args.limit.value_or(200);
  if (limit < 1 || limit > 10000) throw invalid("line limit must be 1..=10000");
  // Drops the partial last line, so the cursor always resumes at a line start; a window without a
  // newline holds one line longer than the cap.
  if (cut) {
    std::size_t last = text->rfind('\n');
    if (last == std::string_view::npos) {
      throw ToolError::create("LimitReached", "line exceeds max_read_bytes; use share or increase the read cap");
    }
    *text = text->substr(0, last + 1);
  }

  json lines = json::array();
  std::string listing;
  std::uint64_t n = 0;
  std::uint64_t consumed = 0;
  // Each piece keeps its newline, and only the final piece may lack one. The first `offset` pieces
  // of the window are skipped but still added to consumed. The loop breaks at the limit before
  // consuming, so consumed ends where the first unreturned line begins.
  for (std::size_t at = 0; at < text->size();) {
    std::size_t lf = text->find('\n', at);
    std::size_t end = lf == std::string_view::npos ? text->size() : lf + 1;
    std::string_view piece = text->substr(at, end - at);
    if (!(args.offset && n < *args.offset)) {
      if (lines.size() == limit) break;
      std::string_view shown = piece;
      // The newline is stripped first and then CR, so "a\r\n" shows as "a".
      if (!shown.empty() && shown.back() == '\n') shown.remove_suffix(1);
      if (!shown.empty() && shown.back() == '\r') shown.remove_suffix(1);
      std::uint64_t number = start.line + n;
      lines.push_back({{"line", number}, {"text", shown}});
      listing += "\n" + std::to_string(number) + ":" + std::string(shown);
    }
    consumed += piece.size();
    ++n;
    at = end;
  }

  // Example: start [0,1], a 1000-byte file and 200 lines covering 400 bytes give next 400 and
  // cursor [400,201].
  const std::uint64_t next = start.byte + consumed;
  const bool more = next < size;
  data["kind"] = "text";
  data["lines"] = std::move(lines);
  data["truncated"] = more;
  data["fetched_cut"] = cut;
  data["cursor"] = nullptr;
  data["next_offset"] = nullptr;
  if (more) {
    data["cursor"] = encode_cursor("[" + std::to_string(next) + "," + std::to_string(start.line + n) + "]");
    data["next_offset"] = start.line + n - 1;
  }
  Output out;
  // A header with path, etag form and fetched bytes, followed by "\nN:text" per line; with no
  // lines, just one newline.
  out.text = target.str() + " etag=" + etag_debug(meta.etag) + " fetched=" + std::to_string(bytes.size()) +
             " B" + (listing.empty() ? std::string("\n") : listing);
  out.data = std::move(data);
  co_return out;
}

}  // namespace

// ToolErrors pass through unchanged, and any other std::exception is turned into one with
// ToolError::from.
awaitable<Output> run(std::shared_ptr<State> state, std::string name, Args args) {
  try {
    Output out = co_await run_inner(std::move(state), std::move(name), std::move(args));
    co_return out;
  } catch (const ToolError&) {
    throw;
  } catch (const std::exception& e) {
    throw ToolError::from(e);
  }
}

// Each signature check first tests the length; WebP needs 12 bytes, with RIFF at offset 0 and WEBP
// at offset 8.
std::optional<std::string_view> image_type(std::string_view b) {
  if (b.size() >= 8 && b.substr(0, 8) == std::string_view("\x89PNG\r\n\x1a\n", 8)) return "image/png";
  if (b.size() >= 3 && b.substr(0, 3) == "\xFF\xD8\xFF") return "image/jpeg";
  if (b.size() >= 6 && (b.substr(0, 6) == "GIF87a" || b.substr(0, 6) == "GIF89a")) return "image/gif";
  if (b.size() >= 12 && b.substr(0, 4) == "RIFF" && b.substr(8, 4) == "WEBP") return "image/webp";
  return std::nullopt;
}

}  // namespace wexa::agent::tools::read
