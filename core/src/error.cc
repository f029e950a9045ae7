/*
 * Builds errors as a chain of phrases, outermost context first, rebuilding the joined text after
 * each change; helpers throw, convert exceptions and format OS error codes.
 */
#include "wexa/error.h"

#include <cstring>

namespace wexa {

Error::Error(std::string message) {
  chain_.push_back(std::move(message));
  rebuild_text();
}

Error Error::context(std::string phrase) const& {
  Error copy = *this;
  return std::move(copy).context(std::move(phrase));
}

Error Error::context(std::string phrase) && {
  // New context goes in front, so Error("timeout").context("read") reads "read: timeout".
  chain_.insert(chain_.begin(), std::move(phrase));
  rebuild_text();
  return std::move(*this);
}

void Error::rebuild_text() {
  text_.clear();
  for (size_t i = 0; i < chain_.size(); ++i) {
    if (i > 0) text_ += ": ";
    text_ += chain_[i];
  }
}

void fail(std::string message) { throw Error(std::move(message)); }

Error as_error(const std::exception& e) {
  // A wexa Error keeps its whole chain; any other exception becomes a single link holding its
  // what() text.
  if (const Error* err = dynamic_cast<const Error*>(&e)) return *err;
  return Error(e.what());
}

std::string os_message(int err) {
  char buf[256];
  // GNU strerror_r returns the text, which may or may not live in buf.
  const char* text = strerror_r(err, buf, sizeof buf);
  return std::string(text) + " (os error " + std::to_string(err) + ")";
}

}  // namespace wexa
