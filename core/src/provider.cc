#include "wexa/provider.h"

#include <string>

#include "wexa/text.h"

namespace wexa::provider {

namespace {

// Self-hosted servers have no domain of their own; their host names usually
// carry the product's name. Tested in this order, after the suffixes.
constexpr std::array<std::pair<std::string_view, std::string_view>, 7> HOST_WORDS = {{
    {"qiniu", "qiniu"},
    {"idrivee2", "idrive"},
    {"minio", "minio"},
    {"rustfs", "rustfs"},
    {"ceph", "ceph"},
    {"akamai", "linode"},
    {"linode", "linode"},
}};

constexpr std::string_view LETTER = "letter";

// The host of an endpoint, not yet lower-cased; empty when there is none.
std::string_view host_of(std::string_view endpoint) {
  std::string_view s = text::trim(endpoint);
  if (std::size_t scheme = s.find("://"); scheme != std::string_view::npos) s.remove_prefix(scheme + 3);
  s = s.substr(0, s.find_first_of("#/?"));
  if (std::size_t at = s.rfind('@'); at != std::string_view::npos) s.remove_prefix(at + 1);
  // A bracketed IPv6 address keeps its port; no provider is named that way.
  if (!s.starts_with('[')) s = s.substr(0, s.find(':'));
  while (s.ends_with('.')) s.remove_suffix(1);
  return s;
}

}  // namespace

std::optional<Provider> find(std::string_view id) {
  for (const Provider& p : PROVIDERS) {
    if (p.id == id) return p;
  }
  return std::nullopt;
}

std::string_view detect(std::string_view endpoint) {
  std::string_view raw = host_of(endpoint);
  if (raw.empty()) return LETTER;
  std::string host(raw);
  for (char& c : host) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  for (const auto& [suffix, id] : PROVIDER_HOSTS) {
    if (host == suffix) return id;
    if (host.size() > suffix.size() && host.ends_with(suffix) &&
        host[host.size() - suffix.size() - 1] == '.') {
      return id;
    }
  }
  for (const auto& [word, id] : HOST_WORDS) {
    if (host.find(word) != std::string::npos) return id;
  }
  return LETTER;
}

}  // namespace wexa::provider
