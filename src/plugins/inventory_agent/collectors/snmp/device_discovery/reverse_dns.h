#pragma once
// Reverse DNS (PTR) names for the addresses the discovery finds, through
// c-ares. A name is a nicety: a look-up that fails, times out or meets a
// broken server yields "" and the crawl goes on, so nothing here reports an
// error. Each call owns its c-ares channel and runs its own event loop, so
// the crawl's worker threads may call it at once without sharing anything.
#include <chrono>
#include <string>
#include <string_view>
#include <vector>

namespace zv {

struct ReverseDnsOptions {
  // Servers asked instead of the system's resolver configuration, in order:
  // "ip" or "ip:port", an IPv6 address bare or in brackets ("[::1]:5353").
  // Empty: the system's configuration, /etc/hosts first, then the servers
  // of /etc/resolv.conf.
  std::vector<std::string> servers;
  // No look-ups at all: every address gets "".
  bool disabled = false;
};

// From ZV_RDNS_SERVERS, so operators can point the agent at a resolver of
// their choice (one that knows the management network's PTR zones, or none
// at all) and tests at a responder of their own:
//   unset or empty       the system's resolver configuration
//   "off"                no reverse look-ups
//   "10.0.0.53,10.0.0.54:5353,[2001:db8::53]:53"
//                        these servers, in order (blanks around items are
//                        ignored)
// Items that are not an address with an optional port are dropped; when
// none is left the look-ups are disabled rather than sent to the system's
// resolver, which the operator chose not to use.
ReverseDnsOptions ReverseDnsOptionsFromEnv();

// The first PTR name of `address` (IPv4 or IPv6 text), without the trailing
// dot, or "" when there is none or it cannot be had within `timeout` (<= 0:
// 2 s). Text that is not an address (a host name) gets "" without a look-up.
// With explicit servers /etc/hosts is not consulted: the chosen resolver's
// view is the one wanted. Never blocks much longer than `timeout`, whatever
// the servers do.
std::string resolveReverseDns(std::string_view address, std::chrono::milliseconds timeout,
                              const ReverseDnsOptions& opts);

}  // namespace zv
