#pragma once
// What bounds a discovery crawl: its configuration (with defaults and
// validation), the seed entries expanded into targets, the whitelist and
// blacklist every target must pass, and the queue that admits each target
// once, caps their number and carries the crawl's deadline.
//
// The configuration is decoded and validated on the task job's thread
// before any network access; the filters and the queue belong to the run's
// own thread.
#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "base/error.h"
#include "json/json.h"
#include "plugins/inventory_agent/collectors/snmp/device_import/runner.h"
#include "plugins/inventory_agent/collectors/snmp/snmp_config.h"

struct sockaddr;

namespace zv {

inline constexpr const char* kDeviceDiscoveryType = "device_discovery";
inline constexpr const char* kScanModeSnmpPing = "snmp_ping";
inline constexpr const char* kScanModeExhaustive = "exhaustive";
inline constexpr const char* kCredentialScanFirstHit = "first_hit";
inline constexpr const char* kCredentialScanAll = "all";

struct DeviceDiscoveryCredential {
  int64_t Id = 0;  // the backend's; 0 is never reported
  SnmpAuthConfig Auth;
};

struct DeviceDiscoveryConfig {
  std::vector<std::string> Targets;
  std::vector<DeviceDiscoveryCredential> Credentials;
  std::vector<std::string> Whitelist;
  std::vector<std::string> Blacklist;
  int64_t MaxHops = 0;
  int64_t DiscoveryTimeoutMs = 0;  // 0: no deadline
  int64_t MaxNextHopsPerDevice = 0;
  int64_t MaxDiscoveredTargets = 0;
  std::string ScanMode;
  std::string CredentialScan;
  // Also follow the management addresses of each authenticated device's
  // LLDP neighbours and CDP cache entries, as next hops of the same hop
  // count, filters and per-device cap as its routes.
  bool FollowNeighbours = false;
  DeviceImportConfig Import;

  static constexpr int64_t kDefaultMaxNextHopsPerDevice = 256;
  static constexpr int64_t kDefaultMaxDiscoveredTargets = 4096;

  Error FromJson(const json::Value& v);
  void ApplyDefaultsIfUnset();
  // The first failure, in a fixed order; credentials get the task
  // credentials' defaults (empty version "2c", empty v3 level
  // "noAuthNoPriv") before their own checks.
  Error Validate();
};

// A target and the hops it may still be followed from.
struct DiscoveryTarget {
  std::string Address;  // a canonical address (ClassifyTarget), or a host name as written
  int64_t Hops = 0;
};

// An IPv4 or IPv6 address.
struct IpAddress {
  bool v4 = true;
  std::array<uint8_t, 16> addr{};  // IPv4 in the first four octets
  bool Unspecified() const;        // 0.0.0.0 or ::
};

// What a target text stands for. The crawl decides on the address it will
// contact, so every spelling of an address that the system's resolver
// accepts (inet_aton's octal, hexadecimal and one- to three-part forms,
// leading zeros, IPv4-mapped IPv6) is that address, written canonically:
// dotted decimal for IPv4 (mapped IPv6 included), inet_ntop's form for
// IPv6 ("%" and the interface number after a scoped one). A text holding a
// NUL, another control byte or a blank is refused: no resolver would take
// it as the text the filters saw. Anything else is a host name.
enum class TargetKind { Refused, Address, Name };
struct ClassifiedTarget {
  TargetKind Kind = TargetKind::Refused;
  std::string Text;  // the canonical address, or the name as written
  IpAddress Ip;      // Kind == Address
};
ClassifiedTarget ClassifyTarget(std::string_view text);
// The canonical form of a resolved socket address; nothing for another
// family.
std::optional<ClassifiedTarget> AddressFromSockaddr(const sockaddr* sa);

// The seed entries as targets, in entry order: a CIDR block without its
// network and broadcast addresses (a /32 is its one address, a /31 and
// non-IPv4 blocks nothing), an address range in ascending order without
// addresses ending in .0 or .255 (either end first), anything else as
// written. Duplicates stay. Every address of a /8 is a string: crawls seed
// through the queue's lazy expansion instead.
std::vector<std::string> expandTargets(const std::vector<std::string>& entries);

// An IPv4 or IPv6 network. IPv4 addresses are never inside an IPv6
// network; a network written inside ::ffff:0:0/96 (a prefix of 96 or more)
// is the IPv4 network it spells.
struct IpNetwork {
  bool v4 = true;
  std::array<uint8_t, 16> addr{};
  int prefix = 0;
  bool Contains(const IpAddress& ip) const;
};
// The address in strict notation (dotted decimal without leading zeros, or
// IPv6), the prefix length in decimal digits, leading zeros allowed (as
// Go's CIDR parser reads them: "/028" is /28).
std::optional<IpNetwork> ParseCidr(std::string_view text);

class DiscoveryTargetFilters {
 public:
  DiscoveryTargetFilters() = default;
  DiscoveryTargetFilters(const std::vector<std::string>& whitelist, const std::vector<std::string>& blacklist);
  // Judged on what the text stands for (ClassifyTarget): an address by the
  // networks and by the address entries of the lists (kept canonical), a
  // name by the lists' lower-cased names. Refused texts and the
  // unspecified addresses (0.0.0.0, ::) are never allowed.
  bool isAllowedTarget(std::string_view target) const;
  bool isAllowed(const ClassifiedTarget& target) const;
  // Whether an address that an allowed host name resolved to may be
  // contacted: never one the blacklist refuses, and with a whitelist of
  // networks only, only one inside them.
  bool isAllowedResolved(const ClassifiedTarget& address) const;

  // The IPv4 addresses [lo, hi] that the networks and address texts of the
  // lists can allow, as ascending disjoint intervals: what is left after
  // taking the blacklisted networks out of the whitelisted ones (or of
  // everything when the whitelist is empty). Each address in them still
  // needs isAllowedTarget.
  std::vector<std::pair<uint32_t, uint32_t>> AllowedV4Intervals(uint32_t lo, uint32_t hi) const;

 private:
  bool isBlacklistedAddress(const ClassifiedTarget& a) const;

  std::vector<IpNetwork> whitelistCidrs_, blacklistCidrs_;
  std::unordered_set<std::string> whitelistHosts_, blacklistHosts_;
};

enum class Admission { Admitted, Duplicate, Capped };

class DiscoveryQueue {
 public:
  using Clock = std::chrono::steady_clock;
  // maxSize 0 or less: no cap. A deadline of nullopt: none.
  DiscoveryQueue(int64_t maxSize, std::optional<Clock::time_point> deadline);

  Admission Admit(const std::string& address, int64_t hops);
  std::optional<DiscoveryTarget> Next();
  bool expired() const;
  bool Truncated() const { return truncated_; }
  size_t len() const { return items_.size(); }
  bool Full() const { return maxSize_ > 0 && enqueued_ >= maxSize_; }

 private:
  std::optional<Clock::time_point> deadline_;
  int64_t maxSize_ = 0;
  int64_t enqueued_ = 0;
  bool truncated_ = false;
  std::unordered_set<std::string> seen_;
  std::vector<DiscoveryTarget> items_;
  size_t index_ = 0;
};

// Seeds the queue: every expanded seed the filters allow, with `hops`,
// under its canonical form.
// Large blocks and ranges are walked only through the filters' allowed
// intervals and only until the cap is known to be reached, so the admitted
// targets and the truncation flag are those of a full expansion without
// making it.
void SeedDiscoveryQueue(DiscoveryQueue& queue, const DiscoveryTargetFilters& filters,
                        const std::vector<std::string>& entries, int64_t hops);

// Dotted decimal of a host-order IPv4 address.
std::string FormatIPv4(uint32_t a);
// Strict dotted decimal (inet_pton).
std::optional<uint32_t> ParseIPv4(std::string_view s);

}  // namespace zv
