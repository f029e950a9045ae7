// Reading the S3 listings a client made out of the fault proxy's request log.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "wexa/testing/fault_proxy.h"

namespace wexa::testing {

// The ListObjectsV2 requests in `log`.
int list_requests(const std::vector<FaultProxy::Request>& log);

// The live listings in `log`, counted by their prefix (the folder key, "" at
// the bucket root). A listing starts with a ListObjectsV2 that carries no
// continuation token and no start-after: its later pages and the shards it
// splits into carry one of them. A request that asks for a number of keys
// (max-keys) is a probe, not a listing.
std::map<std::string, int> live_listings(const std::vector<FaultProxy::Request>& log);

}  // namespace wexa::testing
