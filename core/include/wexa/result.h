// A value or a general error, for results that cross threads or channels,
// where an exception cannot travel by itself.
#pragma once

#include <type_traits>
#include <utility>
#include <variant>

#include "wexa/error.h"

namespace wexa {

template <class T>
class Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT: implicit by design
  Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}  // NOLINT

  bool ok() const { return v_.index() == 0; }
  T& value() { return std::get<0>(v_); }
  const T& value() const { return std::get<0>(v_); }
  const Error& error() const { return std::get<1>(v_); }

  // The value, or throws the error.
  T take() && {
    if (!ok()) throw std::get<1>(std::move(v_));
    return std::get<0>(std::move(v_));
  }

 private:
  std::variant<T, Error> v_;
};

// Runs `f` and captures what it returns or the Error it throws. Other
// exceptions pass through: they are abnormal failures, not results.
template <class F>
auto capture(F&& f) -> Result<std::conditional_t<std::is_void_v<decltype(f())>, std::monostate,
                                                 decltype(f())>> {
  using R = decltype(f());
  try {
    if constexpr (std::is_void_v<R>) {
      std::forward<F>(f)();
      return std::monostate{};
    } else {
      return std::forward<F>(f)();
    }
  } catch (Error& e) {
    return std::move(e);
  }
}

}  // namespace wexa
