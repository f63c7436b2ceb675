#pragma once
// The request cap of a batched GET, for a collection to check on the count
// of its OIDs before it builds their list: a document can name millions.
#include <fmt/format.h>

#include <algorithm>
#include <cstdint>

#include "base/error.h"
#include "plugins/inventory_agent/collectors/snmp/client.h"

namespace zv {

// The error Client::GetBatched ends with for `oidCount` OIDs under `cfg`
// (one request per MaxOidsPerGetBatch of them, at most MaxRequests), or none.
inline Error BatchedGetCapError(const ClientConfig& cfg, uint64_t oidCount) {
  if (cfg.MaxRequests <= 0) return {};
  const uint64_t per = uint64_t(std::max<int64_t>(cfg.MaxOidsPerGetBatch, 1));
  const uint64_t requests = oidCount / per + (oidCount % per != 0 ? 1 : 0);
  if (requests <= uint64_t(cfg.MaxRequests)) return {};
  return Error::New(fmt::format("snmp: max requests exceeded ({})", cfg.MaxRequests));
}

// The same for the client of a run; none for a client that is not a Client
// (its own GetBatched then decides).
inline Error BatchedGetCapError(const RunnerClient& client, uint64_t oidCount) {
  const auto* c = dynamic_cast<const Client*>(&client);
  return c ? BatchedGetCapError(c->Config(), oidCount) : Error();
}

}  // namespace zv
