// The core's control methods: handshake, build information, liveness,
// shutdown, log levels, counters, profiling and debugging aids, usage.
#include <fcntl.h>
#include <gperftools/profiler.h>
#include <malloc.h>
#include <sys/random.h>
#include <unistd.h>

#include <dirent.h>

#include <ctime>
#include <fstream>
#include <iostream>
#include <mutex>

#if ZV_HAVE_TCMALLOC
#include <gperftools/malloc_extension.h>
#endif

#include "core/build_info.h"
#include "core/counters.h"
#include "core/env.h"
#include "core/pprof.h"
#include "core/rpc.h"
#include "core/thread_stacks.h"
#include "json/decode.h"

namespace zv {

namespace {

using jsonrpc::InternalErrorf;
using jsonrpc::InvalidReqf;
using jsonrpc::RpcOptNoApi;
using Params = std::optional<std::string>;

constexpr size_t kMaxStackText = 65536;

// Ten letters from a cryptographically secure source, without modulo bias.
std::string NewApiHandle() {
  static const char kLetters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
  std::string h;
  while (h.size() < 10) {
    unsigned char buf[32];
    ssize_t n = ::getrandom(buf, sizeof buf, 0);
    if (n <= 0) continue;
    // Bytes 208 to 255 are dropped. Kept, they would give the first 48 letters five byte values
    // each and the last four only four; now each letter has exactly four, for example 0, 52, 104
    // and 156 for "a".
    for (ssize_t i = 0; i < n && h.size() < 10; ++i)
      if (buf[i] < 208) h.push_back(kLetters[buf[i] % 52]);  // 208 = 4 * 52
  }
  return h;
}

struct ApiSyncParams {
  std::string name;
  uint8_t major = 0;
  uint8_t minor = 0;
  Error FromJson(const json::Value& v) {
    return json::ObjectDecoder(v, "ApiSyncParams").Field("name", name).Field("major", major).Field("minor", minor).Err();
  }
};

struct ApiShutdownParams {
  uint32_t time = 0;
  Error FromJson(const json::Value& v) { return json::ObjectDecoder(v, "apiShutdownParams").Field("time", time).Err(); }
};

struct ApiLoggerSetLevelParams {
  std::string service;
  std::string level;
  Error FromJson(const json::Value& v) {
    return json::ObjectDecoder(v, "apiLoggerSetLevelParams").Field("service", service).Field("level", level).Err();
  }
};

struct HeapProfileParams {
  std::string filename;
  Error FromJson(const json::Value& v) {
    return json::ObjectDecoder(v, "heapProfileParams").Field("filename", filename).Err();
  }
  Error Validate() const { return filename.empty() ? Error::New("filename is required") : Error(); }
};

// Profile files: a bare name in the working directory, created without
// following a planted link, readable by the agent's user only.
Result<int> CreateProfileFile(const std::optional<std::string>& params, RpcResult& fail) {
  // Two results come back on failure: the Error only tells the caller to stop, while fail holds
  // the reply for the client. On success fail is untouched and the caller must close the
  // descriptor.
  HeapProfileParams p;
  if (Error e = UnmarshalValidate(params.value_or(""), p)) {
    fail = RpcResult::Err(kInvalidParams, e.Message());
    return e;
  }
  // "a.prof" passes; "../a.prof" and "/tmp/a.prof" contain a slash and are refused. "." and ".."
  // have none and need their own test.
  if (p.filename.find('/') != std::string::npos || p.filename == "." || p.filename == "..") {
    fail = InvalidReqf("filename param must be only filename, without path");
    return Error::New("bad name");
  }
  // O_NOFOLLOW makes open fail on a symbolic link instead of writing to its target, and O_CLOEXEC
  // keeps the descriptor out of programs the agent starts.
  int fd = ::open(p.filename.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    fail = InternalErrorf("could not create file '{}', err: {}", p.filename, std::strerror(errno));
    return Error::New("create failed");
  }
  return fd;
}

// Each thread has a directory under /proc/self/task. If that cannot be opened the count is
// reported as 1, since the caller is itself a thread.
int CountThreads() {
  int n = 0;
  if (DIR* d = ::opendir("/proc/self/task")) {
    while (auto* e = ::readdir(d))
      if (e->d_name[0] != '.') ++n;
    ::closedir(d);
  }
  return std::max(n, 1);
}

// Returns bytes although the file states kB. The key includes its colon; strtoull then skips the
// blanks and stops at the unit, so "VmStk: 136 kB" gives 136 * 1024 = 139264. A key that is not
// found gives 0.
uint64_t StatusKb(const char* key) {
  std::ifstream f("/proc/self/status");
  std::string line;
  size_t klen = std::strlen(key);
  while (std::getline(f, line))
    if (line.compare(0, klen, key) == 0) return std::strtoull(line.c_str() + klen, nullptr, 10) * 1024;
  return 0;
}

struct HeapStats {
  uint64_t alloc = 0, inUse = 0, objects = 0;
};

HeapStats ReadHeapStats() {
  HeapStats h;
#if ZV_HAVE_TCMALLOC
  size_t v = 0;
  auto* m = MallocExtension::instance();
  if (m->GetNumericProperty("generic.current_allocated_bytes", &v)) h.alloc = v;
  if (m->GetNumericProperty("generic.heap_size", &v)) h.inUse = v;
  size_t unmapped = 0;
  // Pages given back to the system still count in the heap size, so they are taken off: 10 MB with
  // 4 MB unmapped is 6 MB. The comparison keeps the unsigned difference from wrapping.
  if (m->GetNumericProperty("tcmalloc.pageheap_unmapped_bytes", &unmapped) && h.inUse >= unmapped) h.inUse -= unmapped;
#else
  struct mallinfo2 mi = ::mallinfo2();
  h.alloc = mi.uordblks + mi.hblkhd;
  h.inUse = mi.arena + mi.hblkhd;
#endif
  return h;
}

// The handlers run on the main loop, through the callback that CHttpJsonRPC2 installs, so a slow
// one delays the requests behind it. api_sync_v2 is marked RpcOptNoApi because it is the call that
// hands out the handle.
void RegisterCoreMethods() {
  jsonrpc::RegisterCB(
      "api_sync_v2",
      [](CThreadCtx& tctx, const Params& params) -> RpcResult {
        auto* repo = RepoOf(tctx);
        // The handle is made once, on the first call, and later calls return the same one, so
        // clients already synchronised keep working. This happens before the parameters are
        // checked, so a refused call can create it too.
        if (repo && repo->GetAPI().empty()) {
          repo->SetAPI(NewApiHandle());
          tctx.SetApiHandler(repo->GetAPI());
        }
        ApiSyncParams p;
        if (auto err = jsonrpc::Unmarshal(params, p)) return {json::Value(), err};
        // The name and the major number must match exactly, while an older minor is accepted: 1.0
        // and 1.1 pass, 1.2 and 2.0 do not.
        if (p.name != "Mirelo" || p.major != 1 || p.minor > 1)
          return InvalidReqf("Server API {}:({}:{}) does not match the client API {}:({}:{})", "Mirelo", 1, 1, p.name,
                             p.major, p.minor);
        json::Value out = json::Value::MakeObject();
        out.Set("api_h", tctx.GetApiHandler());
        return RpcResult::Ok(out);
      },
      {RpcOptNoApi});

  jsonrpc::RegisterCB(
      "get_version",
      [](CThreadCtx&, const Params&) -> RpcResult {
        const auto& b = GetBuildInfo();
        json::Value out = json::Value::MakeObject();
        out.Set("built_by", b.user)
            .Set("build_date", b.date)
            .Set("build_time", b.time)
            .Set("build_commit", b.commit)
            .Set("build_version", b.version)
            .Set("compiler_version", std::string("g++ ") + __VERSION__);
        return RpcResult::Ok(out);
      },
      {RpcOptNoApi});

  jsonrpc::RegisterCB("get_plugin_names", [](CThreadCtx&, const Params&) -> RpcResult {
    json::Value out = json::Value::MakeArray();
    for (const auto& n : RegisteredPluginNames()) out.Push(n);
    return RpcResult::Ok(out);
  });

  jsonrpc::RegisterCB("ping", [](CThreadCtx&, const Params&) -> RpcResult {
    std::time_t tt = std::time(nullptr);
    std::tm tm{};
    localtime_r(&tt, &tm);
    json::Value out = json::Value::MakeObject();
    // Only the seconds within the current minute, not a full timestamp: at 12:34:56 ts is 56.
    out.Set("ts", double(tm.tm_sec));
    return RpcResult::Ok(out);
  });

  jsonrpc::RegisterCB("shutdown", [](CThreadCtx& tctx, const Params& params) -> RpcResult {
    ApiShutdownParams p;
    if (Error e = UnmarshalValidate(params.value_or(""), p)) return InvalidReqf("{}", e.Message());
    if (Error e = tctx.Shutdown(std::chrono::seconds(p.time))) return InvalidReqf("{}", e.Message());
    return {};
  });

  jsonrpc::RegisterCB("logger_set_level", [](CThreadCtx&, const Params& params) -> RpcResult {
    ApiLoggerSetLevelParams p;
    if (auto err = jsonrpc::Unmarshal(params, p)) return InvalidReqf("{}", jsonrpc::ErrorText(*err));
    // The level is checked before the logger is looked up, and nothing changes unless both
    // succeed. A bad level is reported as invalid parameters, an unknown service as an invalid
    // request.
    auto level = ParseLevel(p.level);
    if (!level.ok()) return RpcResult::Err(kInvalidParams, level.error().Message());
    auto logger = GetLogger(p.service);
    if (!logger) return InvalidReqf("can't find logger for service {}", p.service);
    logger->SetLevel(level.value());
    return {};
  });

  jsonrpc::RegisterCB("logger_get_info", [](CThreadCtx&, const Params&) -> RpcResult {
    json::Value out = json::Value::MakeArray();
    for (const auto& i : GetLoggersInfo()) {
      json::Value o = json::Value::MakeObject();
      o.Set("service", i.service).Set("level", i.level);
      out.Push(std::move(o));
    }
    return RpcResult::Ok(out);
  });

  jsonrpc::RegisterCB("ctx_cnt", [](CThreadCtx& tctx, const Params& params) -> RpcResult {
    std::optional<json::Value> v;
    if (params) {
      auto doc = json::Parse(*params);
      if (!doc.ok()) return InvalidReqf("{}", doc.error().Message());
      v = std::move(doc.value());
    }
    // v stays empty when no parameters were sent, and the callee gets a null pointer; otherwise
    // the pointer is to this local and holds only during the call.
    return GeneralCounters(*tctx.GetCounterDbVec(), v ? &*v : nullptr);
  });

  jsonrpc::RegisterCB("debug_cpu_profile_start", [](CThreadCtx&, const Params& params) -> RpcResult {
    RpcResult fail;
    auto fd = CreateProfileFile(params, fail);
    if (!fd.ok()) return fail;
    // The profiler opens by name; naming our descriptor keeps it writing to
    // the file we created, whatever happens to the name meanwhile.
    std::string path = fmt::format("/proc/self/fd/{}", fd.value());
    // The descriptor must stay open until this returns, because the /proc path resolves through
    // it; the profiler then has its own, and ours can be closed.
    int ok = ::ProfilerStart(path.c_str());
    ::close(fd.value());
    if (!ok) return InternalErrorf("could not start CPU profile: {}", "a CPU profile is already running");
    return {};
  });

  jsonrpc::RegisterCB("debug_cpu_profile_stop", [](CThreadCtx&, const Params&) -> RpcResult {
    ::ProfilerStop();
    return {};
  });

  jsonrpc::RegisterCB("debug_heap_profile", [](CThreadCtx&, const Params& params) -> RpcResult {
    RpcResult fail;
    auto fd = CreateProfileFile(params, fail);
    if (!fd.ok()) return fail;
#if ZV_HAVE_TCMALLOC
    std::string sample;
    MallocExtension::instance()->GetHeapSample(&sample);
    size_t done = 0;
    // write may take only part of the data, so done tracks how far it got. An interrupted call is
    // repeated, and a return of 0 counts as a failure, which keeps the loop from spinning.
    while (done < sample.size()) {
      ssize_t n = ::write(fd.value(), sample.data() + done, sample.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        int err = errno;
        ::close(fd.value());
        return InternalErrorf("could not write memory profile: {}", std::strerror(err));
      }
      done += size_t(n);
    }
    ::close(fd.value());
    return {};
#else
    ::close(fd.value());
    return InternalErrorf("could not write memory profile: {}", "heap profiles need tcmalloc; this build has none");
#endif
  });

  jsonrpc::RegisterCB("debug_gc", [](CThreadCtx&, const Params&) -> RpcResult {
    ReleaseFreeMemory();
    return {};
  });

  jsonrpc::RegisterCB("debug_print", [](CThreadCtx&, const Params& params) -> RpcResult {
    // The raw parameter text, not decoded; without parameters this prints an empty line.
    std::cout << params.value_or("") << "\n" << std::flush;
    return {};
  });

  jsonrpc::RegisterCB("debug_stack", [](CThreadCtx&, const Params&) -> RpcResult {
    return RpcResult::Ok(json::Value(AllThreadStacks(kMaxStackText)));
  });

  jsonrpc::RegisterCB("usage", [](CThreadCtx& tctx, const Params&) -> RpcResult {
    // In ResMonitorLinux the totals leave the base of the relative figures alone, so calling usage
    // does not shorten the span GetUsageRelative measures. If the reading fails, no partial answer
    // is sent.
    auto total = tctx.GetResMon().GetUsageTotal();
    if (!total.ok()) return InternalErrorf("Could not query usage, error: {}", total.error().Message());
    HeapStats heap = ReadHeapStats();
    auto& tw = tctx.GetTimerCtx();
    json::Value out = json::Value::MakeObject();
    out.Set("CpuClockSec", total->cpuSeconds)
        .Set("GcCount", 0)
        .Set("GcFraction", 0.0)
        .Set("GcPauseTotal", 0)
        .Set("Threads", CountThreads())
        .Set("HeapAlloc", heap.alloc)
        .Set("HeapInUse", heap.inUse)
        .Set("HeapObjects", heap.objects)
        .Set("Rss", total->rssBytes)
        .Set("StackInUse", StatusKb("VmStk:"))
        .Set("TWActiveTimers", tw.ActiveTimers())
        .Set("TWProcEvents", tw.ProcessedEvents())
        .Set("TWTicks", tw.GetTicks())
        .Set("WallClockSec", total->wallSeconds);
    return RpcResult::Ok(out);
  });
}

}  // namespace

void RegisterCoreHttpPaths();

// Registers once per process, because RegisterHttpPath panics on a path it already has. Concurrent
// callers wait until the first is done, so the factory is set when any call returns.
void InitControlApi() {
  static std::once_flag once;
  std::call_once(once, [] {
    RegisterCoreMethods();
    RegisterCoreHttpPaths();
    SetControlServerFactory(
        [](CThreadCtx& tctx, uint16_t port) -> std::unique_ptr<IControlServer> {
          return std::make_unique<CHttpJsonRPC2>(tctx, port);
        });
  });
}

}  // namespace zv
