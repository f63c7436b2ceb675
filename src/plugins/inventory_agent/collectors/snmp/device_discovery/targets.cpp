#include "plugins/inventory_agent/collectors/snmp/device_discovery/targets.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>

#include "base/gofmt.h"
#include "json/decode.h"
#include "plugins/inventory_agent/collectors/snmp/framework/snmp_collector.h"

namespace zv {

// ---------------------------------------------------------------------------
// Configuration

namespace {

Error DecodeCredential(const json::Value& v, DeviceDiscoveryCredential& out) {
  if (!v.IsObject())
    return Error::New(fmt::format("json: cannot unmarshal {} into Go value of type DeviceDiscoveryCredential",
                                  json::KindName(v)));
  if (Error e = json::ObjectDecoder(v, "DeviceDiscoveryCredential").Field("id", out.Id).Err()) return e;
  if (const json::Value* a = v.Find("auth"); a && !a->IsNull()) {
    if (Error e = DecodeSnmpAuth(*a, out.Auth, false)) return Error::New("json: field DeviceDiscoveryCredential.auth: " + e.Message());
  }
  return {};
}

}  // namespace

Error DeviceDiscoveryConfig::FromJson(const json::Value& v) {
  if (!v.IsObject())
    return Error::New(
        fmt::format("json: cannot unmarshal {} into Go value of type DeviceDiscoveryConfig", json::KindName(v)));
  DeviceDiscoveryConfig c;
  json::ObjectDecoder d(v, "DeviceDiscoveryConfig");
  d.Field("targets", c.Targets)
      .Field("whitelist", c.Whitelist)
      .Field("blacklist", c.Blacklist)
      .Field("maxHops", c.MaxHops)
      .Field("discoveryTimeoutMs", c.DiscoveryTimeoutMs)
      .Field("maxNextHopsPerDevice", c.MaxNextHopsPerDevice)
      .Field("maxDiscoveredTargets", c.MaxDiscoveredTargets)
      .Field("scanMode", c.ScanMode)
      .Field("credentialScan", c.CredentialScan)
      .Field("followNeighbours", c.FollowNeighbours);
  if (Error e = d.Err()) return e;
  if (const json::Value* creds = v.Find("credentials"); creds && !creds->IsNull()) {
    if (!creds->IsArray())
      return Error::New(fmt::format("json: field DeviceDiscoveryConfig.credentials: cannot unmarshal {} into list",
                                    json::KindName(*creds)));
    for (const json::Value& cv : creds->AsArray()) {
      DeviceDiscoveryCredential cred;
      if (!cv.IsNull())
        if (Error e = DecodeCredential(cv, cred)) return Error::New("json: field DeviceDiscoveryConfig.credentials: " + e.Message());
      c.Credentials.push_back(std::move(cred));
    }
  }
  if (const json::Value* imp = v.Find("import"); imp && !imp->IsNull()) {
    if (Error e = c.Import.FromJson(*imp)) return Error::New("json: field DeviceDiscoveryConfig.import: " + e.Message());
  }
  *this = std::move(c);
  return {};
}

// Zero counts as unset for the two limits, which matters because a DiscoveryQueue built with 0 has
// no cap at all. Negative values stay for Validate to refuse, and MaxHops and DiscoveryTimeoutMs
// are left alone because their zero has a meaning.
void DeviceDiscoveryConfig::ApplyDefaultsIfUnset() {
  if (ScanMode.empty()) ScanMode = kScanModeSnmpPing;
  if (CredentialScan.empty()) CredentialScan = kCredentialScanFirstHit;
  if (MaxNextHopsPerDevice == 0) MaxNextHopsPerDevice = kDefaultMaxNextHopsPerDevice;
  if (MaxDiscoveredTargets == 0) MaxDiscoveredTargets = kDefaultMaxDiscoveredTargets;
}

// Also changes the object: it fills empty credential fields before checking them. On failure, the
// credentials up to and including the refused one have already been filled in.
Error DeviceDiscoveryConfig::Validate() {
  if (MaxHops < 0) return Error::New("snmp: maxHops must be >= 0");
  if (DiscoveryTimeoutMs < 0) return Error::New("snmp: discoveryTimeoutMs must be >= 0");
  if (MaxNextHopsPerDevice < 0) return Error::New("snmp: maxNextHopsPerDevice must be >= 0");
  if (MaxDiscoveredTargets < 0) return Error::New("snmp: maxDiscoveredTargets must be >= 0");
  // The comparison is exact, so "SNMP_PING" is refused.
  if (ScanMode != kScanModeSnmpPing && ScanMode != kScanModeExhaustive)
    return Error::New("snmp: unsupported scanMode " + Quote(ScanMode));
  if (CredentialScan != kCredentialScanFirstHit && CredentialScan != kCredentialScanAll)
    return Error::New("snmp: unsupported credentialScan " + Quote(CredentialScan));
  for (DeviceDiscoveryCredential& c : Credentials) {
    // A community-only credential is a v2c one, as in a task's auth block.
    if (c.Auth.Version.empty()) c.Auth.Version = "2c";
    if (c.Auth.V3 && c.Auth.V3->SecurityLevel.empty()) c.Auth.V3->SecurityLevel = "noAuthNoPriv";
    if (Error e = ValidateSnmpAuth(c.Auth)) return e;
  }
  return {};
}

// ---------------------------------------------------------------------------
// Addresses and networks

std::string FormatIPv4(uint32_t a) {
  // The highest byte is the first part: 0x0A000001 gives 10.0.0.1.
  return std::to_string(a >> 24) + "." + std::to_string((a >> 16) & 255) + "." + std::to_string((a >> 8) & 255) +
         "." + std::to_string(a & 255);
}

// Returns host byte order, so that addresses can be masked, compared and counted through as plain
// numbers.
std::optional<uint32_t> ParseIPv4(std::string_view s) {
  // inet_pton takes four decimal parts without leading zeros.
  char buf[INET_ADDRSTRLEN + 1];
  // The strict bound leaves room for the terminator that inet_pton needs and a string_view does
  // not supply.
  if (s.empty() || s.size() >= sizeof buf) return std::nullopt;
  s.copy(buf, s.size());
  buf[s.size()] = 0;
  in_addr a{};
  if (inet_pton(AF_INET, buf, &a) != 1) return std::nullopt;
  return ntohl(a.s_addr);
}

namespace {

// The 16 bytes stay in network order, which lets PrefixMatches compare them from the most
// significant bit on.
std::optional<std::array<uint8_t, 16>> ParseIPv6(std::string_view s) {
  char buf[INET6_ADDRSTRLEN + 1];
  if (s.empty() || s.size() >= sizeof buf) return std::nullopt;
  s.copy(buf, s.size());
  buf[s.size()] = 0;
  std::array<uint8_t, 16> out{};
  if (inet_pton(AF_INET6, buf, out.data()) != 1) return std::nullopt;
  return out;
}

std::string LowerText(std::string_view s) {
  std::string out(s);
  // tolower is undefined for negative values other than EOF, hence the cast for bytes above 127.
  for (char& c : out) c = char(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The result points into s and must not outlive it.
std::string_view TrimSpace(std::string_view s) {
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  const size_t b = s.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(kSpace) - b + 1);
}

// Expects a prefix of 0 to 32. Zero needs its own case because shifting a 32-bit value by 32 is
// undefined; 24 gives 0xFFFFFF00.
uint32_t MaskOf(int prefix) { return prefix == 0 ? 0 : ~uint32_t(0) << (32 - prefix); }

// Compares whole bytes first, then the leading bits of the next one. For 126 bits that is 15 bytes
// and a mask of 0xFC on the sixteenth.
bool PrefixMatches(const uint8_t* a, const uint8_t* b, int bits) {
  const int whole = bits / 8, rest = bits % 8;
  if (!std::equal(a, a + whole, b)) return false;
  // Needed for 128 bits, where a[whole] would lie past the end of the array.
  if (rest == 0) return true;
  const uint8_t m = uint8_t(0xFF << (8 - rest));
  return (a[whole] & m) == (b[whole] & m);
}

// Meaningful only for a network with v4 set, whose address ParseCidr puts in the first four bytes.
uint32_t V4Of(const IpNetwork& n) {
  return uint32_t(n.addr[0]) << 24 | uint32_t(n.addr[1]) << 16 | uint32_t(n.addr[2]) << 8 | n.addr[3];
}

}  // namespace

bool IpAddress::Unspecified() const {
  const size_t n = v4 ? 4 : 16;
  return std::all_of(addr.begin(), addr.begin() + n, [](uint8_t b) { return b == 0; });
}

std::optional<ClassifiedTarget> AddressFromSockaddr(const sockaddr* sa) {
  ClassifiedTarget c;
  c.Kind = TargetKind::Address;
  if (sa->sa_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    const uint32_t a = ntohl(in->sin_addr.s_addr);
    c.Ip.v4 = true;
    c.Ip.addr[0] = uint8_t(a >> 24), c.Ip.addr[1] = uint8_t(a >> 16), c.Ip.addr[2] = uint8_t(a >> 8), c.Ip.addr[3] = uint8_t(a);
    c.Text = FormatIPv4(a);
    return c;
  }
  if (sa->sa_family != AF_INET6) return std::nullopt;
  const auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
  const uint8_t* b = in6->sin6_addr.s6_addr;
  // A datagram to ::ffff:a.b.c.d leaves as IPv4 to a.b.c.d.
  if (IN6_IS_ADDR_V4MAPPED(&in6->sin6_addr)) {
    const uint32_t a = uint32_t(b[12]) << 24 | uint32_t(b[13]) << 16 | uint32_t(b[14]) << 8 | b[15];
    c.Ip.v4 = true;
    std::copy(b + 12, b + 16, c.Ip.addr.begin());
    c.Text = FormatIPv4(a);
    return c;
  }
  c.Ip.v4 = false;
  std::copy(b, b + 16, c.Ip.addr.begin());
  char buf[INET6_ADDRSTRLEN];
  if (!inet_ntop(AF_INET6, &in6->sin6_addr, buf, sizeof buf)) return std::nullopt;
  c.Text = buf;
  if (in6->sin6_scope_id != 0) c.Text += "%" + std::to_string(in6->sin6_scope_id);
  return c;
}

ClassifiedTarget ClassifyTarget(std::string_view text) {
  ClassifiedTarget c;
  if (text.empty()) return c;
  for (char ch : text) {
    const auto u = static_cast<unsigned char>(ch);
    if (u <= 0x20 || u == 0x7f) return c;
  }
  c.Kind = TargetKind::Name;
  c.Text = std::string(text);
  // The resolver's own numeric parser, so that what counts as an address
  // here is exactly what a session would take as one.
  addrinfo hints{};
  hints.ai_flags = AI_NUMERICHOST;
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* res = nullptr;
  if (::getaddrinfo(c.Text.c_str(), nullptr, &hints, &res) != 0 || !res) return c;
  auto a = AddressFromSockaddr(res->ai_addr);
  ::freeaddrinfo(res);
  if (a) return *a;
  return c;
}

std::optional<IpNetwork> ParseCidr(std::string_view text) {
  const size_t slash = text.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  const std::string_view addr = text.substr(0, slash), bits = text.substr(slash + 1);
  if (bits.empty() || !std::all_of(bits.begin(), bits.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  // Go's dtoi: decimal digits, leading zeros allowed, saturating.
  int prefix = 0;
  for (char c : bits) {
    prefix = prefix * 10 + (c - '0');
    if (prefix > 128) return std::nullopt;
  }
  IpNetwork n;
  n.prefix = prefix;
  if (auto v4 = ParseIPv4(addr)) {
    if (prefix > 32) return std::nullopt;
    n.v4 = true;
    const uint32_t a = *v4 & MaskOf(prefix);
    n.addr[0] = uint8_t(a >> 24), n.addr[1] = uint8_t(a >> 16), n.addr[2] = uint8_t(a >> 8), n.addr[3] = uint8_t(a);
    return n;
  }
  if (auto v6 = ParseIPv6(addr)) {
    if (prefix > 128) return std::nullopt;
    static constexpr uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (prefix >= 96 && std::equal(kMapped, kMapped + 12, v6->begin())) {
      n.v4 = true;
      n.prefix = prefix - 96;
      const uint32_t a = (uint32_t((*v6)[12]) << 24 | uint32_t((*v6)[13]) << 16 | uint32_t((*v6)[14]) << 8 | (*v6)[15]) &
                         MaskOf(n.prefix);
      n.addr = {};
      n.addr[0] = uint8_t(a >> 24), n.addr[1] = uint8_t(a >> 16), n.addr[2] = uint8_t(a >> 8), n.addr[3] = uint8_t(a);
      return n;
    }
    n.v4 = false;
    n.addr = *v6;
    return n;
  }
  return std::nullopt;
}

bool IpNetwork::Contains(const IpAddress& ip) const {
  if (v4 != ip.v4) return false;
  return PrefixMatches(ip.addr.data(), addr.data(), prefix);
}

// ---------------------------------------------------------------------------
// Seeds

namespace {

// One seed entry: a literal target, or a run of IPv4 addresses.
struct SeedEntry {
  enum Kind { Nothing, Literal, Addresses } kind = Nothing;
  std::string text;
  // Both ends are included; they count only when kind is Addresses.
  uint32_t lo = 0, hi = 0;
  bool rangeRule = false;  // addresses ending in .0 or .255 are left out
};

// The slash is tested first, so an entry containing one is a block or Nothing, never a name.
SeedEntry Classify(const std::string& entry) {
  SeedEntry s;
  if (entry.empty()) return s;
  if (entry.find('/') != std::string::npos) {
    auto n = ParseCidr(entry);
    if (!n || !n->v4) return s;
    const uint32_t net = V4Of(*n), bcast = net | ~MaskOf(n->prefix);
    // Equal only for a /32. A /31 has a difference of 1, matches neither branch and stays Nothing.
    if (net == bcast) {
      s = {SeedEntry::Addresses, "", net, net, false};
    } else if (bcast - net >= 2) {
      s = {SeedEntry::Addresses, "", net + 1, bcast - 1, false};
    }
    return s;
  }
  // Exactly one dash with an address on each side makes a range; other dashed texts, such as
  // core-sw1, fall through to the literal.
  if (const size_t dash = entry.find('-'); dash != std::string::npos && entry.find('-', dash + 1) == std::string::npos) {
    auto a = ParseIPv4(TrimSpace(std::string_view(entry).substr(0, dash)));
    auto b = ParseIPv4(TrimSpace(std::string_view(entry).substr(dash + 1)));
    if (a && b) return {SeedEntry::Addresses, "", std::min(*a, *b), std::max(*a, *b), true};
  }
  return {SeedEntry::Literal, entry, 0, 0, false};
}

bool RangeSkips(const SeedEntry& s, uint32_t a) {
  const uint32_t last = a & 255;
  return s.rangeRule && (last == 0 || last == 255);
}

}  // namespace

std::vector<std::string> expandTargets(const std::vector<std::string>& entries) {
  std::vector<std::string> out;
  for (const std::string& e : entries) {
    const SeedEntry s = Classify(e);
    if (s.kind == SeedEntry::Literal) out.push_back(s.text);
    if (s.kind != SeedEntry::Addresses) continue;
    for (uint64_t a = s.lo; a <= s.hi; ++a)
      if (!RangeSkips(s, uint32_t(a))) out.push_back(FormatIPv4(uint32_t(a)));
  }
  return out;
}

void SeedDiscoveryQueue(DiscoveryQueue& queue, const DiscoveryTargetFilters& filters,
                        const std::vector<std::string>& entries, int64_t hops) {
  // Once one allowed, new target was capped, every later one would be too:
  // nothing after it can change the queue.
  auto offer = [&](const std::string& text) {
    const ClassifiedTarget c = ClassifyTarget(text);
    if (!filters.isAllowed(c)) return true;
    return queue.Admit(c.Text, hops) != Admission::Capped;
  };
  for (const std::string& e : entries) {
    const SeedEntry s = Classify(e);
    if (s.kind == SeedEntry::Literal && !offer(s.text)) return;
    if (s.kind != SeedEntry::Addresses) continue;
    for (const auto& [lo, hi] : filters.AllowedV4Intervals(s.lo, s.hi))
      for (uint64_t a = lo; a <= hi; ++a)
        if (!RangeSkips(s, uint32_t(a)) && !offer(FormatIPv4(uint32_t(a)))) return;
  }
}

// ---------------------------------------------------------------------------
// Filters

DiscoveryTargetFilters::DiscoveryTargetFilters(const std::vector<std::string>& whitelist,
                                               const std::vector<std::string>& blacklist) {
  auto parse = [](const std::vector<std::string>& list, std::vector<IpNetwork>& nets,
                  std::unordered_set<std::string>& hosts) {
    for (const std::string& entry : list) {
      if (entry.empty()) continue;
      if (auto n = ParseCidr(entry)) {
        nets.push_back(*n);
        continue;
      }
      // An address entry matches that address however a target spells it.
      const ClassifiedTarget c = ClassifyTarget(entry);
      hosts.insert(c.Kind == TargetKind::Address ? c.Text : LowerText(entry));
    }
  };
  parse(whitelist, whitelistCidrs_, whitelistHosts_);
  parse(blacklist, blacklistCidrs_, blacklistHosts_);
}

bool DiscoveryTargetFilters::isAllowedTarget(std::string_view target) const { return isAllowed(ClassifyTarget(target)); }

bool DiscoveryTargetFilters::isBlacklistedAddress(const ClassifiedTarget& a) const {
  if (blacklistHosts_.contains(a.Text)) return true;
  return std::any_of(blacklistCidrs_.begin(), blacklistCidrs_.end(), [&](const IpNetwork& n) { return n.Contains(a.Ip); });
}

bool DiscoveryTargetFilters::isAllowed(const ClassifiedTarget& target) const {
  const bool whitelistEmpty = whitelistCidrs_.empty() && whitelistHosts_.empty();
  switch (target.Kind) {
    case TargetKind::Refused:
      return false;
    case TargetKind::Address:
      // 0.0.0.0 and :: reach this host itself.
      if (target.Ip.Unspecified() || isBlacklistedAddress(target)) return false;
      if (whitelistEmpty || whitelistHosts_.contains(target.Text)) return true;
      return std::any_of(whitelistCidrs_.begin(), whitelistCidrs_.end(),
                         [&](const IpNetwork& n) { return n.Contains(target.Ip); });
    case TargetKind::Name: {
      const std::string t = LowerText(target.Text);
      if (blacklistHosts_.contains(t)) return false;
      return whitelistEmpty || whitelistHosts_.contains(t);
    }
  }
  return false;
}

bool DiscoveryTargetFilters::isAllowedResolved(const ClassifiedTarget& address) const {
  if (address.Kind != TargetKind::Address || address.Ip.Unspecified() || isBlacklistedAddress(address)) return false;
  if (whitelistCidrs_.empty() || !whitelistHosts_.empty()) return true;
  return std::any_of(whitelistCidrs_.begin(), whitelistCidrs_.end(),
                     [&](const IpNetwork& n) { return n.Contains(address.Ip); });
}

std::vector<std::pair<uint32_t, uint32_t>> DiscoveryTargetFilters::AllowedV4Intervals(uint32_t lo, uint32_t hi) const {
  using Interval = std::pair<uint32_t, uint32_t>;
  // First and last address of the block, both included.
  auto of = [](const IpNetwork& n) { return Interval{V4Of(n), V4Of(n) | ~MaskOf(n.prefix)}; };
  std::vector<Interval> allowed;
  if (whitelistCidrs_.empty() && whitelistHosts_.empty()) {
    allowed.push_back({lo, hi});
  } else {
    for (const IpNetwork& n : whitelistCidrs_)
      if (n.v4) allowed.push_back(of(n));
    // An address text in the whitelist admits exactly that text; only the
    // canonical form of an address can equal an expanded one.
    for (const std::string& h : whitelistHosts_)
      if (auto a = ParseIPv4(h); a && FormatIPv4(*a) == h) allowed.push_back({*a, *a});
  }
  std::vector<Interval> clipped;
  for (auto [a, b] : allowed)
    if (b >= lo && a <= hi) clipped.push_back({std::max(a, lo), std::min(b, hi)});
  // Merging needs sorted input, and ascending order also decides which addresses get in when the
  // cap cuts the walk short.
  std::sort(clipped.begin(), clipped.end());
  std::vector<Interval> merged;
  for (const Interval& i : clipped) {
    // The + 1 joins neighbours, so 0-63 and 64-127 become 0-127; 64 bits keep it from wrapping
    // when an interval ends at the highest address.
    if (!merged.empty() && uint64_t(i.first) <= uint64_t(merged.back().second) + 1) {
      merged.back().second = std::max(merged.back().second, i.second);
    } else {
      merged.push_back(i);
    }
  }
  // Blacklisted networks refuse every address in them.
  for (const IpNetwork& n : blacklistCidrs_) {
    if (!n.v4) continue;
    const auto [blo, bhi] = of(n);
    std::vector<Interval> rest;
    // Cutting 64-127 out of 0-255 leaves 0-63 and 128-255. The conditions below also rule out
    // wrapping: blo > a means blo is not 0, and bhi < b means bhi is not the maximum.
    for (const auto& [a, b] : merged) {
      if (bhi < a || blo > b) {
        rest.push_back({a, b});
        continue;
      }
      if (blo > a) rest.push_back({a, blo - 1});
      if (bhi < b) rest.push_back({bhi + 1, b});
    }
    // The remainder is still sorted and disjoint, ready for the next network.
    merged = std::move(rest);
  }
  return merged;
}

// ---------------------------------------------------------------------------
// Queue

DiscoveryQueue::DiscoveryQueue(int64_t maxSize, std::optional<Clock::time_point> deadline)
    : deadline_(deadline), maxSize_(std::max<int64_t>(0, maxSize)) {}

// Repeats are checked before the cap, so offering a known address to a full queue does not mark it
// truncated. Texts compare exactly, and the hops of the first admission stay.
Admission DiscoveryQueue::Admit(const std::string& address, int64_t hops) {
  if (address.empty() || seen_.contains(address)) return Admission::Duplicate;
  if (maxSize_ > 0 && enqueued_ >= maxSize_) {
    truncated_ = true;
    return Admission::Capped;
  }
  seen_.insert(address);
  items_.push_back({address, hops});
  ++enqueued_;
  return Admission::Admitted;
}

// Items are not removed, only passed by, so len() counts all admitted targets. After nullopt, a
// later Admit makes Next return targets again.
std::optional<DiscoveryTarget> DiscoveryQueue::Next() {
  if (index_ >= items_.size()) return std::nullopt;
  return items_[index_++];
}

// Without a deadline this is false; the exact deadline instant does not count as expired.
bool DiscoveryQueue::expired() const { return deadline_ && Clock::now() > *deadline_; }

}  // namespace zv
