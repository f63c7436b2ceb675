#pragma once
// What a collector type provides, and the process-wide table of types. A
// new collector is made for every collection of every run; the state it
// returns after a successful collection is handed to the next run of the
// same item of the same task.
#include <any>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "core/counters.h"
#include "base/error.h"
#include "log/logger.h"
#include "plugins/inventory_agent/tasks/task_config.h"

namespace zv {

// Any value a collector wants back next time; empty when none. Collectors
// keep large states behind a shared_ptr to const so copies stay cheap.
using CollectorState = std::any;

struct CollectResult {
  CollectionItemResponse Response;
  CollectorState State;
  Error Err;
};

class Collector {
 public:
  virtual ~Collector() = default;
  // Runs on a worker thread; returns promptly once ctx ends. Several
  // collectors run at once on different threads.
  virtual CollectResult Collect(const ContextPtr& ctx) = 0;
};

class SnmpSessionFactory;  // collectors/snmp/client.h
class HttpClient;          // common/http_client.h

// The shared services every collector is handed besides its item, so tests
// can replace what talks to the network.
struct CollectorServices {
  // Null: the SNMP engine's UDP sessions.
  std::shared_ptr<const SnmpSessionFactory> SnmpSessions;
  // Null: the process's client for URL collections.
  std::shared_ptr<HttpClient> Http;
};

struct CollectFactoryParams {
  CollectionItem Ci;
  zv::Target Target;
  zv::Auth Auth;
  zv::Logger Logger;
  CollectorState PrevState;
  CollectorServices Services;
};

using CollectorFactory = std::function<Result<std::unique_ptr<Collector>>(const CollectFactoryParams&)>;

struct CollectorRegistration {
  CollectorFactory factory;
  CCounterDbPtr counterDb;  // may be null
};

// At process start only; a second registration of a name is a fault
// ("RegisterCollector: duplicate type NAME").
void RegisterCollector(const std::string& type, CollectorFactory factory, CCounterDbPtr counterDb = nullptr);
// Null when no collector has that exact name.
const CollectorRegistration* LookupCollector(const std::string& type);
// Counter groups of every registered type that keeps one.
std::vector<CCounterDbPtr> CollectorCounterDbs();

// "test" and "panorama"; idempotent.
void RegisterSimpleCollectors();

}  // namespace zv
