/*
 * Walks one PluginCtx through registration, creation, removal and plugin info, turning each
 * expected Fault into text so that the exact message can be compared.
 */
#include "core/plugin_ctx.h"

#include <gtest/gtest.h>

#include "base/fault.h"

namespace zv {
namespace {

struct Recorder : IPluginIf {
  int removed = 0;
  void OnRemove(PluginCtx&) override { ++removed; }
};

// Only Fault is caught; another exception escapes and fails the test. The fixed "no fault" text
// makes a missing throw show up as a mismatch.
std::string FaultText(const std::function<void()>& f) {
  try {
    f();
  } catch (const Fault& e) {
    return e.what();
  }
  return "no fault";
}

TEST(PluginRegistry, CreateRemoveAndMisuse) {
  // Static, so the creators can use it without a capture and it lives as long as the registry that
  // keeps them.
  static auto made = std::make_shared<Recorder>();
  PluginRegister("test-plugin", [](PluginCtx&) -> Result<std::shared_ptr<IPluginIf>> { return std::shared_ptr<IPluginIf>(made); });
  PluginRegister("broken-plugin",
                 [](PluginCtx&) -> Result<std::shared_ptr<IPluginIf>> { return Error::New("no config"); });
  PluginRegister("idle-plugin", [](PluginCtx&) -> Result<std::shared_ptr<IPluginIf>> { return std::shared_ptr<IPluginIf>(made); });
  // The null creator is never called, since the duplicate name is refused first.
  EXPECT_EQ(FaultText([] { PluginRegister("test-plugin", nullptr); }),
            " can't register the same plugin twice test-plugin ");

  PluginCtx pc(nullptr);
  EXPECT_EQ(pc.CreateMust("test-plugin"), made);
  EXPECT_EQ(pc.GetAllPlugNames(), std::vector<std::string>{"test-plugin"});
  EXPECT_EQ(FaultText([&] { pc.CreateMust("test-plugin"); }), "plugin test-plugin already created");
  EXPECT_EQ(FaultText([&] { pc.CreateMust("nope"); }), "plugin nope does not exist");
  EXPECT_EQ(FaultText([&] { pc.CreateMust("broken-plugin"); }), "could not add plugin broken-plugin: no config");
  // Registered but not created, so this context has no instance.
  EXPECT_EQ(pc.Get("idle-plugin"), nullptr);

  // Registration alone is not enough for removal.
  EXPECT_EQ(pc.RemovePlugins("idle-plugin").Message(), "plugins-remove idle-plugin does not exist ");
  // An Error that converts to false means success.
  EXPECT_FALSE(pc.RemovePlugins("test-plugin"));
  EXPECT_EQ(made->removed, 1);
  EXPECT_NE(pc.Get("test-plugin"), nullptr);  // stays in the map

  pc.AddInfo("test-plugin", 42);
  EXPECT_EQ(std::any_cast<int>(pc.GetPluginInfo("test-plugin")), 42);
  EXPECT_EQ(FaultText([&] { pc.AddInfo("test-plugin", 1); }), "can't add the same plugin info 'test-plugin' twice");
}

}  // namespace
}  // namespace zv
