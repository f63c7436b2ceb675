/*
 * Renders the program's counter groups as a Prometheus text page and serves it, with a health
 * check, through libmicrohttpd. A record's name, unit and help decide its family, type, labels and
 * scale; a page object joins families across groups, and figures from /proc follow. The HTTP
 * thread does not read counters itself: it suspends the connection and queues a handler to the
 * main loop, which builds the body and resumes it. Shared state under one mutex settles whether
 * that handler or Stop answers, and Stop resumes every parked connection before it ends the
 * daemon.
 */
#include "core/prometheus.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <map>
#include <optional>
#include <set>
#include <sstream>

#include <fmt/format.h>

#include "base/gofmt.h"
#include "core/mhd_answer.h"
#include "core/sentry.h"
#include "core/thread_ctx.h"

namespace zv {

namespace {

// ---------------------------------------------------------------------------
// Names

std::string Snake(std::string_view s) {
  std::string out;
  auto isUpper = [](char c) { return c >= 'A' && c <= 'Z'; };
  // Digits count as lower case, so a capital after one starts a new word: "v4Only" gives
  // "v4_only".
  auto isLower = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (isUpper(c)) {
      // A capital starts a word after a lower-case letter, or as the last capital of a run before
      // one: "failedHTTP" gives "failed_http" and "HTTPRequests" gives "http_requests".
      bool boundary = i > 0 && (isLower(s[i - 1]) || (isUpper(s[i - 1]) && i + 1 < s.size() && isLower(s[i + 1])));
      if (boundary && !out.empty() && out.back() != '_') out += '_';
      out += char(c - 'A' + 'a');
    } else if (isLower(c)) {
      out += c;
    } else if (!out.empty() && out.back() != '_') {
      // A run of other characters becomes one underscore, and none at the start, so "snmp
      // collector" gives "snmp_collector". Trailing ones are trimmed below; a name with no letter
      // or digit comes out empty.
      out += '_';
    }
  }
  while (!out.empty() && out.back() == '_') out.pop_back();
  return out;
}

bool StartsWithWord(std::string_view name, std::string_view word) {
  // The capital after the word keeps out longer words: "activeTasks" matches "active", while
  // "activeness" and "active" alone do not.
  return name.size() > word.size() && name.substr(0, word.size()) == word && name[word.size()] >= 'A' &&
         name[word.size()] <= 'Z';
}

bool EndsWith(std::string_view s, std::string_view tail) {
  return s.size() >= tail.size() && s.substr(s.size() - tail.size()) == tail;
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  return out;
}

// Records that hold a current level rather than a count.
bool IsGauge(const std::string& name) {
  return StartsWithWord(name, "current") || StartsWithWord(name, "active") || name == "highMemoryTasks";
}

// Per-outcome counters of one collector: one family, the outcome a label.
struct OutcomeRule {
  const char* group;
  const char* record;  // the name, or the part after "<collection type>."
  const char* family;
  const char* outcome;  // null: no outcome label
  const char* title;
};
// Rows that share a family must share its title, because the page keeps the title of the first
// sample it sees. "requests" has a family of its own, so a sum over the outcome label does not mix
// requests with their results.
constexpr OutcomeRule kOutcomes[] = {
    {"snmp collector", "requests", "zv_snmp_collection_requests", nullptr, nullptr},
    {"snmp collector", "success", "zv_snmp_collections", "success", "SNMP collections by collection type and outcome"},
    {"snmp collector", "failed", "zv_snmp_collections", "failed", "SNMP collections by collection type and outcome"},
    {"snmp collector", "failedCancel", "zv_snmp_collections", "cancelled",
     "SNMP collections by collection type and outcome"},
    {"url collector", "success", "zv_url_collections", "success", "URL collections by outcome"},
    {"url collector", "failedTransport", "zv_url_collections", "failed_transport", "URL collections by outcome"},
    {"url collector", "failedHTTP", "zv_url_collections", "failed_http", "URL collections by outcome"},
    {"url collector", "failedCancel", "zv_url_collections", "cancelled", "URL collections by outcome"},
};

// The group is compared as written, with its blank, not in snake form. The result points into the
// constant table and stays valid.
const OutcomeRule* FindOutcome(const std::string& group, std::string_view record) {
  for (const auto& r : kOutcomes)
    if (group == r.group && record == r.record) return &r;
  return nullptr;
}

std::string EscapeHelp(std::string_view s) {
  std::string out;
  for (char c : s) {
    // A raw newline would end the HELP line early. Quotes need no escape here, unlike in label
    // values.
    if (c == '\\') out += "\\\\";
    else if (c == '\n') out += "\\n";
    else out += c;
  }
  return out;
}

std::string EscapeLabel(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c == '\\') out += "\\\\";
    else if (c == '"') out += "\\\"";
    else if (c == '\n') out += "\\n";
    else out += c;
  }
  return out;
}

std::string FormatValue(double v) {
  // fmt would print "nan" and "inf"; the exposition format spells them NaN, +Inf and -Inf.
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  return fmt::format("{}", v);
}

// The record's number; nullopt for a text or an empty cell.
std::optional<std::string> NumberOf(const CCounterRec& rec, double scale) {
  auto num = [&](auto v) -> std::optional<std::string> {
    // Unscaled integers are printed as they are: a trip through double would lose digits above
    // 2^53.
    if (scale == 1) return fmt::format("{}", v);
    return FormatValue(double(v) * scale);
  };
  return std::visit(
      [&](const auto& ref) -> std::optional<std::string> {
        using T = std::decay_t<decltype(ref)>;
        if constexpr (std::is_same_v<T, std::monostate> || std::is_same_v<T, std::string*>) {
          return std::nullopt;
        } else if constexpr (std::is_same_v<T, std::atomic<uint64_t>*>) {
          return num(ref->load(std::memory_order_relaxed));
        } else if constexpr (std::is_same_v<T, CAtomicValue*>) {
          return std::visit(
              [&](const auto& held) -> std::optional<std::string> {
                using H = std::decay_t<decltype(held)>;
                if constexpr (std::is_same_v<H, std::monostate> || std::is_same_v<H, std::string>) return std::nullopt;
                else if constexpr (std::is_same_v<H, bool>) return num(held ? 1 : 0);
                else if constexpr (std::is_same_v<H, double>) return FormatValue(held * scale);
                else return num(held);
              },
              ref->Load());
        } else if constexpr (std::is_same_v<T, std::function<uint64_t()>>) {
          // An unset function counts as no value, and the record is left out.
          return ref ? num(ref()) : std::nullopt;
        } else if constexpr (std::is_same_v<T, double*> || std::is_same_v<T, float*>) {
          return FormatValue(double(*ref) * scale);
        } else {
          return num(*ref);
        }
      },
      rec.Counter);
}

struct Family {
  std::string name;
  std::string type;
  std::string title;  // outcome families: the help's first part
  std::vector<std::string> helpParts;
  std::vector<std::string> samples;
};

// Gathers samples by family, since the format wants all lines of one family together even when
// several groups feed it. Families come out in the order they were first added.
class Page {
 public:
  void Add(const std::string& name, const std::string& type, const std::string& help, const std::string& title,
           const std::string& labels, const std::string& value) {
    // The first sample with a given name and label text wins. A repeat would make the page
    // invalid, as a series may appear just once.
    if (!seen_.insert(name + labels).second) return;
    auto it = index_.find(name);
    if (it == index_.end()) {
      // The index holds positions, not pointers, because the vector moves its families when it
      // grows.
      it = index_.emplace(name, families_.size()).first;
      families_.push_back(Family{name, type, title, {}, {}});
    }
    Family& f = families_[it->second];
    // One name, one type: a clash (two groups spelling the same name) keeps
    // the first.
    if (f.type != type) return;
    // Outcome families meet the same help once per collection type; each text is kept once.
    if (!help.empty() && std::find(f.helpParts.begin(), f.helpParts.end(), help) == f.helpParts.end())
      f.helpParts.push_back(help);
    f.samples.push_back(name + labels + " " + value + "\n");
  }
  std::string Text() const {
    std::string out;
    for (const auto& f : families_) {
      std::string help;
      // A titled family lists its parts, as in "URL collections by outcome (success: ...;
      // cancelled: ...)". One without a title shows just the first help it was given.
      if (!f.title.empty()) {
        help = f.title + " (";
        for (size_t i = 0; i < f.helpParts.size(); ++i) help += (i ? "; " : "") + f.helpParts[i];
        help += ")";
      } else if (!f.helpParts.empty()) {
        help = f.helpParts.front();
      }
      out += fmt::format("# HELP {} {}\n# TYPE {} {}\n", f.name, EscapeHelp(help), f.name, f.type);
      for (const auto& s : f.samples) out += s;
    }
    return out;
  }

 private:
  std::vector<Family> families_;
  std::map<std::string, size_t> index_;
  std::set<std::string> seen_;
};

// The text is also part of the page's duplicate key, so the order of labels matters: the same
// labels in another order would count as another series.
std::string LabelText(const std::vector<std::pair<std::string, std::string>>& labels) {
  if (labels.empty()) return "";
  std::string out = "{";
  for (size_t i = 0; i < labels.size(); ++i)
    out += fmt::format("{}{}=\"{}\"", i ? "," : "", labels[i].first, EscapeLabel(labels[i].second));
  return out + "}";
}

void AddGroup(Page& page, CCounterDb& g) {
  // Comes before any record is read, so that what it changes shows on this page.
  g.PreUpdate();
  // Groups with one BaseName share their families, and their Labels keep the samples apart.
  const std::string group = Snake(g.BaseName.empty() ? g.Name : g.BaseName);
  std::vector<std::pair<std::string, std::string>> groupLabels;
  for (const auto& [k, v] : g.Labels) groupLabels.emplace_back(Snake(k), v);
  for (const CCounterRec& rec : g.Vec) {
    auto labels = groupLabels;
    std::string help = rec.Help.empty() ? g.Name + " " + rec.Name : rec.Help;
    std::string title, family, type = IsGauge(rec.Name) ? "gauge" : "counter";
    double scale = 1;
    // The cast keeps isalpha defined for bytes above 127. The character list then limits the name
    // to ASCII, whatever the locale accepts as a letter.
    const bool identifier =
        !rec.Name.empty() && std::isalpha(static_cast<unsigned char>(rec.Name[0])) &&
        rec.Name.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_.") ==
            std::string::npos;
    if (!identifier) {
      // A histogram's bucket ("0:7"): the range is the label.
      family = "zv_" + group;
      labels.emplace_back("range", rec.Name);
      help = g.Name + " by range";
    } else {
      std::string record = rec.Name;
      // The last dot splits: "a.b.success" gives collection "a.b" and record "success".
      auto dot = record.rfind('.');
      if (dot != std::string::npos) {
        labels.emplace_back("collection", record.substr(0, dot));
        record = record.substr(dot + 1);
      }
      if (const OutcomeRule* r = FindOutcome(g.BaseName, record)) {
        family = r->family;
        if (r->outcome) {
          labels.emplace_back("outcome", r->outcome);
          title = r->title;
          // The outcome goes in front so that the parts can be told apart once the page joins them
          // under the title.
          help = std::string(r->outcome) + ": " + help;
        }
      } else {
        std::string name = Snake(record);
        // Avoids saying the group twice: in group "url_collector", "urlCollectorQueue" becomes
        // "queue" and the family "zv_url_collector_queue".
        if (name.rfind(group + "_", 0) == 0) name = name.substr(group.size() + 1);
        // Milliseconds go out as seconds: "pollTimeMs" with a value of 250 becomes
        // "poll_time_seconds" with 0.25. If the help speaks of a timestamp, the record is a point
        // in time, so it turns into a gauge and gets no "_total".
        if (Lower(rec.Unit) == "ms" && EndsWith(record, "Ms")) {
          name = Snake(record.substr(0, record.size() - 2));
          scale = 0.001;
          if (Lower(help).find("timestamp") != std::string::npos) {
            name += "_timestamp";
            type = "gauge";
          }
          name += "_seconds";
        } else if (Lower(rec.Unit) == "bytes" && !EndsWith(name, "_bytes")) {
          name += "_bytes";
        }
        family = "zv_" + group + "_" + name;
      }
    }
    // Done last, when the type is final, so that table families and range buckets get the suffix
    // too.
    if (type == "counter" && !EndsWith(family, "_total")) family += "_total";
    auto value = NumberOf(rec, scale);
    // Skipped before the page hears of it, so a family without samples leaves no stray HELP and
    // TYPE lines.
    if (!value) continue;
    page.Add(family, type, help, title, LabelText(labels), *value);
  }
}

void AddProcess(std::string& out, const ProcessFigures& p) {
  // The help texts are literals with no backslash or newline, so they go out unescaped.
  auto one = [&](const char* name, const char* type, const char* help, const std::string& value) {
    out += fmt::format("# HELP {} {}\n# TYPE {} {}\n{} {}\n", name, help, name, type, name, value);
  };
  one("process_cpu_seconds_total", "counter", "Total user and system CPU time spent in seconds.",
      FormatValue(p.cpuSeconds));
  one("process_open_fds", "gauge", "Number of open file descriptors.", std::to_string(p.openFds));
  one("process_max_fds", "gauge", "Maximum number of open file descriptors.", std::to_string(p.maxFds));
  one("process_virtual_memory_bytes", "gauge", "Virtual memory size in bytes.", std::to_string(p.virtualBytes));
  one("process_resident_memory_bytes", "gauge", "Resident memory size in bytes.", std::to_string(p.residentBytes));
  one("process_start_time_seconds", "gauge", "Start time of the process since unix epoch in seconds.",
      FormatValue(p.startTimeSeconds));
  one("process_threads", "gauge", "Number of OS threads in the process.", std::to_string(p.threads));
}

}  // namespace

// One page spans all sources, so equal families from different vectors merge. The process figures
// bypass its duplicate check, which is fine because the page's own families start with "zv_". A
// null process leaves them out.
std::string RenderPrometheus(const std::vector<CCounterDbVecPtr>& sources, const ProcessFigures* process) {
  Page page;
  for (const auto& vec : sources) {
    if (!vec) continue;
    for (const auto& g : vec->Vec)
      if (g) AddGroup(page, *g);
  }
  std::string out = page.Text();
  if (process) AddProcess(out, *process);
  return out;
}

// ---------------------------------------------------------------------------
// Process figures

Result<ProcessFigures> ReadProcessFigures(const std::string& procSelf, double bootTime, long clockTicks,
                                          long pageSize) {
  auto stat = ReadFileText(procSelf + "/stat");
  if (!stat.ok()) return stat.error();
  // The command name may hold blanks and parentheses; fields follow the last ')'.
  auto close = stat->rfind(')');
  if (close == std::string::npos) return Error::New(fmt::format("{}/stat: no command name", procSelf));
  std::istringstream fields(stat->substr(close + 1));
  std::vector<std::string> f;
  for (std::string w; fields >> w;) f.push_back(w);
  // f[0] is field 3 (state) of proc(5).
  auto field = [&](size_t n) -> Result<int64_t> {
    // Field 14 is f[11]. The lower bound is tested first because n - 3 is unsigned and would wrap.
    if (n < 3 || n - 3 >= f.size()) return Error::New(fmt::format("{}/stat: field {} missing", procSelf, n));
    return ParseInt64(f[n - 3]);
  };
  ProcessFigures p;
  auto utime = field(14), stime = field(15), threads = field(20), start = field(22), vsize = field(23),
       rss = field(24);
  for (auto* r : {&utime, &stime, &threads, &start, &vsize, &rss})
    if (!r->ok()) return r->error();
  // The kernel counts in clock ticks: 250 user and 50 system ticks at 100 a second make 3 seconds.
  p.cpuSeconds = double(*utime + *stime) / double(clockTicks);
  p.threads = uint64_t(*threads);
  // The start field counts ticks since boot, so the boot time is added to get Unix time.
  p.startTimeSeconds = bootTime + double(*start) / double(clockTicks);
  p.virtualBytes = uint64_t(*vsize);
  // The resident size is in pages, while the virtual size above is already in bytes.
  p.residentBytes = uint64_t(*rss) * uint64_t(pageSize);

  if (DIR* d = ::opendir((procSelf + "/fd").c_str())) {
    // For the process's own directory, the descriptor that opendir holds is part of the count.
    while (dirent* e = ::readdir(d))
      if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) ++p.openFds;
    ::closedir(d);
  } else {
    return Error::New(fmt::format("open {}/fd: {}", procSelf, SysErrText(errno)));
  }
  auto limits = ReadFileText(procSelf + "/limits");
  if (!limits.ok()) return limits.error();
  std::istringstream lines(limits.value());
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("Max open files", 0) != 0) continue;
    std::istringstream words(line.substr(std::strlen("Max open files")));
    std::string soft;
    // The first word after the label is the soft limit. "unlimited" does not parse as a number and
    // leaves maxFds at its default.
    words >> soft;
    if (auto n = ParseInt64(soft); n.ok()) p.maxFds = uint64_t(*n);
  }
  return p;
}

Result<ProcessFigures> ReadOwnProcessFigures() {
  // Read once and kept, so the reported start time does not shift between scrapes.
  static const double bootTime = [] {
    auto text = ReadFileText("/proc/stat");
    if (!text.ok()) return 0.0;
    std::istringstream lines(text.value());
    for (std::string line; std::getline(lines, line);)
      if (line.rfind("btime ", 0) == 0) {
        auto n = ParseInt64(line.substr(6));
        return n.ok() ? double(*n) : 0.0;
      }
    return 0.0;
  }();
  return ReadProcessFigures("/proc/self", bootTime, ::sysconf(_SC_CLK_TCK), ::sysconf(_SC_PAGESIZE));
}

// ---------------------------------------------------------------------------
// Server

namespace {

constexpr const char* kMetricsPath = "/metrics";
constexpr const char* kHealthPath = "/healthz";
constexpr const char* kExpositionType = "text/plain; version=0.0.4; charset=utf-8";
constexpr auto kStopGrace = std::chrono::milliseconds(500);

MHD_Result Answer(MHD_Connection* conn, int status, std::string body, const char* contentType,
                  const char* allow = nullptr) {
  return MhdAnswer(conn, status, std::move(body), contentType, allow);
}

}  // namespace

// One request's state, made by the first OnRequest call, carried in the connection's state pointer
// and freed in OnCompleted. From parking until the resumed call takes it back, its fields are
// guarded by Shared::mu.
struct PrometheusExchange {
  MHD_Connection* conn = nullptr;
  bool metrics = false;
  bool answered = false;
  bool parked = false;   // suspended, waiting for the main loop
  // Stays set after the wake-up, so OnCompleted lowers the live count just for exchanges that
  // raised it.
  bool counted = false;  // in Shared::live
  int status = 0;
  std::string body;
  std::string contentType;
};

// Owned by the server and held weakly by queued handlers, so a handler that runs after the server
// has gone finds nothing to touch.
struct CPrometheusServer::Shared {
  std::mutex mu;
  std::condition_variable cv;
  MHD_Daemon* daemon = nullptr;
  // Being in this set is the right to be resumed. Whoever takes an exchange out, the main-loop
  // handler or Stop, gives the answer, so no connection is resumed twice.
  std::unordered_set<PrometheusExchange*> parked;
  size_t live = 0;  // parked at some point, not yet completed
  bool stopping = false;
};

CPrometheusServer::CPrometheusServer(CThreadCtx& tctx, PrometheusSources sources)
    : tctx_(tctx), sources_(std::move(sources)), shared_(std::make_shared<Shared>()) {}

CPrometheusServer::~CPrometheusServer() { Stop(); }

Result<std::unique_ptr<CPrometheusServer>> CPrometheusServer::Start(CThreadCtx& tctx, const ListenAddress& at,
                                                                     PrometheusSources sources) {
  std::unique_ptr<CPrometheusServer> s(new CPrometheusServer(tctx, std::move(sources)));
  sockaddr_storage ss{};
  socklen_t len = 0;
  if (at.ipv6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(at.port);
    if (::inet_pton(AF_INET6, at.host.c_str(), &a->sin6_addr) != 1)
      return Error::New("not a numeric IPv6 address: " + at.host);
    len = sizeof *a;
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    a->sin_family = AF_INET;
    a->sin_port = htons(at.port);
    if (::inet_pton(AF_INET, at.host.c_str(), &a->sin_addr) != 1)
      return Error::New("not a numeric IPv4 address: " + at.host);
    len = sizeof *a;
  }
  const std::string where = at.ipv6 ? fmt::format("[{}]:{}", at.host, at.port) : fmt::format("{}:{}", at.host, at.port);
  int fd = ::socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  int yes = 1;
  // An IPv6 address serves IPv6 only: "[::]" is not also every IPv4 address.
  bool bound = fd >= 0 && ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes) == 0 &&
               (!at.ipv6 || ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &yes, sizeof yes) == 0) &&
               ::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) == 0 && ::listen(fd, SOMAXCONN) == 0 &&
               ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) == 0;
  if (!bound) {
    // Saved at once, because close may change errno. The chain above stops at its first failure,
    // so the value belongs to that call.
    int err = errno;
    if (fd >= 0) ::close(fd);
    return Error::New(fmt::format("listen tcp {}: {}", where, std::strerror(err)));
  }
  s->listenFd_ = fd;
  // getsockname has overwritten the address, so a request for port 0 yields the port the system
  // chose.
  s->port_ = at.ipv6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port)
                     : ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  // Suspend and resume must be enabled for OnRequest to park connections. Both callbacks get the
  // raw server pointer, which stays good when the unique_ptr is moved to the caller.
  MHD_Daemon* d = MHD_start_daemon(
      MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_EPOLL | MHD_ALLOW_SUSPEND_RESUME | (at.ipv6 ? MHD_USE_IPv6 : 0), 0,
      nullptr, nullptr, &CPrometheusServer::OnRequest, s.get(),  //
      MHD_OPTION_LISTEN_SOCKET, MHD_socket(fd),                   //
      MHD_OPTION_CONNECTION_TIMEOUT, unsigned(kMetricsIdleTimeoutSec),
      MHD_OPTION_CONNECTION_LIMIT, unsigned(kMetricsMaxConnections),
      MHD_OPTION_CONNECTION_MEMORY_LIMIT, size_t(kMetricsConnMemory),
      MHD_OPTION_NOTIFY_COMPLETED, &CPrometheusServer::OnCompleted, s.get(), MHD_OPTION_END);
  if (!d) {
    int err = errno;
    ::close(fd);
    // Keeps Stop, run by the destructor on this return, from closing the descriptor again.
    s->listenFd_ = -1;
    return Error::New(fmt::format("serve {}: {}", where, err ? std::strerror(err) : "start failed"));
  }
  s->shared_->daemon = d;
  return s;
}

// libmicrohttpd calls this several times for one request: first with the headers, then for any
// body data, then with size 0 once the body is in, and again after a resume. The exchange tells
// these calls apart.
MHD_Result CPrometheusServer::OnRequest(void* cls, MHD_Connection* conn, const char* url, const char* method,
                                        const char*, const char*, size_t* size, void** state) {
  auto* self = static_cast<CPrometheusServer*>(cls);
  auto* ex = static_cast<PrometheusExchange*>(*state);
  if (!ex) {
    ex = new PrometheusExchange;
    ex->conn = conn;
    *state = ex;
    const std::string_view path(url), verb(method);
    if (path != kMetricsPath && path != kHealthPath) {
      ex->answered = true;
      return Answer(conn, 404, "not found\n", "text/plain; charset=utf-8");
    }
    if (verb != MHD_HTTP_METHOD_GET && verb != MHD_HTTP_METHOD_HEAD) {
      ex->answered = true;
      return Answer(conn, 405, "method not allowed\n", "text/plain; charset=utf-8", "GET, HEAD");
    }
    ex->metrics = path == kMetricsPath;
    return MHD_YES;
  }
  // A body on a GET is read past, never kept.
  if (*size) {
    *size = 0;
    return MHD_YES;
  }
  if (ex->answered) return MHD_YES;
  Shared& sh = *self->shared_;
  std::unique_lock lk(sh.mu);
  if (ex->parked) {
    // Woken with the page.
    ex->parked = false;
    ex->answered = true;
    std::string body = std::move(ex->body);
    // With the exchange out of the parked set no other thread writes to it, so its fields can be
    // read without the lock.
    lk.unlock();
    return Answer(conn, ex->status, std::move(body), ex->contentType.c_str());
  }
  // The cap bounds how many requests pile up while the main loop is slow; those beyond it get 503
  // at once.
  if (sh.stopping || sh.parked.size() >= kMetricsMaxParked) {
    ex->answered = true;
    lk.unlock();
    return Answer(conn, 503, sh.stopping ? "agent is shutting down\n" : "busy\n", "text/plain; charset=utf-8");
  }
  // Suspended before the handler exists, so the wake-up cannot come first.
  MHD_suspend_connection(conn);
  ex->parked = true;
  ex->counted = true;
  ++sh.live;
  // The lock is held from the suspension up to here, so Stop cannot run in between and miss a
  // suspended connection.
  sh.parked.insert(ex);
  lk.unlock();

  std::weak_ptr<Shared> weak = self->shared_;
  // Copied, along with the sources, because the exchange and the server may both be gone when the
  // handler runs.
  const bool metrics = ex->metrics;
  PrometheusSources sources = self->sources_;
  self->tctx_.GetAsyncHandlerMgr().SendToMain(std::make_unique<FuncHandler>(
      "prometheus scrape", [weak, ex, metrics, sources](CThreadCtx&) -> Error {
        // The health check takes this route too, so its "ok" shows that the main loop is handling
        // work.
        std::string body = "ok\n";
        const char* type = "text/plain; charset=utf-8";
        if (metrics) {
          auto proc = ReadOwnProcessFigures();
          // Built before the lock is taken, so a long page does not hold up the HTTP thread. If
          // the process figures cannot be read, the page goes out without them.
          body = RenderPrometheus(sources(), proc.ok() ? &proc.value() : nullptr);
          type = kExpositionType;
        }
        auto sh = weak.lock();
        if (!sh) return {};
        // Until the erase below finds it, the exchange pointer serves as a key and is not
        // followed, since its object may have been freed.
        std::lock_guard lk(sh->mu);
        // Stop may have answered it already.
        if (!sh->parked.erase(ex)) return {};
        ex->status = 200;
        ex->body = std::move(body);
        ex->contentType = type;
        // Comes after the fields are filled: the HTTP thread may call OnRequest at once, and then
        // waits for this lock.
        MHD_resume_connection(ex->conn);
        return {};
      }));
  return MHD_YES;
}

void CPrometheusServer::OnCompleted(void* cls, MHD_Connection*, void** state, MHD_RequestTerminationCode) {
  auto* self = static_cast<CPrometheusServer*>(cls);
  auto* ex = static_cast<PrometheusExchange*>(*state);
  *state = nullptr;
  // Null when the request ended before OnRequest had made an exchange.
  if (!ex) return;
  {
    std::lock_guard lk(self->shared_->mu);
    self->shared_->parked.erase(ex);
    if (ex->counted) --self->shared_->live;
  }
  self->shared_->cv.notify_all();
  delete ex;
}

// Order matters: refuse new requests, wake the parked ones with 503, allow them a short time to
// leave, then close the listener and stop the daemon. The stopping flag is never cleared, so later
// calls return at once.
void CPrometheusServer::Stop() {
  Shared& sh = *shared_;
  MHD_Daemon* d;
  {
    std::unique_lock lk(sh.mu);
    if (sh.stopping) return;
    sh.stopping = true;
    d = sh.daemon;
    for (PrometheusExchange* ex : sh.parked) {
      ex->status = 503;
      ex->body = "agent is shutting down\n";
      ex->contentType = "text/plain; charset=utf-8";
      MHD_resume_connection(ex->conn);
    }
    // Handlers still queued in the main loop now find their exchange missing and return.
    sh.parked.clear();
    // The answers just woken get a moment to leave.
    if (d) sh.cv.wait_for(lk, kStopGrace, [&] { return sh.live == 0; });
  }
  if (d) {
    // Quiescing hands the listening socket back to the caller, who must close it. It is the
    // descriptor in listenFd_, hence the either-or below.
    MHD_socket lfd = MHD_quiesce_daemon(d);
    if (lfd >= 0) ::close(lfd);
    // Called without the lock: it waits for the HTTP thread, whose OnCompleted calls need that
    // lock.
    MHD_stop_daemon(d);
  } else if (listenFd_ >= 0) {
    ::close(listenFd_);
  }
  listenFd_ = -1;
  std::lock_guard lk(sh.mu);
  sh.daemon = nullptr;
}

Result<std::unique_ptr<CPrometheusServer>> StartPrometheusFromEnv(CThreadCtx& tctx, PrometheusSources sources) {
  const std::string& text = Env().PrometheusListen;
  // An empty setting means no server: the result is ok but holds a null pointer, so callers must
  // test both.
  if (text.empty()) return std::unique_ptr<CPrometheusServer>();
  auto at = ParseListenAddress(text);
  if (!at.ok()) return Error::New("PROMETHEUS_LISTEN: " + at.error().Message());
  auto s = CPrometheusServer::Start(tctx, at.value(), std::move(sources));
  if (!s.ok()) return Error::New("PROMETHEUS_LISTEN: " + s.error().Message());
  return s;
}

}  // namespace zv
