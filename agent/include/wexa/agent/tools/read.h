// The stat and read tools.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "wexa/agent/tools/tools.h"

namespace wexa::agent::tools::read {

// Objects below this size may come back as images.
inline constexpr std::uint64_t IMAGE_BOUND = 2097152;

// `name` is "stat" or "read". Holds one backend permit throughout; throws
// ToolError only.
awaitable<Output> run(std::shared_ptr<State> state, std::string name, Args args);

// The MIME type that the leading magic bytes name (PNG, JPEG, GIF, WebP), or none.
std::optional<std::string_view> image_type(std::string_view bytes);

}  // namespace wexa::agent::tools::read
