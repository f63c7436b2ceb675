/*
 * Keeps one mutex-guarded map from type name to factory and counter group; registration fills it,
 * and the two readers search or walk it.
 */
#include "plugins/inventory_agent/tasks/collector.h"

#include <map>
#include <mutex>

#include "base/fault.h"

namespace zv {

namespace {

// Filled at start, read-only afterwards; the mutex only orders the writes
// before the first reads of other threads.
std::mutex& RegistryMu() {
  static std::mutex mu;
  return mu;
}
std::map<std::string, CollectorRegistration>& Registry() {
  static std::map<std::string, CollectorRegistration> r;
  return r;
}

}  // namespace

void RegisterCollector(const std::string& type, CollectorFactory factory, CCounterDbPtr counterDb) {
  std::lock_guard lk(RegistryMu());
  // When the name is taken, emplace leaves the first entry in place and returns false in second.
  if (!Registry().emplace(type, CollectorRegistration{std::move(factory), std::move(counterDb)}).second)
    Panic("RegisterCollector: duplicate type " + type);
}

const CollectorRegistration* LookupCollector(const std::string& type) {
  std::lock_guard lk(RegistryMu());
  auto it = Registry().find(type);
  // The pointer stays valid after the lock is released: later inserts do not move map nodes, and
  // nothing here erases or changes an entry.
  return it == Registry().end() ? nullptr : &it->second;
}

std::vector<CCounterDbPtr> CollectorCounterDbs() {
  std::lock_guard lk(RegistryMu());
  std::vector<CCounterDbPtr> out;
  // Groups come out in order of type name; one registered under two types appears twice.
  for (const auto& [name, reg] : Registry())
    if (reg.counterDb) out.push_back(reg.counterDb);
  return out;
}

}  // namespace zv
