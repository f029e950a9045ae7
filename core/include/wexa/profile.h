// Storage profiles: the desktop application's profiles.json, read once at
// start-up, and the application-support folder where it and agent.json lie.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace wexa::profile {

// One storage profile, with its texts exactly as read (users trim where they
// need to). A plain value: copies are deep, nothing refers back to the file.
struct Profile {
  std::string name;
  std::string endpoint;           // empty: the storage layer's default endpoint
  std::string region;             // blank: "us-east-1" for the storage client
  std::string bucket;             // used when a mount names no bucket of its own
  std::string access_key_id;      // blank: credentials from the usual sources
  std::string secret_access_key;
  std::string root;
  bool virtual_host_style = false;
  std::optional<std::string> icon;  // a provider id or "letter"; none: detect it
  bool shared_thumbnails = false;   // the desktop application's; never read here

  friend bool operator==(const Profile&, const Profile&) = default;
};

// The path of the file `name` in the application-support folder:
// <home>/Library/Application Support/jorvo/<name>, or <temp>/jorvo/<name>
// without a home folder. Looks at nothing on disk and cannot fail.
std::filesystem::path state_path(std::string_view name);

// The profiles of profiles.json, in file order. Never fails and prints
// nothing: a missing, unreadable or malformed file (one bad profile included)
// gives the empty list.
std::vector<Profile> load();

}  // namespace wexa::profile

namespace wexa {
using profile::Profile;
}  // namespace wexa
