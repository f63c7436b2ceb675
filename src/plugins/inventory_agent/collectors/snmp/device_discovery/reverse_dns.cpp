#include "plugins/inventory_agent/collectors/snmp/device_discovery/reverse_dns.h"

#include <arpa/inet.h>
#include <ares.h>
#include <netdb.h>
#include <poll.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>

namespace zv {

namespace {

constexpr std::chrono::milliseconds kDefaultTimeout{2000};

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// inet_pton wants a terminated string; a string_view may point into a larger
// one.
bool toAddress(std::string_view text, int family, void* out) {
  if (text.empty() || text.size() >= INET6_ADDRSTRLEN) return false;
  char buf[INET6_ADDRSTRLEN];
  std::memcpy(buf, text.data(), text.size());
  buf[text.size()] = '\0';
  return ::inet_pton(family, buf, out) == 1;
}

std::optional<int> toPort(std::string_view text) {
  int port = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
  if (ec != std::errc() || end != text.data() + text.size() || port < 1 || port > 65535) return std::nullopt;
  return port;
}

// One server item in c-ares' form; port 0 leaves c-ares' default (53).
std::optional<ares_addr_port_node> parseServer(std::string_view item) {
  ares_addr_port_node node{};
  std::string_view host = item;
  std::string_view port;
  if (!item.empty() && item.front() == '[') {
    size_t close = item.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = item.substr(1, close - 1);
    std::string_view rest = item.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return std::nullopt;
      port = rest.substr(1);
      if (port.empty()) return std::nullopt;
    }
    node.family = AF_INET6;
  } else if (std::count(item.begin(), item.end(), ':') > 1) {
    node.family = AF_INET6;  // a bare IPv6 address has no room for a port
  } else {
    size_t colon = item.find(':');
    if (colon != std::string_view::npos) {
      host = item.substr(0, colon);
      port = item.substr(colon + 1);
      if (port.empty()) return std::nullopt;
    }
    node.family = AF_INET;
  }
  if (!toAddress(host, node.family, node.family == AF_INET ? static_cast<void*>(&node.addr.addr4)
                                                           : static_cast<void*>(&node.addr.addr6)))
    return std::nullopt;
  if (!port.empty()) {
    auto p = toPort(port);
    if (!p) return std::nullopt;
    node.udp_port = node.tcp_port = *p;
  }
  return node;
}

// ares_library_init is not thread-safe and must precede every channel.
bool libraryReady() {
  static std::once_flag once;
  static int status = ARES_ENOTINITIALIZED;
  std::call_once(once, [] { status = ::ares_library_init(ARES_LIB_INIT_ALL); });
  return status == ARES_SUCCESS;
}

class Channel {
 public:
  Channel() = default;
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;
  ~Channel() { reset(); }

  // Per-try time-out `perTry` and one try per server: the overall deadline
  // is ours, and a server that never answers must leave time for the next.
  // `lookups`: "f" /etc/hosts only, "b" DNS only.
  bool init(std::chrono::milliseconds perTry, const char* lookups) {
    reset();
    ares_options o{};
    int mask = ARES_OPT_TIMEOUTMS | ARES_OPT_TRIES | ARES_OPT_LOOKUPS;
    o.timeout = static_cast<int>(std::max<std::chrono::milliseconds::rep>(perTry.count(), 1));
    o.tries = 1;
    std::string copy = lookups;  // c-ares copies it; the field is not const
    o.lookups = copy.data();
    if (::ares_init_options(&ch_, &o, mask) != ARES_SUCCESS) {
      ch_ = nullptr;
      return false;
    }
    return true;
  }
  void reset() {
    if (ch_) ::ares_destroy(ch_);
    ch_ = nullptr;
  }
  ares_channel get() const { return ch_; }

 private:
  ares_channel ch_ = nullptr;
};

// The servers as a linked list in c-ares' form; the nodes live in `nodes`.
ares_addr_port_node* link(std::vector<ares_addr_port_node>& nodes) {
  for (size_t i = 0; i < nodes.size(); ++i) nodes[i].next = i + 1 < nodes.size() ? &nodes[i + 1] : nullptr;
  return nodes.empty() ? nullptr : nodes.data();
}

// A channel for the system's configuration whose per-try time-out shares
// `timeout` among its servers. Their number is known only once a channel has
// read resolv.conf, so a second channel is made when there are several; the
// server list is carried over as is (ares_save_options would drop the IPv6
// servers and the ports).
bool initSystemChannel(Channel& ch, std::chrono::milliseconds timeout) {
  if (!ch.init(timeout, "b")) return false;
  ares_addr_port_node* list = nullptr;
  if (::ares_get_servers_ports(ch.get(), &list) != ARES_SUCCESS) return true;
  std::vector<ares_addr_port_node> nodes;
  for (auto* n = list; n; n = n->next) nodes.push_back(*n);
  ::ares_free_data(list);
  if (nodes.size() <= 1) return true;
  if (!ch.init(timeout / static_cast<int>(nodes.size()), "b")) return false;
  return ::ares_set_servers_ports(ch.get(), link(nodes)) == ARES_SUCCESS;
}

struct Lookup {
  // c-ares 1.18 puts the last PTR record of an answer in h_name and every
  // one, in order, in h_aliases; a hosts file entry's name is h_name.
  bool fromDns = false;
  bool done = false;
  std::string name;
};

void onHost(void* arg, int status, int /*timeouts*/, hostent* host) {
  auto* l = static_cast<Lookup*>(arg);
  l->done = true;
  if (status != ARES_SUCCESS || !host) return;
  if (l->fromDns && host->h_aliases && host->h_aliases[0])
    l->name = host->h_aliases[0];
  else if (host->h_name)
    l->name = host->h_name;
}

std::string withoutRootDot(std::string name) {
  if (!name.empty() && name.back() == '.') name.pop_back();
  return name;
}

// Drives the channel until the look-up ends or the deadline passes. poll,
// not select: the agent holds many descriptors and c-ares' may be numbered
// past FD_SETSIZE.
void runUntil(ares_channel ch, const Lookup& l, std::chrono::steady_clock::time_point deadline) {
  while (!l.done) {
    auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return;
    ares_socket_t socks[ARES_GETSOCK_MAXNUM];
    int bits = ::ares_getsock(ch, socks, ARES_GETSOCK_MAXNUM);
    pollfd fds[ARES_GETSOCK_MAXNUM];
    nfds_t n = 0;
    for (int i = 0; i < ARES_GETSOCK_MAXNUM; ++i) {
      short events = 0;
      if (ARES_GETSOCK_READABLE(bits, i)) events |= POLLIN;
      if (ARES_GETSOCK_WRITABLE(bits, i)) events |= POLLOUT;
      if (events) fds[n++] = pollfd{socks[i], events, 0};
    }
    auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - now);
    timeval maxWait{static_cast<time_t>(left.count() / 1000000), static_cast<suseconds_t>(left.count() % 1000000)};
    timeval buf{};
    timeval* wait = ::ares_timeout(ch, &maxWait, &buf);
    // Rounded up: a wait cut to 0 ms would spin until c-ares' timer is due.
    int ms = static_cast<int>(wait->tv_sec * 1000 + (wait->tv_usec + 999) / 1000);
    int ready = ::poll(fds, n, ms);
    if (ready < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (ready == 0) {
      ::ares_process_fd(ch, ARES_SOCKET_BAD, ARES_SOCKET_BAD);  // c-ares' own time-outs
      continue;
    }
    for (nfds_t i = 0; i < n && !l.done; ++i) {
      short r = fds[i].revents;
      ares_socket_t rd = (r & (POLLIN | POLLERR | POLLHUP)) ? fds[i].fd : ARES_SOCKET_BAD;
      ares_socket_t wr = (r & POLLOUT) ? fds[i].fd : ARES_SOCKET_BAD;
      if (rd != ARES_SOCKET_BAD || wr != ARES_SOCKET_BAD) ::ares_process_fd(ch, rd, wr);
    }
  }
}

}  // namespace

ReverseDnsOptions ReverseDnsOptionsFromEnv() {
  ReverseDnsOptions opts;
  const char* env = std::getenv("ZV_RDNS_SERVERS");
  std::string_view value = trim(env ? env : "");
  if (value.empty()) return opts;
  if (iequals(value, "off")) {
    opts.disabled = true;
    return opts;
  }
  while (!value.empty()) {
    size_t comma = value.find(',');
    std::string_view item = trim(value.substr(0, comma));
    value = comma == std::string_view::npos ? std::string_view() : value.substr(comma + 1);
    if (!item.empty() && parseServer(item)) opts.servers.emplace_back(item);
  }
  if (opts.servers.empty()) opts.disabled = true;
  return opts;
}

std::string resolveReverseDns(std::string_view address, std::chrono::milliseconds timeout,
                              const ReverseDnsOptions& opts) {
  if (opts.disabled) return "";
  unsigned char addr[16];
  int family = AF_INET;
  int addrLen = 4;
  if (!toAddress(address, AF_INET, addr)) {
    if (!toAddress(address, AF_INET6, addr)) return "";
    family = AF_INET6;
    addrLen = 16;
  }
  if (timeout <= std::chrono::milliseconds::zero()) timeout = kDefaultTimeout;
  auto deadline = std::chrono::steady_clock::now() + timeout;

  // A server list with a bad item is a mistake in the caller's options;
  // falling back to the system's resolver would ask someone not chosen.
  std::vector<ares_addr_port_node> servers;
  for (const auto& s : opts.servers) {
    auto node = parseServer(trim(s));
    if (!node) return "";
    servers.push_back(*node);
  }
  if (!libraryReady()) return "";

  // Declared before the channel: destroying a channel with a look-up still
  // pending calls back into it.
  Lookup fromHosts;
  Lookup fromDns;
  fromDns.fromDns = true;
  Channel ch;
  if (servers.empty()) {
    // The hosts file first, as the C library does by default, on a channel
    // of its own: one c-ares look-up through both sources cannot tell which
    // answered, and the two put the wanted name in different fields.
    if (ch.init(timeout, "f")) {
      ::ares_gethostbyaddr(ch.get(), addr, addrLen, family, onHost, &fromHosts);
      runUntil(ch.get(), fromHosts, deadline);  // no sockets: ends at once
    }
    if (!fromHosts.name.empty()) return withoutRootDot(fromHosts.name);
    if (!initSystemChannel(ch, timeout)) return "";
  } else {
    if (!ch.init(timeout / static_cast<int>(servers.size()), "b")) return "";
    if (::ares_set_servers_ports(ch.get(), link(servers)) != ARES_SUCCESS) return "";
  }
  ::ares_gethostbyaddr(ch.get(), addr, addrLen, family, onHost, &fromDns);
  runUntil(ch.get(), fromDns, deadline);
  ch.reset();  // a look-up past the deadline ends here (ARES_EDESTRUCTION)
  return withoutRootDot(fromDns.name);
}

}  // namespace zv
