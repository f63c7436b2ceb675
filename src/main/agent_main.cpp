#include "main/agent_main.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>

#include "core/cgroup.h"
#include "core/env.h"
#include "core/plugin_ctx.h"
#include "core/pprof.h"
#include "core/prometheus.h"
#include "core/res_mon.h"
#include "core/rpc.h"
#include "plugins/inventory_agent/common/redact.h"
#include "plugins/inventory_agent/inventory_agent.h"
#include "core/sentry.h"
#include "core/thread_ctx.h"
#include "core/build_info.h"

namespace zv {

namespace {
constexpr const char* kPluginName = "inventory-agent";
}

void FatalText(std::string text) {
  if (text.empty() || text.back() != '\n') text += '\n';
  std::cout.flush();
  std::fflush(stdout);
  (void)!::write(2, text.data(), text.size());
  // Sent at once when the error reporter exists: its queue would never be
  // sent before the exit.
  Error err = Error::New(text.substr(0, text.size() - 1));
  if (!ReportFatal(err, "main") && HasErrorReporter()) ReportError(err, true, "main");
  SyncLoggers();
  std::_Exit(1);
}

Result<ZvIdentity> ParseZvIdentity(std::string_view bytes) {
  auto doc = json::Parse(bytes);
  if (!doc.ok()) return doc.error();
  if (doc->IsNull()) return ZvIdentity{};
  if (!doc->IsObject()) return Error::New("json: cannot unmarshal non-object into ZvIdentity");
  ZvIdentity id;
  if (const auto* v = doc->Find("agent_id"); v && !v->IsNull()) {
    auto n = v->GetInt64();
    if (!n.ok()) return Error::WithCause("agent_id: " + n.error().Message(), n.error());
    id.agentId = n.value();
  }
  if (const auto* v = doc->Find("agent_token"); v && !v->IsNull()) {
    if (!v->IsString()) return Error::New("agent_token: json: cannot unmarshal non-string into a string");
    id.agentToken = v->Text();
  }
  return id;
}

std::string HeaderText(const json::Value& activeConfig, int64_t agentId) {
  std::string out = "Running inventory agent\n\nBuild information\n-----------------\n";
  out += VersionLines();
  out += "\nConfiguration Parameters\n----------------------\n";
  out += fmt::format("ZV Agent ID: {}\n\n", agentId);
  // Secrets of every section are masked before the document is shown.
  out += RedactJSON(json::Write(activeConfig)) + "\n";
  return out;
}

int run(const Args& args) {
  try {
    std::optional<std::string> config, agentConfig;
    ZvIdentity identity;
    if (!args.configFileName.empty()) {
      auto r = ReadRegularFile(args.configFileName);
      if (!r.ok()) fatal("Error reading config file {}", args.configFileName);
      config = r.value();
    }
    if (!args.zvIdentityFileName.empty()) {
      auto r = ReadRegularFile(args.zvIdentityFileName);
      if (!r.ok()) fatal("Error reading ZV identity file {}", args.zvIdentityFileName);
      auto id = ParseZvIdentity(r.value());
      if (!id.ok()) fatal("Error parsing ZV identity file {}", args.zvIdentityFileName);
      identity = id.value();
    }
    if (!args.zvConfigFileName.empty()) {
      auto r = ReadRegularFile(args.zvConfigFileName);
      if (!r.ok()) fatal("Error reading ZV config file {}", args.zvConfigFileName);
      agentConfig = r.value();
    }
    // A path the user gave that cannot be logged to is their mistake, not
    // the program's: say which file, and end like any unusable input.
    if (Error e = TryCreateLogger(args.logFileName, agentConfig)) fatal("{}", e.Message());

    CThreadCtxOptions opts;
    opts.rpcPort = args.rpcPort;
    CThreadCtx tctx(opts);
    tctx.WithDummyVeth();
    auto log = GetOrCreateLogger("main", Level::Info).WithCaller();
    // The thread context starts with a monitor that reports zeros; "usage"
    // must tell an operator the process's real CPU, memory and wall time.
    if (auto mon = CreateResMonitor(); mon.ok()) {
      tctx.SetResMon(std::move(mon.value()));
    } else {
      log.Warnf("Resource monitor unavailable, usage reports zeros: {}", mon.error().Message());
    }

    json::Value active = json::Value::MakeObject();
    if (PluginRegistered(kPluginName)) {
      auto plugin = std::dynamic_pointer_cast<IAgentPluginIf>(tctx.GetPluginCtx().CreateMust(kPluginName));
      if (!plugin) fatal("Could not create inventory agent plugin");
      auto r = plugin->OnCreate(tctx, identity.agentId, identity.agentToken, config);
      if (!r.ok()) fatal("Failed to init inventory agent. err: {}", r.error().Message());
      active = std::move(r.value());
    } else {
      fatal("Could not create inventory agent plugin");
    }
    if (args.rpcPort != 0) {
      tctx.SetRpcParams(args.rpcVerbose, false);
      tctx.StartRpcThread();
    }
    auto metrics = StartPrometheusFromEnv(tctx, [&tctx] {
      std::vector<CCounterDbVecPtr> v{tctx.GetCounterDbVec()};
      if (auto a = std::dynamic_pointer_cast<InventoryAgent>(tctx.GetPluginCtx().Get(kInventoryAgentPlugin)))
        v.push_back(a->GetCountersDbVec());
      return v;
    });
    if (!metrics.ok()) fatal("{}", metrics.error().Message());
    std::cout << HeaderText(active, identity.agentId) << std::flush;
    log.Info("agent started", {F("agentId", identity.agentId), F("rpcPort", tctx.GetRpcPort())});
    tctx.MainLoop();
    if (metrics.value()) metrics.value()->Stop();
    log.Info("agent stopping");
    tctx.Delete();
    SyncLoggers();
    return 0;
  } catch (...) {
    SentryRecover();
  }
}

namespace {

// tcmalloc reads its sampling rate once, before main, and samples nothing
// unless told to: a heap profile would then hold no samples. Start again
// with sampling on (every 512 KiB on average) unless the operator chose a
// rate; if the restart is impossible the agent runs on without samples.
//
// The same restart bounds what threads keep cached for themselves (32 MiB
// by default, across them all): after a burst, that is memory no release
// can reach while the threads sleep.
void EnableHeapSampling([[maybe_unused]] char** argv) {
#if ZV_HAVE_TCMALLOC
  if (std::getenv("TCMALLOC_SAMPLE_PARAMETER")) return;
  ::setenv("TCMALLOC_SAMPLE_PARAMETER", "524288", 1);
  const bool cacheChosen = std::getenv("TCMALLOC_MAX_TOTAL_THREAD_CACHE_BYTES") != nullptr;
  if (!cacheChosen) ::setenv("TCMALLOC_MAX_TOTAL_THREAD_CACHE_BYTES", "8388608", 1);
  ::execv("/proc/self/exe", argv);
  ::unsetenv("TCMALLOC_SAMPLE_PARAMETER");
  if (!cacheChosen) ::unsetenv("TCMALLOC_MAX_TOTAL_THREAD_CACHE_BYTES");
#endif
}

}  // namespace

int AgentMain(int argc, char** argv) {
  EnableHeapSampling(argv);
  InitControlApi();
  RegisterInventoryAgentPlugin();
  std::vector<std::string> argvs(argv, argv + argc);
  auto parsed = ParseArgs(argvs);
  if (auto* ex = std::get_if<ArgsExit>(&parsed)) {
    (ex->toStderr ? std::cerr : std::cout) << ex->text << std::flush;
    return ex->code;
  }
  const Args& args = std::get<Args>(parsed);
  if (args.version) {
    std::cout << VersionLines() << std::flush;
    return 0;
  }
  // Process preparation: container limits, environment, profiling server.
  ApplyProcessLimits();
  InitEnv();
  InstallCrashSignalHandlers();
  StartPprofFromEnv();
  try {
    return run(args);
  } catch (const std::exception& e) {
    // The guards have reported to the log; say it on stderr too, then end
    // abnormally.
    SyncLoggers();
    std::string msg = std::string("panic: ") + e.what() + "\n";
    (void)!::write(2, msg.data(), msg.size());
    std::abort();
  }
}

}  // namespace zv
