// Many simulated SNMPv2c devices in one process, for the polling benchmarks
// (bench/scale): device d answers on 127.0.0.1:BASE+d, or with --base-addr
// on BASE-ADDR+d:PORT (community "public")
// with the system group, ifNumber, the ifTable, dot3StatsIndex and
// dot3StatsDuplexStatus, and the ifXTable of K interfaces (ifIndex 1..K),
// counters advancing with the clock. A fraction of the devices is silent:
// their sockets are bound (no ICMP refusals, like a device that is down)
// but nothing is ever answered. GET, GETNEXT and GETBULK, in the order and
// with the exceptions net-snmp's agent uses (noSuchObject, noSuchInstance,
// endOfMibView). Malformed input is dropped, never trusted.
//
//   snmp_responder --devices N --interfaces K (--base-port P | --base-addr A --port P)
//                  [--silent-fraction F] [--threads T] [--stats-every S]
//
// With --base-addr every thread has one socket on 0.0.0.0:PORT (SO_REUSEPORT)
// and tells the devices apart by the datagram's destination address: one
// socket per device would need more descriptors than a container allows for
// 20,000 devices. Datagrams to addresses outside 127.0.0.0/8 or outside the
// devices' range are dropped, so nothing ever answers off the loopback.
//
// Device d is silent when floor((d+1)*F) > floor(d*F): evenly spread, and
// bench/scale computes the same set. Each thread owns the sockets of the
// devices d with d % T == its number, on its own epoll. Every S seconds
// (and at SIGTERM/SIGINT) it prints one line to stdout: requests answered,
// dropped (silent), malformed, varbinds sent and its own CPU time.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// Sizes the fixed arc arrays of a request and the encoding buffer in Handle. DecodeOid refuses
// longer names, so later code can index without checking again.
constexpr size_t kMaxArcs = 128;
constexpr size_t kMaxRequestVarbinds = 2048;
// Limit for the encoded varbinds alone. The message, PDU and list headers add a few dozen bytes,
// and the total still has to fit the 65507 bytes that a UDP datagram over IPv4 can carry.
constexpr size_t kMaxResponseBytes = 65000;
// Bounds the work that one small GETBULK can ask for, whatever max-repetitions it names.
// Non-repeaters count towards it too.
constexpr size_t kMaxBulkVarbinds = 4096;

// ---- the MIB ---------------------------------------------------------------------------------

// What a leaf holds, computed when it is read.
enum class Kind : uint8_t {
  kSysDescr, kSysObjectId, kSysUpTime, kSysContact, kSysName, kSysLocation, kSysServices,
  kIfNumber,
  kIndex,         // INTEGER ifIndex
  kIfDescr,       // "ethN"
  kIfType,
  kMtu,
  kSpeed,
  kPhysAddress,
  kAdmin,
  kOper,
  kZeroTicks,     // TimeTicks 0
  kCounter32,     // advancing
  kZeroCounter32,
  kZeroGauge,
  kZeroDotZero,   // OID 0.0
  kDuplex,
  kIfName,
  kCounter64,
  kHighSpeed,
  kIntOne,
  kIntTwo,
  kEmptyString,
};

// One readable instance. It holds no value, only what EncodeValue needs to compute one, so a
// single read-only tree serves all devices and threads.
struct Leaf {
  std::vector<uint32_t> oid;
  Kind kind;
  uint32_t ifIndex;  // 0 for scalars
  uint32_t column;   // the column's last arc, to vary counters
};

// Arc-by-arc order in which a prefix sorts before its extensions, which is the order GETNEXT walks
// in.
bool Less(const std::vector<uint32_t>& a, const uint32_t* b, size_t bn) {
  return std::lexicographical_compare(a.begin(), a.end(), b, b + bn);
}

// With K interfaces there are 8 scalars and 43 columns of K rows, so 8 + 43*K leaves: 1556 for the
// default 36. After Build the tree is only read, which is why the workers can share it without a
// lock.
struct Mib {
  std::vector<Leaf> leaves;                   // sorted by OID
  std::vector<std::vector<uint32_t>> objects; // scalars' and columns' own OIDs

  void Add(std::vector<uint32_t> base, Kind k, uint32_t ifIndex, uint32_t column) {
    leaves.push_back({std::move(base), k, ifIndex, column});
  }

  void Build(uint32_t k) {
    const std::vector<uint32_t> sys = {1, 3, 6, 1, 2, 1, 1};
    const Kind sysKinds[] = {Kind::kSysDescr,   Kind::kSysObjectId, Kind::kSysUpTime,   Kind::kSysContact,
                             Kind::kSysName,    Kind::kSysLocation, Kind::kSysServices};
    // The position in sysKinds gives the arc: entry 0 becomes 1.3.6.1.2.1.1.1.0 and entry 6
    // becomes 1.3.6.1.2.1.1.7.0. Reordering the array would move the values to other OIDs.
    for (uint32_t i = 0; i < 7; ++i) {
      auto o = sys;
      o.push_back(i + 1);
      // The OID goes into objects before the instance arc 0 is appended, because UnderObject
      // compares against the name without its instance.
      objects.push_back(o);
      o.push_back(0);
      Add(o, sysKinds[i], 0, i + 1);
    }
    objects.push_back({1, 3, 6, 1, 2, 1, 2, 1});
    Add({1, 3, 6, 1, 2, 1, 2, 1, 0}, Kind::kIfNumber, 0, 0);
    // Adds one leaf per column and interface, with ifIndex as the only index arc. For column 2 of
    // the ifTable and interface 5 that is 1.3.6.1.2.1.2.2.1.2.5.
    auto table = [&](std::vector<uint32_t> entry, const std::vector<std::pair<uint32_t, Kind>>& cols) {
      for (const auto& [c, kind] : cols) {
        auto col = entry;
        col.push_back(c);
        objects.push_back(col);
        for (uint32_t i = 1; i <= k; ++i) {
          auto o = col;
          o.push_back(i);
          Add(o, kind, i, c);
        }
      }
    };
    table({1, 3, 6, 1, 2, 1, 2, 2, 1},
          {{1, Kind::kIndex},        {2, Kind::kIfDescr},       {3, Kind::kIfType},        {4, Kind::kMtu},
           {5, Kind::kSpeed},        {6, Kind::kPhysAddress},   {7, Kind::kAdmin},         {8, Kind::kOper},
           {9, Kind::kZeroTicks},    {10, Kind::kCounter32},    {11, Kind::kCounter32},    {12, Kind::kCounter32},
           {13, Kind::kZeroCounter32}, {14, Kind::kZeroCounter32}, {15, Kind::kZeroCounter32},
           {16, Kind::kCounter32},   {17, Kind::kCounter32},    {18, Kind::kCounter32},    {19, Kind::kZeroCounter32},
           {20, Kind::kZeroCounter32}, {21, Kind::kZeroGauge},  {22, Kind::kZeroDotZero}});
    table({1, 3, 6, 1, 2, 1, 10, 7, 2, 1}, {{1, Kind::kIndex}, {19, Kind::kDuplex}});
    table({1, 3, 6, 1, 2, 1, 31, 1, 1, 1},
          {{1, Kind::kIfName},      {2, Kind::kCounter32},     {3, Kind::kCounter32},     {4, Kind::kCounter32},
           {5, Kind::kCounter32},   {6, Kind::kCounter64},     {7, Kind::kCounter64},     {8, Kind::kCounter64},
           {9, Kind::kCounter64},   {10, Kind::kCounter64},    {11, Kind::kCounter64},    {12, Kind::kCounter64},
           {13, Kind::kCounter64},  {14, Kind::kIntOne},       {15, Kind::kHighSpeed},    {16, Kind::kIntTwo},
           {17, Kind::kIntOne},     {18, Kind::kEmptyString},  {19, Kind::kZeroTicks}});
    // Find, Next and the GETBULK walk rely on ascending order. Sorting here keeps them right
    // whatever the order of the table calls above.
    std::sort(leaves.begin(), leaves.end(), [](const Leaf& a, const Leaf& b) { return a.oid < b.oid; });
  }

  // Index of the exact leaf, or -1.
  long Find(const uint32_t* o, size_t n) const {
    // The searched value 0 is a dummy: the comparison ignores it and uses o and n, so no vector
    // has to be built for each lookup.
    auto it = std::lower_bound(leaves.begin(), leaves.end(), 0,
                               [&](const Leaf& l, int) { return Less(l.oid, o, n); });
    // lower_bound gives the first leaf not below o, which may be a different one. The sizes are
    // compared before the arcs, since std::equal would otherwise read past the n arcs of o.
    if (it == leaves.end() || it->oid.size() != n || !std::equal(it->oid.begin(), it->oid.end(), o)) return -1;
    return it - leaves.begin();
  }
  // Index of the first leaf after o, or leaves.size().
  size_t Next(const uint32_t* o, size_t n) const {
    // Strictly after o, so an exact leaf name yields its successor, and a bare prefix such as
    // 1.3.6.1.2.1.1 yields the first leaf below it, 1.3.6.1.2.1.1.1.0. From the last interface of
    // a column the walk goes on to the next column.
    auto it = std::upper_bound(leaves.begin(), leaves.end(), 0, [&](int, const Leaf& l) {
      return std::lexicographical_compare(o, o + n, l.oid.begin(), l.oid.end());
    });
    return size_t(it - leaves.begin());
  }
  // An object of ours whose instance was not there, or something else.
  bool UnderObject(const uint32_t* o, size_t n) const {
    // The name must be longer than the object's own OID. With 36 interfaces, ifDescr.999 is under
    // an object, while the bare column OID is not. The scan is linear, but the 51 objects do not
    // grow with the interface count.
    for (const auto& obj : objects)
      if (n > obj.size() && std::equal(obj.begin(), obj.end(), o)) return true;
    return false;
  }
};

// ---- BER -------------------------------------------------------------------------------------

struct Reader {
  const uint8_t* p;
  const uint8_t* end;
  // Sticky: after one failure every further Tlv fails as well, so a caller cannot carry on from a
  // half-read position.
  bool ok = true;

  // Reads a tag and a definite length; the content must fit.
  bool Tlv(uint8_t& tag, const uint8_t*& content, size_t& len) {
    // The shortest element is a tag and a length byte, so anything less cannot be read.
    if (!ok || end - p < 2) return ok = false;
    tag = *p++;
    uint8_t l = *p++;
    // Below 0x80 the byte is the length itself. Otherwise its low seven bits count the length
    // bytes that follow: 82 01 2C means 0x012C, or 300.
    if (l < 0x80) {
      len = l;
    } else {
      size_t nb = l & 0x7f;
      // A count of 0 is the indefinite form, which SNMP does not use. More than 4 bytes is refused
      // too, so len cannot overflow in the loop.
      if (nb == 0 || nb > 4 || size_t(end - p) < nb) return ok = false;
      len = 0;
      for (size_t i = 0; i < nb; ++i) len = (len << 8) | *p++;
    }
    // Compares with the bytes left instead of forming p + len, which could point beyond the buffer
    // for a large length.
    if (size_t(end - p) < len) return ok = false;
    content = p;
    p += len;
    return true;
  }
  // The inner reader is confined to the element's content, while this one already stands behind
  // the element. A wrong length inside therefore cannot reach into the next element.
  bool Expect(uint8_t want, Reader& inner) {
    uint8_t tag;
    const uint8_t* c;
    size_t len;
    if (!Tlv(tag, c, len) || tag != want) return ok = false;
    inner = Reader{c, c + len};
    return true;
  }
  bool Int(int64_t& v) {
    uint8_t tag;
    const uint8_t* c;
    size_t len;
    if (!Tlv(tag, c, len) || tag != 0x02 || len == 0 || len > 8) return ok = false;
    // Starting from all ones or all zeros extends the sign for any length from 1 to 8 bytes: FF 7F
    // starts at -1 and becomes -129.
    v = (c[0] & 0x80) ? -1 : 0;
    for (size_t i = 0; i < len; ++i) v = int64_t(uint64_t(v) << 8 | c[i]);
    return true;
  }
};

// The caller's arcs must have room for kMaxArcs entries. On success n is at least 2, because the
// first encoded number carries two arcs.
bool DecodeOid(const uint8_t* c, size_t len, uint32_t* arcs, size_t& n) {
  if (len == 0) return false;
  n = 0;
  uint64_t v = 0;
  bool first = true;
  for (size_t i = 0; i < len; ++i) {
    // Seven bits per byte, high bit set on all but the last: BF 08 gives 63, then 63*128 + 8 =
    // 8072.
    v = (v << 7) | (c[i] & 0x7f);
    // Checked at each byte, so v is below 2^32 before the next shift and cannot overflow 64 bits.
    if (v > 0xffffffffULL) return false;
    if (c[i] & 0x80) continue;
    if (first) {
      if (n + 2 > kMaxArcs) return false;
      // The first number is 40*a plus the second arc, with a limited to 0..2. 0x2B is 43, so a is
      // 1 and the second arc 3. From 80 on a stays 2, and the second arc may then exceed 39.
      uint32_t a = v < 40 ? 0 : v < 80 ? 1 : 2;
      arcs[n++] = a;
      arcs[n++] = uint32_t(v - 40 * a);
      first = false;
    } else {
      if (n + 1 > kMaxArcs) return false;
      arcs[n++] = uint32_t(v);
    }
    v = 0;
  }
  // A set high bit on the last byte means that the final arc was cut off.
  return (c[len - 1] & 0x80) == 0;
}

// Appends to a fixed buffer that it does not own. Whatever does not fit is left out and clears ok,
// so callers can write a whole structure and check once at the end.
struct Writer {
  uint8_t* buf;
  size_t cap;
  size_t n = 0;
  bool ok = true;

  void Byte(uint8_t b) {
    if (n < cap) buf[n++] = b; else ok = false;
  }
  void Bytes(const void* p, size_t len) {
    if (n + len <= cap) { memcpy(buf + n, p, len); n += len; } else ok = false;
  }
  // Handles lengths up to 65535, in the shortest form: 100 is 64, 200 is 81 C8 and 300 is 82 01
  // 2C.
  void Len(size_t len) {
    if (len < 0x80) { Byte(uint8_t(len)); }
    else if (len < 0x100) { Byte(0x81); Byte(uint8_t(len)); }
    else { Byte(0x82); Byte(uint8_t(len >> 8)); Byte(uint8_t(len)); }
  }
  void Header(uint8_t tag, size_t len) { Byte(tag); Len(len); }
  void Int(uint8_t tag, int64_t v) {
    uint8_t tmp[9];
    int len = 0;
    // Shortest two's complement form.
    for (int i = 7; i >= 0; --i) {
      uint8_t b = uint8_t(uint64_t(v) >> (8 * i));
      if (len == 0 && i > 0) {
        uint8_t nextTop = uint8_t(uint64_t(v) >> (8 * (i - 1)));
        // A leading byte is dropped only if the next one still shows the same sign. 1500 becomes
        // 05 DC, but 128 stays 00 80, since 80 alone would read as -128. The lowest byte is always
        // written, so 0 has one content byte.
        if ((b == 0x00 && !(nextTop & 0x80)) || (b == 0xff && (nextTop & 0x80))) continue;
      }
      tmp[len++] = b;
    }
    Header(tag, size_t(len));
    Bytes(tmp, size_t(len));
  }
  void Unsigned(uint8_t tag, uint64_t v) {
    uint8_t tmp[9];
    int len = 0;
    bool started = false;
    for (int i = 7; i >= 0; --i) {
      uint8_t b = uint8_t(v >> (8 * i));
      if (!started && b == 0 && i > 0) continue;
      // The content is still a signed BER integer, so a leading zero goes before a set top bit:
      // 4294967295 takes five bytes, 00 FF FF FF FF. This is why tmp has 9 bytes for a 64-bit
      // value.
      if (!started && (b & 0x80)) tmp[len++] = 0;
      started = true;
      tmp[len++] = b;
    }
    Header(tag, size_t(len));
    Bytes(tmp, size_t(len));
  }
};

// The inverse of DecodeOid. The output is not bounds-checked: out needs up to 5 bytes per arc,
// which is how put in Handle sizes its buffer.
size_t EncodeOidContent(const uint32_t* arcs, size_t n, uint8_t* out) {
  size_t k = 0;
  auto put = [&](uint64_t v) {
    uint8_t tmp[10];
    int m = 0;
    // The groups of seven bits come out lowest first, so they are collected in tmp and then
    // emitted backwards, with the high bit on all but the last.
    do { tmp[m++] = uint8_t(v & 0x7f); v >>= 7; } while (v);
    while (m > 1) out[k++] = tmp[--m] | 0x80;
    out[k++] = tmp[0];
  };
  if (n < 2) { put(n ? uint64_t(arcs[0]) * 40 : 0); return k; }
  put(uint64_t(arcs[0]) * 40 + arcs[1]);
  for (size_t i = 2; i < n; ++i) put(arcs[i]);
  return k;
}

// ---- values ----------------------------------------------------------------------------------

uint64_t Mix(uint64_t x) {
  x ^= x >> 33; x *= 0xff51afd7ed558ccdULL; x ^= x >> 33; x *= 0xc4ceb93fe51a85cdULL; x ^= x >> 33;
  return x;
}

// Taken once per request, so all varbinds of one answer describe the same moment.
struct Now {
  double sec;          // since start
  uint32_t ticks;      // sysUpTime
};

// Writes the value of one leaf of device `dev`.
void EncodeValue(Writer& w, const Leaf& l, uint32_t dev, const Now& now) {
  auto str = [&](std::string_view s) { w.Header(0x04, s.size()); w.Bytes(s.data(), s.size()); };
  char tmp[64];
  switch (l.kind) {
    case Kind::kSysDescr: str("zv bench responder, simulated switch"); break;
    case Kind::kSysObjectId: {
      static const uint32_t o[] = {1, 3, 6, 1, 4, 1, 8072, 3, 2, 10};
      uint8_t c[32];
      // Re-encoded on each read. The ten arcs give ten content bytes, as the first two share one
      // and 8072 takes two.
      size_t k = EncodeOidContent(o, 10, c);
      w.Header(0x06, k);
      w.Bytes(c, k);
      break;
    }
    case Kind::kSysUpTime: w.Unsigned(0x43, now.ticks); break;
    case Kind::kSysContact: str("bench@localhost"); break;
    case Kind::kSysName: { int n = snprintf(tmp, sizeof tmp, "sim-%u", dev); str({tmp, size_t(n)}); break; }
    case Kind::kSysLocation: str("loopback"); break;
    case Kind::kSysServices: w.Int(0x02, 6); break;
    case Kind::kIfNumber: w.Int(0x02, 0); break;  // replaced by the caller
    case Kind::kIndex: w.Int(0x02, l.ifIndex); break;
    case Kind::kIfDescr: { int n = snprintf(tmp, sizeof tmp, "eth%u", l.ifIndex); str({tmp, size_t(n)}); break; }
    case Kind::kIfType: w.Int(0x02, 6); break;
    case Kind::kMtu: w.Int(0x02, 1500); break;
    case Kind::kSpeed: w.Unsigned(0x42, 1000000000); break;
    case Kind::kPhysAddress: {
      // The leading 02 marks a locally administered address. The low 16 bits of device and
      // interface follow: device 300, interface 5 gives 02:5a:01:2c:00:05.
      uint8_t mac[6] = {0x02, 0x5a, uint8_t(dev >> 8), uint8_t(dev), uint8_t(l.ifIndex >> 8), uint8_t(l.ifIndex)};
      w.Header(0x04, 6);
      w.Bytes(mac, 6);
      break;
    }
    case Kind::kAdmin: w.Int(0x02, 1); break;
    // Every seventh interface reports down (2): of 36 interfaces these are 7, 14, 21, 28 and 35.
    case Kind::kOper: w.Int(0x02, l.ifIndex % 7 == 0 ? 2 : 1); break;
    case Kind::kZeroTicks: w.Unsigned(0x43, 0); break;
    case Kind::kCounter32:
    case Kind::kCounter64: {
      // Device, interface and column each get their own bits of the seed, so the counters start at
      // different values and run at different rates.
      const uint64_t h = Mix((uint64_t(dev) << 40) ^ (uint64_t(l.ifIndex) << 16) ^ l.column);
      const uint64_t rate = 1 + h % 125000;  // per second
      // A start value fixed by the seed plus rate times elapsed time. With a rate of 1000, two
      // reads 10 s apart differ by 10000. The time comes from a steady clock, so the value does
      // not go back.
      const uint64_t v = (h >> 20) % 1000000007ULL + uint64_t(double(rate) * now.sec);
      // Counter32 keeps the low 32 bits and so wraps at 2^32 as a real one does, while Counter64
      // carries the full value.
      if (l.kind == Kind::kCounter32) w.Unsigned(0x41, v & 0xffffffffULL); else w.Unsigned(0x46, v);
      break;
    }
    case Kind::kZeroCounter32: w.Unsigned(0x41, 0); break;
    case Kind::kZeroGauge: w.Unsigned(0x42, 0); break;
    // The tag, length and content of OID 0.0 in one piece: both arcs fit into the single content
    // byte 40*0 + 0.
    case Kind::kZeroDotZero: { static const uint8_t z[] = {0x06, 0x01, 0x00}; w.Bytes(z, 3); break; }
    case Kind::kDuplex: w.Int(0x02, 3); break;
    case Kind::kIfName: { int n = snprintf(tmp, sizeof tmp, "Gi0/%u", l.ifIndex); str({tmp, size_t(n)}); break; }
    case Kind::kHighSpeed: w.Unsigned(0x42, 1000); break;
    case Kind::kIntOne: w.Int(0x02, 1); break;
    case Kind::kIntTwo: w.Int(0x02, 2); break;
    case Kind::kEmptyString: str(""); break;
  }
}

// ---- the responder ---------------------------------------------------------------------------

struct Config {
  uint32_t devices = 1, interfaces = 36, threads = 4;
  uint32_t basePort = 30000;
  uint32_t baseAddr = 0;  // host order; 0: one port per device on addr
  uint32_t port = 16161;
  double silent = 0;
  // Seconds between progress lines; 0 prints only the total at the end.
  double statsEvery = 0;
  std::string addr = "127.0.0.1";
};

// Shared by all workers and read by main while they run. The counters are independent atomics, so
// a progress line is not a snapshot of a single instant.
struct Stats {
  std::atomic<uint64_t> answered{0}, silentDrops{0}, malformed{0}, varbinds{0}, tooBig{0};
};

// Set by the signal handler and polled by main and the workers, which all leave their loops by
// themselves.
std::atomic<bool> gStop{false};

// With f = 0.25 the floor steps up at d = 3, 7, 11 and so on, so every fourth device is silent. 0
// silences none and 1 all of them.
bool Silent(uint32_t d, double f) { return std::floor((d + 1) * f) > std::floor(d * f); }

// Only the name is kept, as the value in a request has no meaning for the three request types
// served.
struct VarbindIn {
  uint32_t arcs[kMaxArcs];
  size_t n;
};

// One per thread: in_ and scratch_ are reused from request to request, so Handle must not run
// twice at once on the same object. The tree, the configuration and the counters are held by
// reference and must outlive it.
class Worker {
 public:
  Worker(const Mib& mib, const Config& cfg, Stats& st, Clock::time_point t0) : mib_(mib), cfg_(cfg), st_(st), t0_(t0) {
    // About 1 MB, allocated once here, so that Handle needs no allocation for the request list.
    in_.resize(kMaxRequestVarbinds);
  }

  // One datagram of device dev: the answer's length in out, 0 for none.
  size_t Handle(uint32_t dev, const uint8_t* pkt, size_t len, uint8_t* out, size_t outCap) {
    Reader top{pkt, pkt + len};
    Reader msg{nullptr, nullptr};
    if (!top.Expect(0x30, msg)) return Bad();
    int64_t version;
    // Version 1 on the wire is SNMPv2c.
    if (!msg.Int(version) || version != 1) return Bad();
    uint8_t tag;
    const uint8_t* community;
    size_t communityLen;
    if (!msg.Tlv(tag, community, communityLen) || tag != 0x04) return Bad();
    // A wrong community is ignored, as real agents do.
    if (std::string_view(reinterpret_cast<const char*>(community), communityLen) != "public") return 0;
    const uint8_t* pduC;
    size_t pduLen;
    if (!msg.Tlv(tag, pduC, pduLen)) return Bad();
    // Saved because tag is overwritten while the varbinds are read. A0 is GET, A1 GETNEXT and A5
    // GETBULK.
    const uint8_t pduType = tag;
    if (pduType != 0xA0 && pduType != 0xA1 && pduType != 0xA5) return Bad();
    Reader pdu{pduC, pduC + pduLen};
    // For GETBULK a and b are non-repeaters and max-repetitions. In the other two types the same
    // places hold error status and index, which are read but not used.
    int64_t reqId, a, b;
    if (!pdu.Int(reqId) || !pdu.Int(a) || !pdu.Int(b)) return Bad();
    Reader list{nullptr, nullptr};
    if (!pdu.Expect(0x30, list)) return Bad();
    size_t nIn = 0;
    while (list.p < list.end) {
      // Must come before in_[nIn] is written, as in_ has exactly this many entries.
      if (nIn == kMaxRequestVarbinds) return Bad();
      Reader vb{nullptr, nullptr};
      if (!list.Expect(0x30, vb)) return Bad();
      const uint8_t* oc;
      size_t ol;
      if (!vb.Tlv(tag, oc, ol) || tag != 0x06) return Bad();
      if (!DecodeOid(oc, ol, in_[nIn].arcs, in_[nIn].n)) return Bad();
      const uint8_t* vc;
      size_t vl;
      if (!vb.Tlv(tag, vc, vl)) return Bad();
      ++nIn;
    }
    if (!list.ok) return Bad();

    const auto el = std::chrono::duration<double>(Clock::now() - t0_).count();
    // Devices did not all boot at once.
    const Now now{el, uint32_t(uint64_t(el * 100) + 360000 + (Mix(dev) % 8640000))};

    // Varbinds go to scratch first: the headers' lengths depend on them.
    Writer vbw{scratch_, sizeof scratch_};
    size_t nOut = 0;
    int64_t errStatus = 0, errIndex = 0;
    // Appends one varbind. A negative leaf writes the given tag with an empty value in place of a
    // leaf's value. Returns false once the answer has grown past the limit; the varbind may
    // already be in scratch_ by then, so the caller has to discard it.
    auto put = [&](const uint32_t* arcs, size_t n, long leaf, uint8_t exception) {
      uint8_t oidC[kMaxArcs * 5];
      const size_t ok = EncodeOidContent(arcs, n, oidC);
      uint8_t val[256];
      Writer vw{val, sizeof val};
      if (leaf < 0) {
        vw.Byte(exception);
        vw.Byte(0);
      } else if (mib_.leaves[size_t(leaf)].kind == Kind::kIfNumber) {
        vw.Int(0x02, cfg_.interfaces);
      } else {
        EncodeValue(vw, mib_.leaves[size_t(leaf)], dev, now);
      }
      // The sequence header comes first and needs the size of what follows. For
      // 1.3.6.1.2.1.2.2.1.2.5 the content is 10 bytes, so tag, length and content make 12.
      size_t oidTlv = 1 + (ok < 0x80 ? 1 : ok < 0x100 ? 2 : 3) + ok;
      vbw.Header(0x30, oidTlv + vw.n);
      vbw.Header(0x06, ok);
      vbw.Bytes(oidC, ok);
      vbw.Bytes(val, vw.n);
      ++nOut;
      return vbw.ok && vbw.n <= kMaxResponseBytes;
    };
    // Answers under the name of the leaf found, which the client sends back to continue its walk.
    // Past the last leaf it keeps the requested name and reports endOfMibView (0x82).
    auto putNext = [&](const uint32_t* arcs, size_t n) {
      size_t i = mib_.Next(arcs, n);
      if (i >= mib_.leaves.size()) return std::make_pair(put(arcs, n, -1, 0x82), false);
      const auto& o = mib_.leaves[i].oid;
      return std::make_pair(put(o.data(), o.size(), long(i), 0), true);
    };

    bool fits = true;
    if (pduType == 0xA0) {
      for (size_t i = 0; i < nIn && fits; ++i) {
        const long leaf = mib_.Find(in_[i].arcs, in_[i].n);
        // The exception counts only if Find returned -1: 0x81 is noSuchInstance, for a known
        // object without this instance, and 0x80 is noSuchObject.
        fits = put(in_[i].arcs, in_[i].n, leaf, mib_.UnderObject(in_[i].arcs, in_[i].n) ? 0x81 : 0x80);
      }
      if (!fits) { errStatus = 1; st_.tooBig++; }
    } else if (pduType == 0xA1) {
      for (size_t i = 0; i < nIn && fits; ++i) fits = putNext(in_[i].arcs, in_[i].n).first;
      if (!fits) { errStatus = 1; st_.tooBig++; }
    } else {
      // Negative counts become 0, and more non-repeaters than varbinds means that all of them are
      // non-repeaters.
      const size_t nonRep = size_t(std::clamp<int64_t>(a, 0, int64_t(nIn)));
      const size_t maxRep = size_t(std::clamp<int64_t>(b, 0, int64_t(kMaxBulkVarbinds)));
      for (size_t i = 0; i < nonRep && fits; ++i) fits = putNext(in_[i].arcs, in_[i].n).first;
      // Each repeater walks on from where its last answer was.
      size_t cur[kMaxRequestVarbinds];
      // The binary search is needed only once per repeater. The leaves are sorted, so the
      // increment in the loop below does the same as asking Next for the leaf just answered.
      for (size_t i = nonRep; i < nIn; ++i) cur[i] = mib_.Next(in_[i].arcs, in_[i].n);
      // End of the last complete round. If the third of five repeaters overflows in round 10, the
      // answer is cut back to the end of round 9, so the client gets only full rows.
      size_t committed = vbw.n, committedN = nOut;
      for (size_t r = 0; r < maxRep && fits && nonRep < nIn; ++r) {
        bool any = false;
        for (size_t i = nonRep; i < nIn && fits; ++i) {
          if (nOut >= kMaxBulkVarbinds) { fits = false; break; }
          if (cur[i] >= mib_.leaves.size()) {
            const auto& last = in_[i];
            // The name stays the last one asked for or answered.
            if (r == 0) fits = put(last.arcs, last.n, -1, 0x82);
            else {
              // Repeat the last leaf's name with endOfMibView.
              const auto& o = mib_.leaves.back().oid;
              fits = put(o.data(), o.size(), -1, 0x82);
            }
          } else {
            const auto& o = mib_.leaves[cur[i]].oid;
            fits = put(o.data(), o.size(), long(cur[i]), 0);
            ++cur[i];
            any = true;
          }
        }
        if (fits) { committed = vbw.n; committedN = nOut; }
        // Once every repeater is past the end, further rounds would only repeat endOfMibView. The
        // test follows the commit, so the round that reports the end is still sent.
        if (!any) break;
      }
      // A GETBULK answers fewer repetitions rather than tooBig.
      vbw.n = committed;
      // Goes back together with the length, so that the varbind total in the statistics matches
      // what is sent.
      nOut = committedN;
      vbw.ok = true;
      fits = true;
    }
    if (errStatus) {
      // tooBig carries the request's varbinds back, as net-snmp does.
      vbw.n = 0;
      vbw.ok = true;
      nOut = 0;
      errIndex = 0;
      // Tag 05 is NULL, so each name returns with an empty value.
      for (size_t i = 0; i < nIn; ++i) put(in_[i].arcs, in_[i].n, -1, 0x05);
      if (!vbw.ok) return 0;
    }

    // Message: 30 { 02 version, 04 community, A2 { reqId, errStatus, errIndex, 30 { varbinds } } }
    uint8_t pduHead[64];
    Writer ph{pduHead, sizeof pduHead};
    ph.Int(0x02, reqId);
    ph.Int(0x02, errStatus);
    ph.Int(0x02, errIndex);
    // Only the tag and length of the list. Its content stays in scratch_ and is appended last, but
    // both have to be counted in pduBody.
    ph.Header(0x30, vbw.n);
    const size_t pduBody = ph.n + vbw.n;
    uint8_t msgHead[64 + 256];
    Writer mh{msgHead, sizeof msgHead};
    mh.Int(0x02, 1);
    mh.Header(0x04, communityLen);
    mh.Bytes(community, communityLen);
    mh.Header(0xA2, pduBody);
    // The lengths are worked out from the inside to the outside, while the bytes are then copied
    // in wire order.
    const size_t msgBody = mh.n + pduBody;
    Writer w{out, outCap};
    w.Header(0x30, msgBody);
    w.Bytes(msgHead, mh.n);
    w.Bytes(pduHead, ph.n);
    w.Bytes(scratch_, vbw.n);
    if (!w.ok || !mh.ok || !ph.ok) return 0;
    // Counts answers that were built completely; the sending happens afterwards in Run.
    st_.answered.fetch_add(1, std::memory_order_relaxed);
    st_.varbinds.fetch_add(nOut, std::memory_order_relaxed);
    return w.n;
  }

  // Serves the given pairs of descriptor and device number until gStop is set. The descriptors
  // must be open and bound, and they stay open afterwards; only the epoll descriptor is closed
  // here.
  void Run(const std::vector<std::pair<int, uint32_t>>& socks) {
    int ep = epoll_create1(0);
    if (ep < 0) { perror("epoll_create1"); exit(1); }
    for (size_t i = 0; i < socks.size(); ++i) {
      epoll_event ev{};
      ev.events = EPOLLIN;
      // The event carries the index into socks, which leads to both the descriptor and the device.
      ev.data.u64 = i;
      if (epoll_ctl(ep, EPOLL_CTL_ADD, socks[i].first, &ev) != 0) { perror("epoll_ctl"); exit(1); }
    }
    // Larger than any UDP payload, so a datagram is not cut short on receipt.
    std::vector<uint8_t> in(65536), out(65536);
    epoll_event evs[256];
    while (!gStop.load(std::memory_order_relaxed)) {
      // The timeout lets an idle worker notice gStop within about 200 ms. On an interrupted wait n
      // is -1 and the loop below does nothing.
      int n = epoll_wait(ep, evs, 256, 200);
      for (int e = 0; e < n; ++e) {
        const auto [fd, sockDev] = socks[evs[e].data.u64];
        // Limits how long one busy socket holds up the others. The epoll is level-triggered, so
        // datagrams left over are reported again by the next wait.
        for (int burst = 0; burst < 64; ++burst) {
          sockaddr_in from{};
          iovec iov{in.data(), in.size()};
          alignas(cmsghdr) char ctl[CMSG_SPACE(sizeof(in_pktinfo))];
          msghdr mh{};
          mh.msg_name = &from;
          mh.msg_namelen = sizeof from;
          mh.msg_iov = &iov;
          mh.msg_iovlen = 1;
          mh.msg_control = ctl;
          mh.msg_controllen = sizeof ctl;
          ssize_t got = recvmsg(fd, &mh, MSG_DONTWAIT);
          if (got < 0) break;
          uint32_t dev = sockDev;
          in_pktinfo dst{};
          if (cfg_.baseAddr) {
            bool have = false;
            for (cmsghdr* c = CMSG_FIRSTHDR(&mh); c; c = CMSG_NXTHDR(&mh, c))
              if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
                memcpy(&dst, CMSG_DATA(c), sizeof dst);
                have = true;
              }
            // Converted to host order, since the range test and the device number are plain
            // arithmetic on the address.
            const uint32_t to = ntohl(dst.ipi_addr.s_addr);
            if (!have || (to >> 24) != 127 || (ntohl(from.sin_addr.s_addr) >> 24) != 127 || to < cfg_.baseAddr ||
                to - cfg_.baseAddr >= cfg_.devices) {
              st_.malformed.fetch_add(1, std::memory_order_relaxed);
              continue;
            }
            dev = to - cfg_.baseAddr;
          }
          // Decided before parsing, so whatever reaches a silent device counts as silent, even if
          // it is malformed.
          if (Silent(dev, cfg_.silent)) { st_.silentDrops.fetch_add(1, std::memory_order_relaxed); continue; }
          size_t len = Handle(dev, in.data(), size_t(got), out.data(), out.size());
          if (!len) continue;
          iovec oiov{out.data(), len};
          msghdr om{};
          om.msg_name = &from;
          om.msg_namelen = sizeof from;
          om.msg_iov = &oiov;
          om.msg_iovlen = 1;
          alignas(cmsghdr) char octl[CMSG_SPACE(sizeof(in_pktinfo))] = {};
          if (cfg_.baseAddr) {
            // The answer comes from the device's own address.
            om.msg_control = octl;
            // Has to be set before CMSG_FIRSTHDR, which returns null when the control buffer is
            // too short for a header.
            om.msg_controllen = sizeof octl;
            cmsghdr* c = CMSG_FIRSTHDR(&om);
            c->cmsg_level = IPPROTO_IP;
            c->cmsg_type = IP_PKTINFO;
            c->cmsg_len = CMSG_LEN(sizeof(in_pktinfo));
            in_pktinfo src{};
            src.ipi_spec_dst = dst.ipi_addr;
            memcpy(CMSG_DATA(c), &src, sizeof src);
          }
          sendmsg(fd, &om, MSG_DONTWAIT);
        }
      }
    }
    close(ep);
  }

 private:
  size_t Bad() {
    st_.malformed.fetch_add(1, std::memory_order_relaxed);
    return 0;
  }
  const Mib& mib_;
  const Config& cfg_;
  Stats& st_;
  Clock::time_point t0_;
  std::vector<VarbindIn> in_;
  // The extra 4096 bytes let put finish the varbind that crosses the limit: its name takes at most
  // 640 bytes and its value 256, plus a few for headers.
  uint8_t scratch_[kMaxResponseBytes + 4096];
};

// User and system time of the whole process, summed over all threads.
double CpuSec() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return double(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) + double(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

void PrintStats(const Stats& st, Clock::time_point t0, const char* what) {
  const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
  printf("responder %s: wall %.1f s cpu %.2f s answered %llu silent-dropped %llu malformed %llu tooBig %llu varbinds %llu\n",
         what, wall, CpuSec(), (unsigned long long)st.answered.load(), (unsigned long long)st.silentDrops.load(),
         (unsigned long long)st.malformed.load(), (unsigned long long)st.tooBig.load(),
         (unsigned long long)st.varbinds.load());
  // Into a pipe or file stdout is fully buffered, so without the flush a reader would not see the
  // lines as they are printed.
  fflush(stdout);
}

[[noreturn]] void Usage() {
  fprintf(stderr,
          "usage: snmp_responder --devices N --interfaces K (--base-port P [--addr 127.0.0.1] | --base-addr A --port P)\n"
          "                      [--silent-fraction F] [--threads T] [--stats-every SECONDS]\n");
  exit(2);
}

}  // namespace

int main(int argc, char** argv) {
  Config cfg;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // Drops one of two leading dashes, so --devices and -devices are both accepted and the
    // comparisons below need only one form.
    if (a.rfind("--", 0) == 0) a = a.substr(1);
    // Takes the next argument and moves i past it, so it must be called exactly once per option.
    // An option at the end without its value leads to Usage.
    auto val = [&]() -> std::string { if (i + 1 >= argc) Usage(); return argv[++i]; };
    if (a == "-devices") cfg.devices = uint32_t(std::stoul(val()));
    else if (a == "-interfaces") cfg.interfaces = uint32_t(std::stoul(val()));
    else if (a == "-base-port") cfg.basePort = uint32_t(std::stoul(val()));
    else if (a == "-silent-fraction") cfg.silent = std::stod(val());
    else if (a == "-threads") cfg.threads = uint32_t(std::stoul(val()));
    else if (a == "-stats-every") cfg.statsEvery = std::stod(val());
    else if (a == "-addr") cfg.addr = val();
    else if (a == "-port") cfg.port = uint32_t(std::stoul(val()));
    else if (a == "-base-addr") {
      in_addr b{};
      if (inet_pton(AF_INET, val().c_str(), &b) != 1) Usage();
      // Kept in host order so that device d is simply baseAddr + d. 0 stands for the mode with one
      // port per device.
      cfg.baseAddr = ntohl(b.s_addr);
    }
    else Usage();
  }
  // The last port is basePort + devices - 1, so a sum of exactly 65536 is still allowed: 30000
  // with 35536 devices ends at port 65535.
  if (cfg.devices == 0 || cfg.threads == 0 || cfg.interfaces == 0 || cfg.silent < 0 || cfg.silent > 1 ||
      (!cfg.baseAddr && cfg.basePort + cfg.devices > 65536) || cfg.port == 0 || cfg.port > 65535)
    Usage();
  if (cfg.baseAddr && ((cfg.baseAddr >> 24) != 127 || ((cfg.baseAddr + cfg.devices - 1) >> 24) != 127)) {
    fprintf(stderr, "snmp_responder: the devices' addresses must all be in 127.0.0.0/8\n");
    return 2;
  }
  in_addr ia{};
  if (inet_pton(AF_INET, cfg.addr.c_str(), &ia) != 1 || (ntohl(ia.s_addr) >> 24) != 127) {
    fprintf(stderr, "snmp_responder: --addr must be an address in 127.0.0.0/8\n");
    return 2;
  }
  // One socket per device.
  rlimit rl{};
  getrlimit(RLIMIT_NOFILE, &rl);
  // The 64 spare descriptors cover the standard streams and one epoll per thread. The soft limit
  // can be raised no further than the hard one; if that is too low, socket() fails below with a
  // hint.
  if (rl.rlim_cur < cfg.devices + 64) {
    rl.rlim_cur = std::min<rlim_t>(rl.rlim_max, cfg.devices + 64);
    setrlimit(RLIMIT_NOFILE, &rl);
  }

  Mib mib;
  mib.Build(cfg.interfaces);

  std::vector<std::vector<std::pair<int, uint32_t>>> per(cfg.threads);
  uint32_t silent = 0;
  // Only for the start-up line; Run decides for each datagram with the same function.
  for (uint32_t d = 0; d < cfg.devices; ++d) silent += Silent(d, cfg.silent);
  if (cfg.baseAddr) {
    for (uint32_t t = 0; t < cfg.threads; ++t) {
      int fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      int one = 1;
      // SO_REUSEPORT has to be set on every socket before bind, or the second thread could not
      // bind the same port. The kernel then spreads the datagrams over the sockets, so any thread
      // may serve any device. IP_PKTINFO supplies the destination address that Run needs.
      if (fd < 0 || setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one) != 0 ||
          setsockopt(fd, IPPROTO_IP, IP_PKTINFO, &one, sizeof one) != 0) {
        fprintf(stderr, "snmp_responder: socket: %s\n", strerror(errno));
        return 1;
      }
      // Asks for 4 MiB because one socket takes the bursts for many devices. The kernel may grant
      // less, which is not treated as an error.
      int buf = 4 << 20;
      setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buf, sizeof buf);
      sockaddr_in sa{};
      sa.sin_family = AF_INET;
      sa.sin_addr.s_addr = htonl(INADDR_ANY);
      sa.sin_port = htons(uint16_t(cfg.port));
      if (bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
        fprintf(stderr, "snmp_responder: bind *:%u: %s\n", cfg.port, strerror(errno));
        return 1;
      }
      // The device number 0 is a placeholder: in this mode Run replaces it with the one from the
      // destination address.
      per[t].emplace_back(fd, 0);
    }
  } else {
    for (uint32_t d = 0; d < cfg.devices; ++d) {
      int fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      if (fd < 0) { fprintf(stderr, "snmp_responder: socket: %s (raise ulimit -n, or use --base-addr)\n", strerror(errno)); return 1; }
      sockaddr_in sa{};
      sa.sin_family = AF_INET;
      sa.sin_addr = ia;
      sa.sin_port = htons(uint16_t(cfg.basePort + d));
      if (bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
        fprintf(stderr, "snmp_responder: bind %s:%u: %s\n", cfg.addr.c_str(), cfg.basePort + d, strerror(errno));
        return 1;
      }
      // Each device belongs to one thread: with 4 threads, thread 1 has devices 1, 5, 9 and so on.
      // Silent devices are included, so their ports are bound as well.
      per[d % cfg.threads].emplace_back(fd, d);
    }
  }

  struct sigaction sa{};
  // The handler only stores to an atomic; printing and joining are left to main, as they are not
  // allowed in a signal handler.
  sa.sa_handler = [](int) { gStop = true; };
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);

  Stats st;
  // One start time for all workers, so uptimes and counters agree no matter which thread answers.
  const auto t0 = Clock::now();
  char where[96];
  if (cfg.baseAddr) {
    in_addr lo{htonl(cfg.baseAddr)}, hi{htonl(cfg.baseAddr + cfg.devices - 1)};
    char a[INET_ADDRSTRLEN], b[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &lo, a, sizeof a);
    inet_ntop(AF_INET, &hi, b, sizeof b);
    snprintf(where, sizeof where, "%s-%s port %u", a, b, cfg.port);
  } else {
    snprintf(where, sizeof where, "%s ports %u-%u", cfg.addr.c_str(), cfg.basePort, cfg.basePort + cfg.devices - 1);
  }
  printf("responder: %u devices (%u silent) of %u interfaces (%zu OIDs each) on %s, %u threads\n", cfg.devices,
         silent, cfg.interfaces, mib.leaves.size(), where, cfg.threads);
  fflush(stdout);
  std::vector<std::thread> ths;
  std::vector<std::unique_ptr<Worker>> workers;
  for (uint32_t t = 0; t < cfg.threads; ++t) {
    workers.push_back(std::make_unique<Worker>(mib, cfg, st, t0));
    ths.emplace_back([&, t] { workers[t]->Run(per[t]); });
  }
  auto next = Clock::now();
  while (!gStop) {
    // Sets how finely --stats-every is kept and how soon main reacts to gStop: about a tenth of a
    // second.
    usleep(100000);
    if (cfg.statsEvery > 0 && Clock::now() >= next + std::chrono::duration<double>(cfg.statsEvery)) {
      // Counts from the moment of printing, so a delayed line is not followed by a burst of others
      // to catch up.
      next = Clock::now();
      PrintStats(st, t0, "now");
    }
  }
  // The workers refer to the tree, the configuration and the counters on this stack, so they must
  // end before main returns. It also makes the totals below final.
  for (auto& th : ths) th.join();
  PrintStats(st, t0, "total");
  return 0;
}
