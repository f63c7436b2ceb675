/*
 * Keeps a process-wide table of plugin creators and, for each PluginCtx, the plugins made from it.
 * PluginRegister must run before CreateMust asks for the name; the instance then stays in
 * mapPlugins_, where Get and the removal calls find it. Misuse at registration or creation panics,
 * while removing an unknown plugin returns an Error.
 */
#include "core/plugin_ctx.h"

#include <fmt/format.h>

#include <mutex>

#include "base/fault.h"

namespace zv {

namespace {
std::map<std::string, PluginCreator>& Registry() {
  // Built on first use, so registrations from static initialisers in other source files work in
  // whatever order they run.
  static std::map<std::string, PluginCreator> r;
  return r;
}
}  // namespace

void PluginRegister(const std::string& name, PluginCreator creator) {
  auto& r = Registry();
  if (r.count(name)) Panic(fmt::format(" can't register the same plugin twice {} ", name));
  r.emplace(name, std::move(creator));
}

bool PluginRegistered(const std::string& name) { return Registry().count(name) != 0; }

std::vector<std::string> RegisteredPluginNames() {
  std::vector<std::string> out;
  for (auto& [name, c] : Registry()) out.push_back(name);
  return out;
}

void PluginBase::InitPluginBase(PluginCtx& pctx) { Tctx = pctx.Tctx; }

std::shared_ptr<IPluginIf> PluginCtx::CreateMust(const std::string& name) {
  auto& r = Registry();
  auto it = r.find(name);
  if (it == r.end()) Panic(fmt::format("plugin {} does not exist", name));
  if (mapPlugins_.count(name)) Panic(fmt::format("plugin {} already created", name));
  // The creator runs before the map entry exists, so Get returns null for this name meanwhile, and
  // a failed creation leaves no entry.
  auto p = it->second(*this);
  if (!p.ok()) Panic(fmt::format("could not add plugin {}: {}", name, p.error().Message()));
  mapPlugins_[name] = p.value();
  return p.value();
}

std::shared_ptr<IPluginIf> PluginCtx::Get(const std::string& name) const {
  auto it = mapPlugins_.find(name);
  return it == mapPlugins_.end() ? nullptr : it->second;
}

Error PluginCtx::RemovePlugins(const std::string& name) {
  auto it = mapPlugins_.find(name);
  if (!PluginRegistered(name) || it == mapPlugins_.end())
    return Error::New(fmt::format("plugins-remove {} does not exist ", name));
  // The entry stays in the map: PluginCtx::OnRemove is iterating over it when it calls here, and
  // erasing would invalidate its iterator.
  it->second->OnRemove(*this);
  return {};
}

void PluginCtx::OnRemove() {
  for (auto& [name, p] : mapPlugins_) (void)RemovePlugins(name);  // every name comes from the map
}

std::vector<std::string> PluginCtx::GetAllPlugNames() const {
  std::vector<std::string> out;
  for (auto& [name, p] : mapPlugins_) out.push_back(name);
  return out;
}

void PluginCtx::AddInfo(const std::string& name, std::any value) {
  if (mapInfo_.count(name)) Panic(fmt::format("can't add the same plugin info '{}' twice", name));
  mapInfo_.emplace(name, std::move(value));
}

std::any PluginCtx::GetPluginInfo(const std::string& name) const {
  auto it = mapInfo_.find(name);
  // An unknown name gives an empty any, which callers can test with has_value().
  return it == mapInfo_.end() ? std::any() : it->second;
}

}  // namespace zv
