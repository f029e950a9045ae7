// Runs tool calls in process, through the dispatcher, against a workspace on
// a fresh moto bucket behind our fault proxy.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <variant>

#include <nlohmann/json.hpp>

#include "ops_fixture.h"
#include "wexa/agent/agent.h"
#include "wexa/agent/errors.h"
#include "wexa/agent/tools/tools.h"
#include "wexa/runtime.h"

namespace wexa::agent::test {

using nlohmann::json;
using tools::Output;

// A call's Output, or the ToolError object it failed with.
using Outcome = std::variant<Output, json>;

inline awaitable<Outcome> call_task(std::shared_ptr<State> state, std::string name, json arguments) {
  try {
    Output out = co_await tools::dispatch(std::move(state), std::move(name), std::move(arguments));
    out.expand();
    co_return out;
  } catch (const ToolError& e) {
    co_return e.json();
  }
}

inline Outcome call(std::shared_ptr<State> state, const std::string& name, const std::string& arguments) {
  return runtime::io(call_task(std::move(state), name, json::parse(arguments)));
}

// The error of a call that must fail ("succeeded" as its code otherwise).
inline json error_of(const Outcome& o) {
  if (const json* e = std::get_if<json>(&o)) return *e;
  return {{"code", "succeeded"}, {"message", std::get<Output>(o).text}};
}

class ToolsTest : public vfs::test::OpsTest {
 protected:
  // A state on one mount "m" of the test bucket with `limits`.
  std::shared_ptr<State> state_with(Limits limits = {}) {
    return std::make_shared<State>("ws", vfs::test::workspace({mount("m")}), limits, std::nullopt);
  }

  Output ok(std::shared_ptr<State> state, const std::string& name, const std::string& arguments) {
    Outcome o = call(std::move(state), name, arguments);
    if (const json* e = std::get_if<json>(&o)) {
      ADD_FAILURE() << name << " " << arguments << " failed: " << e->dump();
      return {};
    }
    return std::get<Output>(o);
  }

  void put(const std::string& key, const std::string& body) { vfs::test::run(direct().write(key, body)); }
};

}  // namespace wexa::agent::test
