// The general error value of the whole program.
//
// An Error is a chain of phrases, outermost first, ending in the innermost
// message, plus at most one typed cause (a VfsError, a StorageError, an
// SqliteError, ...). Context added on the way up keeps the cause, so a caller
// finds the cause wherever in the chain it started. Printed, the chain is its
// phrases joined by ": ".
//
// Thread safety: an Error is a plain value; const methods may be called from
// any number of threads.
#pragma once

#include <any>
#include <exception>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace wexa {

class Error : public std::exception {
 public:
  explicit Error(std::string message);

  // An error whose innermost message is the cause's display text
  // (`cause.message()`), and which carries the cause for find<T>().
  template <class T>
  static Error of(T cause) {
    std::string text = std::string(cause.message());
    Error e(std::move(text));
    e.cause_ = std::move(cause);
    return e;
  }

  // The same error under one more, outer phrase.
  Error context(std::string phrase) const&;
  Error context(std::string phrase) &&;

  // Outermost phrase first; the last element is the innermost message.
  const std::vector<std::string>& chain() const { return chain_; }
  const std::string& innermost() const { return chain_.back(); }
  // The whole chain joined by ": ".
  const std::string& text() const { return text_; }
  const char* what() const noexcept override { return text_.c_str(); }

  // The typed cause when it is a T, else null.
  template <class T>
  const T* find() const {
    return std::any_cast<T>(&cause_);
  }
  template <class T>
  bool has() const {
    return find<T>() != nullptr;
  }

 private:
  void rebuild_text();

  std::vector<std::string> chain_;
  std::string text_;
  std::any cause_;
};

// Throws the plain error `message`.
[[noreturn]] void fail(std::string message);

// Throws Error::of(cause).
template <class T>
[[noreturn]] void fail_with(T cause) {
  throw Error::of(std::move(cause));
}

// Runs `f`; an Error it throws comes out under `phrase`.
template <class F>
auto with_context(std::string_view phrase, F&& f) -> decltype(f()) {
  try {
    return std::forward<F>(f)();
  } catch (Error& e) {
    throw std::move(e).context(std::string(phrase));
  }
}

// `e` as a general error: the Error itself when it is one, else a plain
// Error of its what(). For places where no failure may escape unreported.
Error as_error(const std::exception& e);

// The text of the system's error for errno `err` ("No such file or directory").
std::string os_message(int err);

}  // namespace wexa
