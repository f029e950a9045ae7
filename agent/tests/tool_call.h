// Calling one tool routine from a test: the routine runs as a task on the
// runtime, and a ToolError (no wexa::Error) is caught inside that task.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "wexa/agent/agent.h"
#include "wexa/agent/errors.h"
#include "wexa/agent/tools/tools.h"
#include "wexa/runtime.h"

namespace wexa::agent::tools::test {

using Routine = std::function<awaitable<Output>()>;

inline awaitable<std::variant<Output, ToolError>> attempt(Routine routine) {
  std::optional<ToolError> error;
  try {
    awaitable<Output> running = routine();
    Output out = co_await std::move(running);
    out.expand();  // as a client reads it
    co_return out;
  } catch (const ToolError& e) {
    error = e;
  }
  co_return *error;
}

inline std::variant<Output, ToolError> outcome(Routine routine) { return runtime::io(attempt(std::move(routine))); }

// The output, or the test fails with the error.
inline Output succeed(Routine routine) {
  std::variant<Output, ToolError> got = outcome(std::move(routine));
  if (auto* e = std::get_if<ToolError>(&got)) {
    ADD_FAILURE() << "the call failed: " << e->json().dump();
    return Output{};
  }
  return std::get<Output>(std::move(got));
}

// The error object, or null when the call succeeded.
inline nlohmann::json error_of(Routine routine) {
  std::variant<Output, ToolError> got = outcome(std::move(routine));
  if (auto* e = std::get_if<ToolError>(&got)) return e->json();
  return nullptr;
}

// "Code: message" of the error, or "succeeded".
inline std::string failure(Routine routine) {
  nlohmann::json e = error_of(std::move(routine));
  if (e.is_null()) return "succeeded";
  return e.at("code").get<std::string>() + ": " + e.at("message").get<std::string>();
}

}  // namespace wexa::agent::tools::test
