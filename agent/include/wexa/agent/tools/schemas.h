// The output JSON schemas of the tool catalogue: one envelope ({ok, data} or
// {ok, error}) per tool around that tool's data properties.
#pragma once

#include <string_view>

#include <nlohmann/json.hpp>

namespace wexa::agent::tools::schemas {

// The output schema of tool `name`, whose data requires `output_key` alone.
// Pure; a name outside the catalogue gets the bare `path` data.
nlohmann::json output(std::string_view name, std::string_view output_key);

}  // namespace wexa::agent::tools::schemas
