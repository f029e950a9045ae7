// The user's home folder, as both the catalogue and the profiles find it.
#pragma once

#include <filesystem>
#include <optional>

namespace wexa {

// HOME when it is set and not empty; else the home folder of the current
// user's account record when that is not empty; else none.
std::optional<std::filesystem::path> home_folder();

}  // namespace wexa
