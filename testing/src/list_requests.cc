/*
 * Picks the ListObjectsV2 calls out of a fault proxy request log by parsing the query string of
 * each GET target and requiring list-type=2. list_requests counts all such calls. live_listings
 * keeps only first-page listings and tallies them by prefix.
 */
#include "wexa/testing/list_requests.h"

#include <algorithm>
#include <optional>

namespace wexa::testing {

namespace {

// Turns %XX into one byte and '+' into a space, so "a%2Fb+c" becomes "a/b c". A '%' with fewer
// than two characters after it is copied unchanged.
std::string url_decoded(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      out += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      out += text[i] == '+' ? ' ' : text[i];
    }
  }
  return out;
}

// The decoded query of a ListObjectsV2 request; none for any other request.
std::optional<std::map<std::string, std::string>> list_query(const FaultProxy::Request& r) {
  std::size_t q = r.target.find('?');
  // A request that is not a GET, or whose target has no '?', is never a listing.
  if (r.method != "GET" || q == std::string::npos) return std::nullopt;
  std::map<std::string, std::string> query;
  std::string rest = r.target.substr(q + 1);
  // Using <= visits the empty segment after a trailing '&' too. A pair without '=' maps to "", and
  // when a name repeats, the last value wins.
  for (std::size_t at = 0; at <= rest.size();) {
    std::size_t amp = std::min(rest.find('&', at), rest.size());
    std::string pair = rest.substr(at, amp - at);
    std::size_t eq = pair.find('=');
    query[url_decoded(pair.substr(0, eq))] = eq == std::string::npos ? "" : url_decoded(pair.substr(eq + 1));
    at = amp + 1;
  }
  // operator[] yields "" for a missing list-type, so a query without it is rejected.
  if (query["list-type"] != "2") return std::nullopt;
  return query;
}

}  // namespace

int list_requests(const std::vector<FaultProxy::Request>& log) {
  return static_cast<int>(std::count_if(log.begin(), log.end(),
                                        [](const FaultProxy::Request& r) { return list_query(r).has_value(); }));
}

std::map<std::string, int> live_listings(const std::vector<FaultProxy::Request>& log) {
  std::map<std::string, int> out;
  for (const FaultProxy::Request& r : log) {
    std::optional<std::map<std::string, std::string>> query = list_query(r);
    if (!query || query->contains("continuation-token") || query->contains("start-after") ||
        query->contains("max-keys")) {
      continue;
    }
    // A listing without a prefix parameter is counted under "", the bucket root.
    ++out[(*query)["prefix"]];
  }
  return out;
}

}  // namespace wexa::testing
