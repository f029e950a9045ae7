/*
 * Finds AWS access credentials and returns nullopt when no source gives both an access key id and
 * a secret key. It checks the environment first, then the profile's section of the shared
 * credentials file, then the config file's "profile NAME" section. For the default profile it also
 * tries the config file's bare "default" section. read_section turns one INI section into a
 * key/value map, from_section checks that map, and aws_file chooses each file's path.
 */
#include "wexa/s3/credentials.h"

#include <cstdlib>
#include <fstream>
#include <map>
#include <string_view>

#include "wexa/home.h"

namespace wexa::s3 {

namespace {

std::string trim(std::string_view s) {
  const char* ws = " \t\r\n";
  auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  auto e = s.find_last_not_of(ws);
  return std::string(s.substr(b, e - b + 1));
}

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? trim(v) : std::string();
}

// The key/value lines of section `section` of an INI-style AWS file; empty
// when the file or the section is missing.
std::map<std::string, std::string> read_section(const std::string& path, const std::string& section) {
  std::map<std::string, std::string> out;
  std::ifstream in(path);
  if (!in) return out;
  std::string line;
  bool inside = false;
  while (std::getline(in, line)) {
    std::string t = trim(line);
    if (t.empty() || t[0] == '#' || t[0] == ';') continue;
    if (t.front() == '[' && t.back() == ']') {
      inside = trim(std::string_view(t).substr(1, t.size() - 2)) == section;
      continue;
    }
    if (!inside) continue;
    auto eq = t.find('=');
    if (eq == std::string::npos) continue;
    // The line is split at the first '=', so "k = a=b" gives key "k" and value "a=b".
    out[trim(std::string_view(t).substr(0, eq))] = trim(std::string_view(t).substr(eq + 1));
  }
  return out;
}

std::optional<Credentials> from_section(const std::map<std::string, std::string>& s) {
  auto id = s.find("aws_access_key_id");
  auto secret = s.find("aws_secret_access_key");
  // A key that is present with an empty value counts as missing, so the search moves on to the
  // next source.
  if (id == s.end() || secret == s.end() || id->second.empty() || secret->second.empty()) {
    return std::nullopt;
  }
  Credentials c{id->second, secret->second, {}};
  if (auto tok = s.find("aws_session_token"); tok != s.end()) c.session_token = tok->second;
  return c;
}

std::string aws_file(const char* env_name, const char* leaf) {
  std::string p = env(env_name);
  if (!p.empty()) {
    // Only a leading "~/" is expanded: "~/x" becomes home + "/x". Without a home folder, the path
    // keeps its "~".
    if (p.rfind("~/", 0) == 0) {
      if (auto home = home_folder()) p = home->string() + p.substr(1);
    }
    return p;
  }
  auto home = home_folder();
  if (!home) return {};
  return (*home / ".aws" / leaf).string();
}

}  // namespace

std::optional<Credentials> load_default_credentials() {
  std::string id = env("AWS_ACCESS_KEY_ID");
  std::string secret = env("AWS_SECRET_ACCESS_KEY");
  // The environment wins only when both values are set; the session token is empty when it is
  // unset.
  if (!id.empty() && !secret.empty()) return Credentials{id, secret, env("AWS_SESSION_TOKEN")};

  std::string profile = env("AWS_PROFILE");
  if (profile.empty()) profile = "default";

  std::string creds_file = aws_file("AWS_SHARED_CREDENTIALS_FILE", "credentials");
  if (!creds_file.empty()) {
    if (auto c = from_section(read_section(creds_file, profile))) return c;
  }
  std::string config_file = aws_file("AWS_CONFIG_FILE", "config");
  if (!config_file.empty()) {
    if (auto c = from_section(read_section(config_file, "profile " + profile))) return c;
    if (profile == "default") {
      if (auto c = from_section(read_section(config_file, "default"))) return c;
    }
  }
  return std::nullopt;
}

}  // namespace wexa::s3
