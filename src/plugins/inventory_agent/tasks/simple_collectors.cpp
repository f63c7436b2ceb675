// Two collectors that exercise the task engine without a network: "test"
// appends one trace line per collection to a local file, so scheduling can
// be watched from outside; "panorama" is a placeholder with a fixed answer.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <mutex>

#include "base/gofmt.h"
#include "json/decode.h"
#include "plugins/inventory_agent/tasks/collector.h"

namespace zv {

namespace {

constexpr const char* kDefaultTraceFile = "/tmp/inventory-test-trace.jsonl";

std::atomic<uint64_t> gTestSeq{0};

Error ParseObject(const std::string& params, const char* record, std::vector<std::pair<const char*, std::string*>> fields) {
  auto v = json::Parse(params);
  if (!v.ok()) return v.error();
  if (v->IsNull()) return {};  // null params: nothing given
  if (!v->IsObject()) return Error::New(fmt::format("json: cannot unmarshal {} into {}", json::KindName(*v), record));
  json::ObjectDecoder d(*v, record);
  for (auto& [k, out] : fields) d.Field(k, *out);
  return d.Err();
}

// Appends one whole line. A symbolic link in place of the file is refused:
// the backend chooses the path, not where it points. Only a regular file is
// written: a FIFO or a device could block the worker for good, and the open
// itself must not wait for a FIFO's reader.
Error AppendLine(const std::string& path, const std::string& line) {
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
  if (fd < 0) return Error::New(fmt::format("open {}: {}", path, SysErrText(errno)));
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    int err = errno;
    ::close(fd);
    return Error::New(fmt::format("stat {}: {}", path, SysErrText(err)));
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return Error::New(fmt::format("open {}: not a regular file", path));
  }
  // A full disk must give a write error, not a short non-blocking write.
  if (int flags = ::fcntl(fd, F_GETFL); flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
    int err = errno;
    ::close(fd);
    return Error::New(fmt::format("open {}: {}", path, SysErrText(err)));
  }
  std::string buf = line + "\n";
  size_t off = 0;
  Error err;
  while (off < buf.size()) {
    ssize_t n = ::write(fd, buf.data() + off, buf.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      err = Error::New(fmt::format("write {}: {}", path, SysErrText(errno)));
      break;
    }
    off += size_t(n);
  }
  if (::close(fd) != 0 && !err) err = Error::New(fmt::format("close {}: {}", path, SysErrText(errno)));
  return err;
}

class TestCollector : public Collector {
 public:
  TestCollector(CollectionItem ci, std::string outputFile, std::string label)
      : ci_(std::move(ci)), outputFile_(std::move(outputFile)), label_(std::move(label)) {}

  CollectResult Collect(const ContextPtr&) override {
    auto now = std::chrono::system_clock::now();
    uint64_t seq = gTestSeq.fetch_add(1) + 1;
    int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
    json::Value line = json::Value::MakeObject();
    line.Set("seq", seq).Set("ts", FormatRFC3339Nano(now)).Set("tsMs", ms).Set("collectionId", ci_.Id).Set(
        "collectionName", ci_.Name);
    if (!label_.empty()) line.Set("label", label_);
    std::string encoded = json::Write(line);
    CollectResult r;
    r.Response.Id = ci_.Id;
    r.Response.Time = ms;
    if (Error e = AppendLine(outputFile_, encoded)) {
      r.Response.Status = kStatusFailed;
      r.Response.Error = ErrorResponse{kCodeCollectionFailed, "test collector: file write failed: " + e.Message()};
      return r;
    }
    r.Response.Status = kStatusOK;
    r.Response.Data = std::move(encoded);
    return r;
  }

 private:
  CollectionItem ci_;
  std::string outputFile_, label_;
};

Result<std::unique_ptr<Collector>> newTestCollector(const CollectFactoryParams& p) {
  std::string outputFile, label;
  if (!p.Ci.Params.empty())
    if (Error e = ParseObject(p.Ci.Params, "testParams", {{"outputFile", &outputFile}, {"label", &label}}))
      return Error::WithCause("test collector: failed to parse params: " + e.Message(), e);
  if (outputFile.empty()) outputFile = kDefaultTraceFile;
  return std::unique_ptr<Collector>(std::make_unique<TestCollector>(p.Ci, outputFile, label));
}

class PanoramaCollector : public Collector {
 public:
  explicit PanoramaCollector(std::string id) : id_(std::move(id)) {}
  CollectResult Collect(const ContextPtr&) override {
    CollectResult r;
    r.Response.Id = id_;
    r.Response.Time =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    r.Response.Status = kStatusOK;
    r.Response.Data = "panorama dummy response";
    return r;
  }

 private:
  std::string id_;
};

Result<std::unique_ptr<Collector>> newPanoramaCollector(const CollectFactoryParams& p) {
  std::string toBeDefined;  // accepted and kept for the format's sake
  if (!p.Ci.Params.empty())
    if (Error e = ParseObject(p.Ci.Params, "panoramaParams", {{"toBeDefined", &toBeDefined}})) return e;
  return std::unique_ptr<Collector>(std::make_unique<PanoramaCollector>(p.Ci.Id));
}

}  // namespace

void RegisterSimpleCollectors() {
  static std::once_flag once;
  std::call_once(once, [] {
    RegisterCollector("test", newTestCollector);
    RegisterCollector("panorama", newPanoramaCollector);
  });
}

}  // namespace zv
