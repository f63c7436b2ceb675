/*
 * Turns environment variables, files and address text into checked values. ReadEnvValues gets its
 * variables through a lookup function passed in, so the same parsing serves the process
 * environment and a plain map, and Env keeps one such result for the life of the process. Number
 * text goes through ParseInt64, whose failure GetEnvInt turns into the caller's default. The file
 * readers and ParseListenAddress instead hand the reason back as an Error in the Result.
 */
#include "core/env.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "base/gofmt.h"

namespace zv {

std::optional<std::string> LookupEnv(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

Result<int64_t> ParseInt64(std::string_view text) {
  std::string_view digits = text;
  // from_chars takes a leading '-' but not a '+'.
  if (!digits.empty() && digits.front() == '+') {
    digits.remove_prefix(1);
    // With the plus gone, from_chars would accept a minus, and "+-8" would read as -8. Emptying
    // the view sends it to the syntax error.
    if (!digits.empty() && digits.front() == '-') digits = {};
  }
  int64_t v = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  // from_chars stops at the first character it can't use and still reports success: "8x" gives 8
  // with end on the x, hence the comparison with the end of the text. An overflowing number is
  // consumed whole, so it passes this test and gets the range error below.
  if (digits.empty() || ec == std::errc::invalid_argument || end != digits.data() + digits.size())
    return Error::New(fmt::format("parsing \"{}\": invalid syntax", text));
  if (ec == std::errc::result_out_of_range)
    return Error::New(fmt::format("parsing \"{}\": value out of range", text));
  return v;
}

Result<std::string> ReadFileText(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Error::New(fmt::format("open {}: {}", path, std::strerror(errno)));
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // A directory opens fine and fails here (EISDIR).
      int err = errno;
      ::close(fd);
      // The reason was saved before close, which may overwrite errno.
      return Error::New(fmt::format("read {}: {}", path, std::strerror(err)));
    }
    if (n == 0) break;
    out.append(buf, size_t(n));
  }
  ::close(fd);
  return out;
}

Result<std::string> ReadRegularFile(const std::string& path, int64_t maxBytes) {
  // O_NONBLOCK lets the open of a FIFO without a writer return at once, so the type check below
  // gets to refuse it.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return Error::New(fmt::format("open {}: {}", path, SysErrText(errno)));
  struct stat st {};
  std::string out;
  Error err;
  // Type and size are taken from the open descriptor, not the path, so the file judged is the file
  // read even if the path is replaced in between.
  if (::fstat(fd, &st) != 0) {
    err = Error::New(fmt::format("stat {}: {}", path, SysErrText(errno)));
  } else if (!S_ISREG(st.st_mode)) {
    err = Error::New(fmt::format("read {}: not a regular file", path));
  } else if (st.st_size > maxBytes) {
    err = Error::New(fmt::format("read {}: file larger than {} bytes", path, maxBytes));
  } else {
    char buf[65536];
    for (;;) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        err = Error::New(fmt::format("read {}: {}", path, SysErrText(errno)));
        break;
      }
      if (n == 0) break;
      out.append(buf, size_t(n));
      // The file may grow while it is read.
      if (int64_t(out.size()) > maxBytes) {
        err = Error::New(fmt::format("read {}: file larger than {} bytes", path, maxBytes));
        break;
      }
    }
  }
  ::close(fd);
  if (err) return err;
  return out;
}

Result<ListenAddress> ParseListenAddress(std::string_view text) {
  auto bad = [&](std::string_view why) {
    return Error::New(fmt::format("listen address \"{}\": {} (want IPv4:PORT or [IPv6]:PORT, such as 127.0.0.1:9464)",
                                  text, why));
  };
  ListenAddress a;
  std::string_view port;
  if (!text.empty() && text.front() == '[') {
    auto close = text.find(']');
    if (close == std::string_view::npos) return bad("missing ]");
    // In "[::1]:65535" the bracket closes at index 4, so the host is the 3 characters from index 1
    // and the port starts at index 6.
    a.host = std::string(text.substr(1, close - 1));
    a.ipv6 = true;
    if (close + 1 >= text.size() || text[close + 1] != ':') return bad("missing :PORT");
    port = text.substr(close + 2);
  } else {
    // Splitting at the last colon turns an unbracketed "::1:9464" into host "::1", which then
    // fails as an IPv4 address.
    auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return bad("missing :PORT");
    a.host = std::string(text.substr(0, colon));
    port = text.substr(colon + 1);
  }
  unsigned char buf[sizeof(in6_addr)];
  if (a.host.empty()) return bad("missing address");
  if (::inet_pton(a.ipv6 ? AF_INET6 : AF_INET, a.host.c_str(), buf) != 1)
    return bad(a.ipv6 ? "not a numeric IPv6 address" : "not a numeric IPv4 address");
  // Wider than the 16-bit port, so 65536 reaches the range test instead of wrapping to 0.
  unsigned value = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  if (port.empty() || ec != std::errc() || end != port.data() + port.size() || value == 0 || value > 65535)
    return bad("port must be a number from 1 to 65535");
  a.port = uint16_t(value);
  return a;
}

int GetEnvInt(const std::string& name, int def, const EnvLookup& lookup) {
  auto v = lookup(name);
  if (!v || v->empty()) return def;
  auto n = ParseInt64(*v);
  // The range is tested before narrowing: 2147483648 fits int64_t but not int, and gives def.
  if (!n.ok() || *n < INT_MIN || *n > INT_MAX) return def;
  return static_cast<int>(*n);
}

bool GetEnvBool(const std::string& name, bool def, const EnvLookup& lookup) {
  auto v = lookup(name);
  if (!v) return def;
  const std::string& s = *v;
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False") return false;
  return def;
}

EnvValues ReadEnvValues(const EnvLookup& lookup) {
  EnvValues e;
  // Presence alone counts here, so a variable set to an empty string still gives true.
  e.IsK8sEnv = lookup("KUBERNETES_SERVICE_HOST").has_value();
  e.IsEcsEnv = lookup("ECS_CONTAINER_METADATA_URI_V4").has_value();
  e.IsCorvaneCloudEnv = GetEnvBool("CORVANE_CLOUD", false, lookup);
  if (auto v = lookup("ZENTROVA_ENVIRONMENT")) {
    e.ZentrovaEnvironment = *v;
    e.IsZentrovaEnv = true;
  }
  e.ZentrovaInstance = lookup("ZENTROVA_INSTANCE").value_or("");
  e.ZentrovaPartition = lookup("ZENTROVA_PARTITION").value_or("");
  e.ZentrovaRegion = lookup("ZV_EKS1_REGION").value_or("");
  e.ZentrovaIsDR = GetEnvBool("ZV_EKS1_IS_DR", false, lookup);
  e.MemRequest = lookup("MEM_REQUEST").value_or("");
  e.SideJobNumWorkers = GetEnvInt("SIDE_JOB_NUM_WORKERS", 100, lookup);
  e.PprofHttpPort = GetEnvInt("PPROF_HTTP_PORT", 0, lookup);
  e.PrometheusListen = lookup("PROMETHEUS_LISTEN").value_or("");
  return e;
}

const EnvValues& Env() {
  // Initialised once, even if several threads arrive together; later changes to the environment
  // are not seen.
  static const EnvValues values = ReadEnvValues(LookupEnv);
  return values;
}

void InitEnv() { (void)Env(); }

}  // namespace zv
