#include "wexa/format.h"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>

namespace wexa::format {

std::int64_t unix_now() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  std::int64_t secs = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  // duration_cast truncates towards zero, so any time before the epoch is <= 0.
  return secs < 0 ? 0 : secs;
}

std::string escape_line(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      default: out += c;
    }
  }
  return out;
}

bool list_trace_enabled() {
  const char* flag = std::getenv("WEXA_LIST_TRACE");
  return flag != nullptr && std::string_view(flag) == "1";
}

void stderr_line(std::initializer_list<std::string_view> pieces) {
  std::string line;
  for (std::string_view p : pieces) line += escape_line(p);
  line += '\n';
  // One write keeps the line whole among other threads' lines; loop only for
  // what the system did not take.
  const char* data = line.data();
  std::size_t left = line.size();
  while (left > 0) {
    ssize_t n = ::write(STDERR_FILENO, data, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // nowhere left to report it
    }
    data += n;
    left -= static_cast<std::size_t>(n);
  }
}

}  // namespace wexa::format
