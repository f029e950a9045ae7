// A tools/call answer as a client reads it off the wire: the result with its
// verbatim parts parsed, once the work after the answer has run.
#pragma once

#include <utility>

#include <nlohmann/json.hpp>

#include "wexa/async.h"
#include "wexa/mcp/json_text.h"
#include "wexa/mcp/server.h"

namespace wexa::agent::test {

inline nlohmann::json answered(mcp::CallAnswer answer) {
  if (answer.after) answer.after();
  mcp::expand_verbatim(answer.result);
  return std::move(answer.result);
}

inline awaitable<nlohmann::json> answered(awaitable<mcp::CallAnswer> call) {
  mcp::CallAnswer answer = co_await std::move(call);
  co_return answered(std::move(answer));
}

}  // namespace wexa::agent::test
