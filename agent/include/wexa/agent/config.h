// agent.json: the workspaces, their mounts and limits. Read once at start-up,
// on the main thread; only Limits::to_json runs later.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "wexa/db.h"
#include "wexa/profile.h"
#include "wexa/vfs/path.h"
#include "wexa/vfs/vfs.h"

namespace wexa::agent {

// The per-workspace limits, defaults filled in.
struct Limits {
  std::uint64_t max_read_bytes = 262144;
  std::uint64_t grep_file_bytes = 262144;
  std::uint64_t grep_total_bytes = 16777216;
  std::uint64_t grep_files = 1000;
  std::uint64_t rm_objects = 1000;
  std::uint64_t max_share_ttl = 86400;
  std::uint64_t backend_concurrency = 8;

  // Throws the message of the first rule that fails.
  void validate() const;
  // The seven limits as one JSON object.
  nlohmann::json to_json() const;

  friend bool operator==(const Limits&, const Limits&) = default;
};

struct MountConfig {
  std::string name;
  std::string profile;
  std::string bucket;
  std::string prefix;
  vfs::MountMode mode = vfs::MountMode::Read;

  friend bool operator==(const MountConfig&, const MountConfig&) = default;
};

struct Workspace {
  std::string name;
  std::vector<MountConfig> mounts;
  Limits limits;

  // Validates the limits, gives every mount its one profile of that name and
  // builds the file system, which takes `db` over.
  std::shared_ptr<vfs::Vfs> resolve(const std::vector<profile::Profile>& profiles,
                                    std::optional<Db> db) const;

  friend bool operator==(const Workspace&, const Workspace&) = default;
};

struct Config {
  std::vector<Workspace> workspaces;

  // A missing file is an empty Config; other read failures come under
  // "reading <path>", reader errors under "parsing <path>".
  static Config load_at(const std::filesystem::path& path);

  // The one workspace of exactly this name, else "unknown or ambiguous workspace ...".
  const Workspace& workspace(std::string_view name) const;
};

// The quoted form of a text, as the messages show names.
std::string quoted(std::string_view text);

}  // namespace wexa::agent
