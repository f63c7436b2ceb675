#pragma once
// Plugins: each registers a named creator at process start; the program
// entry asks the thread context's container to create one by name; the
// container removes them at teardown.
#include <any>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "json/json.h"

namespace zv {

class CThreadCtx;
class PluginCtx;

class IPluginIf {
 public:
  virtual ~IPluginIf() = default;
  virtual void OnRemove(PluginCtx& pctx) = 0;
};

// What the program entry needs of the agent plugin besides removal: start it
// with the identity and the start-up configuration, get back the active
// configuration document.
class IAgentPluginIf : public IPluginIf {
 public:
  virtual Result<json::Value> OnCreate(CThreadCtx& tctx, int64_t agentId, const std::string& agentToken,
                                       const std::optional<std::string>& configBytes) = 0;
};

using PluginCreator = std::function<Result<std::shared_ptr<IPluginIf>>(PluginCtx&)>;

// Process start only; a name registered twice is a fault.
void PluginRegister(const std::string& name, PluginCreator creator);
bool PluginRegistered(const std::string& name);
// Names of every registered creator.
std::vector<std::string> RegisteredPluginNames();

// Plugins embed this: not copyable, knows its thread context.
class PluginBase {
 public:
  PluginBase() = default;
  PluginBase(const PluginBase&) = delete;
  PluginBase& operator=(const PluginBase&) = delete;
  void InitPluginBase(PluginCtx& pctx);
  CThreadCtx* Tctx = nullptr;
};

class PluginCtx {
 public:
  explicit PluginCtx(CThreadCtx* tctx) : Tctx(tctx) {}

  std::shared_ptr<IPluginIf> CreateMust(const std::string& name);
  std::shared_ptr<IPluginIf> Get(const std::string& name) const;
  Error RemovePlugins(const std::string& name);
  void OnRemove();
  std::vector<std::string> GetAllPlugNames() const;
  void AddInfo(const std::string& name, std::any value);
  std::any GetPluginInfo(const std::string& name) const;

  CThreadCtx* Tctx;

 private:
  std::map<std::string, std::shared_ptr<IPluginIf>> mapPlugins_;
  std::map<std::string, std::any> mapInfo_;
};

}  // namespace zv
