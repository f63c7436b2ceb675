// The snmprec parser and the in-memory agent's answers (see the header).
// Runs on the test's threads: the table is read-only once shared.
#include "plugins/inventory_agent/collectors/snmp/testing/snmprec_agent.h"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <limits>
#include <sstream>

#include "base/fault.h"
#include "base/gofmt.h"
#include "snmp/session.h"

namespace zv::testing {
namespace {

using Oid = SnmprecTable::Oid;

// What snmpsim strips from both ends of a line: Python's str.strip() of the
// line read as Latin-1, i.e. ASCII white space, the separators 0x1c-0x1f,
// NEL and NBSP.
bool IsStripped(unsigned char c) {
  // The bytes 0x85 and 0xa0 count as white space even inside UTF-8 text, so a raw value that ends
  // in one loses it. Such a value has to be recorded in hex.
  return c == ' ' || (c >= '\t' && c <= '\r') || (c >= 0x1c && c <= 0x1f) || c == 0x85 || c == 0xa0;
}
std::string_view Strip(std::string_view s) {
  while (!s.empty() && IsStripped(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && IsStripped(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

Result<std::string> FromHex(std::string_view s) {
  if (s.size() % 2) return Error::New("odd number of hex digits");
  std::string out;
  for (size_t i = 0; i < s.size(); i += 2) {
    unsigned v = 0;
    auto [p, ec] = std::from_chars(s.data() + i, s.data() + i + 2, v, 16);
    // Checking the end pointer as well catches pairs such as "1g", where from_chars reads one
    // digit and reports no error.
    if (ec != std::errc() || p != s.data() + i + 2) return Error::New(fmt::format("bad hex digits {}", Quote(s.substr(i, 2))));
    out.push_back(char(v));
  }
  return out;
}

// snmpsim's "e" values: Python string escapes (\\ \' \" \a \b \f \n \r \t \v
// and \xHH).
Result<std::string> Unescape(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '\\') {
      out.push_back(s[i]);
      continue;
    }
    // Steps onto the character after the backslash; a lone backslash at the end has none.
    if (++i == s.size()) return Error::New("escape at the end");
    switch (s[i]) {
      case '\\': out.push_back('\\'); break;
      case '\'': out.push_back('\''); break;
      case '"': out.push_back('"'); break;
      case 'a': out.push_back('\a'); break;
      case 'b': out.push_back('\b'); break;
      case 'f': out.push_back('\f'); break;
      case 'n': out.push_back('\n'); break;
      case 'r': out.push_back('\r'); break;
      case 't': out.push_back('\t'); break;
      case 'v': out.push_back('\v'); break;
      case 'x': {
        // Here i is at the "x" and both digits must lie inside the text. For a backslash followed
        // by "x4", the size is 3 and i is 1, so 1 + 2 >= 3 refuses it.
        if (i + 2 >= s.size()) return Error::New("short \\x escape");
        auto h = FromHex(s.substr(i + 1, 2));
        if (!h.ok()) return Error::New("bad \\x escape");
        out += h.value();
        // Moves to the second digit; the loop's own ++i then goes past it.
        i += 2;
        break;
      }
      default: return Error::New(fmt::format("unknown escape \\{}", s[i]));
    }
  }
  return out;
}

// Parses a whole decimal integer within lo..hi, both included. from_chars takes no leading plus,
// so one is removed first, and "+-5" is then refused explicitly because the rest would parse as
// -5.
template <typename T>
Result<T> Number(std::string_view s, T lo, T hi) {
  std::string_view digits = s;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.size() != s.size() && !digits.empty() && digits.front() == '-')
    return Error::New(fmt::format("not a number: {}", Quote(s)));
  T v{};
  auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  // Syntax is checked before range. On overflow from_chars still moves past all the digits, so a
  // long run of digits is reported as out of range, while the same run with a letter after it is
  // not a number.
  if (digits.empty() || ec == std::errc::invalid_argument || p != digits.data() + digits.size())
    return Error::New(fmt::format("not a number: {}", Quote(s)));
  if (ec == std::errc::result_out_of_range || v < lo || v > hi)
    return Error::New(fmt::format("{} out of range {}..{}", s, lo, hi));
  return v;
}

Result<std::string> Ipv4Octets(std::string_view s) {
  std::string out;
  size_t start = 0;
  for (int i = 0; i < 4; ++i) {
    // The fourth part runs to the end of the text, so "1.2.3.4.5" leaves "4.5" as its last part,
    // which Number refuses.
    size_t dot = i < 3 ? s.find('.', start) : s.size();
    if (dot == std::string_view::npos) return Error::New(fmt::format("not an IPv4 address: {}", Quote(s)));
    std::string_view part = s.substr(start, dot - start);
    auto n = Number<uint32_t>(part, 0, 255);
    // Number would accept a plus sign, so it is refused here. front() is reached only after a
    // successful parse, which means the part is not empty.
    if (!n.ok() || part.front() == '+')
      return Error::New(fmt::format("not an IPv4 address: {}", Quote(s)));
    out.push_back(char(n.value()));
    start = dot + 1;
  }
  return out;
}

// The value of one record, as the engine would decode it from the wire.
Result<snmp::VarBind> Record(const Oid& oid, std::string_view tag, std::string_view text) {
  if (tag.find(':') != std::string_view::npos)
    return Error::New(fmt::format("variation module in tag {} is not supported", Quote(tag)));
  // The suffix is split off before the number is read: "4x" becomes tag 4 with hex encoding. A tag
  // of just "x" leaves nothing, which Number refuses.
  char encoding = 0;
  if (!tag.empty() && (tag.back() == 'x' || tag.back() == 'e')) {
    encoding = tag.back();
    tag.remove_suffix(1);
  }
  auto number = Number<uint32_t>(tag, 0, 255);
  if (!number.ok()) return Error::New(fmt::format("unknown tag {}", Quote(tag)));
  // The cast loses nothing, because Number has limited the tag to 0..255.
  const auto type = uint8_t(number.value());
  const bool octets = type == snmp::kOctetString || type == snmp::kOpaque || type == snmp::kIPAddress;
  // Escapes are narrower than hex: an IpAddress may be given as hex or dotted text, but not
  // escaped.
  if (encoding == 'e' && type != snmp::kOctetString && type != snmp::kOpaque)
    return Error::New(fmt::format("escaped value with tag {}", tag));
  if (encoding == 'x' && !octets) return Error::New(fmt::format("hex value with tag {}", tag));

  snmp::VarBind vb{snmp::OidText(oid), type, {}};
  // Without a suffix the value's bytes are taken as they stand. The numeric and OID cases below
  // read text instead, which is the same thing there, because both suffixes have been refused for
  // their tags.
  std::string raw(text);
  if (encoding == 'x') {
    auto h = FromHex(text);
    if (!h.ok()) return h.error();
    raw = std::move(h.value());
  } else if (encoding == 'e') {
    auto u = Unescape(text);
    if (!u.ok()) return u.error();
    raw = std::move(u.value());
  }
  switch (type) {
    case snmp::kInteger: {
      // The limits are those of the 32-bit SNMP type, while the value is held in 64 bits.
      auto v = Number<int64_t>(text, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max());
      if (!v.ok()) return v.error();
      vb.value.v = v.value();
      break;
    }
    case snmp::kCounter32:
    case snmp::kGauge32:
    case snmp::kTimeTicks: {
      auto v = Number<uint64_t>(text, 0, std::numeric_limits<uint32_t>::max());
      if (!v.ok()) return v.error();
      vb.value.v = v.value();
      break;
    }
    case snmp::kCounter64: {
      auto v = Number<uint64_t>(text, 0, std::numeric_limits<uint64_t>::max());
      if (!v.ok()) return v.error();
      vb.value.v = v.value();
      break;
    }
    case snmp::kOctetString:
    case snmp::kOpaque:
      vb.value.v = std::move(raw);
      break;
    case snmp::kIPAddress:
      if (encoding == 'x') {
        // Hex can spell any number of octets, so the length is checked here; Ipv4Octets gives four
        // by construction.
        if (raw.size() != 4) return Error::New(fmt::format("IpAddress of {} octets", raw.size()));
        vb.value.v = std::move(raw);
      } else {
        auto a = Ipv4Octets(text);
        if (!a.ok()) return a.error();
        vb.value.v = std::move(a.value());
      }
      break;
    case snmp::kObjectIdentifier: {
      auto o = snmp::ParseOid(text);
      if (!o.ok()) return Error::Wrap(fmt::format("bad OID value {}", Quote(text)), o.error());
      // Parsing and printing again gives OID values one spelling, whatever the recording used.
      vb.value.v = snmp::OidText(o.value());
      break;
    }
    case snmp::kNull:
      if (!text.empty()) return Error::New("Null with a value");
      break;
    default:
      return Error::New(fmt::format("unsupported tag {}", tag));
  }
  // Through the codec and back: an Opaque that carries a float reads as
  // the engine reads it.
  snmp::Pdu pdu{snmp::kResponse, 1, 0, 0, {vb}};
  auto decoded = snmp::DecodePdu(snmp::EncodePdu(pdu));
  if (!decoded.ok() || decoded->varbinds.size() != 1) return Error::New("value does not survive BER encoding");
  // The decoded varbind is returned, not vb, so its type can differ from the recorded tag, as when
  // an Opaque turns out to hold a float.
  return decoded->varbinds[0];
}

// The size test has to come first: std::equal reads as many arcs from name as prefix has. An empty
// prefix matches every name.
bool HasPrefix(const Oid& name, const Oid& prefix) {
  return name.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), name.begin());
}

snmp::VarBind Exception(const Oid& name, uint8_t type) { return snmp::VarBind{snmp::OidText(name), type, {}}; }

// GETNEXT of one name: its successor, or endOfMibView named by it.
snmp::VarBind Successor(const SnmprecTable& table, const Oid& name) {
  const snmp::VarBind* next = table.Next(name);
  return next ? *next : Exception(name, snmp::kEndOfMibView);
}

}  // namespace

Result<SnmprecTable> SnmprecTable::Parse(std::string_view text) {
  SnmprecTable t;
  size_t lineNo = 0;
  while (!text.empty()) {
    ++lineNo;
    size_t eol = text.find('\n');
    std::string_view line = text.substr(0, eol);
    // A last line without a newline gives npos. substr then takes the rest, but adding 1 to npos
    // would wrap to 0 and the loop would never end, so the whole text is dropped instead.
    text.remove_prefix(eol == std::string_view::npos ? text.size() : eol + 1);
    line = Strip(line);
    if (line.empty() || line.front() == '#') continue;
    auto fail = [&](const std::string& why) {
      // The line number counts blank and comment lines too, so it matches the recording. The
      // quoted line is cut to 120 bytes.
      return Error::New(fmt::format("snmprec line {} {}: {}", lineNo, Quote(line.substr(0, 120)), why));
    };
    size_t bar1 = line.find('|');
    // When there is no first bar, npos is passed on rather than searched from, since npos + 1
    // wraps to 0.
    size_t bar2 = bar1 == std::string_view::npos ? bar1 : line.find('|', bar1 + 1);
    if (bar2 == std::string_view::npos) return fail("not oid|tag|value");
    std::string_view oidText = line.substr(0, bar1), tag = line.substr(bar1 + 1, bar2 - bar1 - 1);
    if (oidText.empty() || tag.empty()) return fail("empty OID or tag");
    auto oid = snmp::ParseOid(oidText);
    if (!oid.ok()) return fail("bad OID: " + oid.error().Message());
    // Everything after the second bar is the value, so it may contain bars itself.
    auto vb = Record(oid.value(), tag, line.substr(bar2 + 1));
    if (!vb.ok()) return fail(vb.error().Message());
    // emplace keeps the first record and reports the clash. Duplicates are judged by the parsed
    // arcs, not by the spelling of the OID.
    if (!t.records_.emplace(oid.value(), std::move(vb.value())).second) return fail("duplicate OID");
  }
  return t;
}

Result<SnmprecTable> SnmprecTable::Load(const std::string& path) {
  // Binary mode hands raw octets in values to the parser unchanged.
  std::ifstream in(path, std::ios::binary);
  if (!in) return Error::New(fmt::format("snmprec: cannot open {}: {}", path, std::strerror(errno)));
  std::ostringstream ss;
  // An empty file sets the fail bit of ss, not of in; the text is then "" and parses to an empty
  // table.
  ss << in.rdbuf();
  if (in.bad()) return Error::New(fmt::format("snmprec: cannot read {}", path));
  auto t = Parse(ss.str());
  if (!t.ok()) return Error::Wrap(path, t.error());
  return t;
}

void SnmprecTable::Set(const std::string& oid, snmp::VarBind vb) {
  auto o = snmp::ParseOid(oid);
  if (!o.ok()) Panic("SnmprecTable::Set: bad OID " + oid + ": " + o.error().Message());
  // The name has to agree with the key, because AnswerGetBulk walks on from the names of the
  // varbinds it gets. The value itself is stored as given, without the checks and the BER round
  // trip of Record.
  vb.name = snmp::OidText(o.value());
  records_[o.value()] = std::move(vb);
}

void SnmprecTable::Erase(const std::string& oid) {
  auto o = snmp::ParseOid(oid);
  if (!o.ok()) Panic("SnmprecTable::Erase: bad OID " + oid + ": " + o.error().Message());
  // Erasing an OID that has no record does nothing.
  records_.erase(o.value());
}

const snmp::VarBind* SnmprecTable::Find(const Oid& name) const {
  auto it = records_.find(name);
  return it == records_.end() ? nullptr : &it->second;
}

const snmp::VarBind* SnmprecTable::Next(const Oid& name) const {
  auto it = records_.upper_bound(name);
  return it == records_.end() ? nullptr : &it->second;
}

// Meant for a name that Find has not found; it does not check that itself.
uint8_t SnmprecTable::MissingException(const Oid& name) const {
  if (name.empty()) return snmp::kNoSuchObject;
  Oid scalar = name;
  scalar.push_back(0);
  if (records_.count(scalar)) return snmp::kNoSuchInstance;
  Oid parent(name.begin(), name.end() - 1);
  for (auto it = records_.lower_bound(parent); it != records_.end() && HasPrefix(it->first, parent); ++it)
    if (it->first.size() == name.size()) return snmp::kNoSuchInstance;
  return snmp::kNoSuchObject;
}

snmp::Pdu AnswerGet(const SnmprecTable& table, const std::vector<Oid>& names) {
  // The request id stays 0 here; the session fills it in. A missing name is reported in its own
  // varbind, and the error status stays 0.
  snmp::Pdu p{snmp::kResponse, 0, 0, 0, {}};
  for (const auto& n : names) {
    const snmp::VarBind* vb = table.Find(n);
    p.varbinds.push_back(vb ? *vb : Exception(n, table.MissingException(n)));
  }
  return p;
}

snmp::Pdu AnswerGetNext(const SnmprecTable& table, const std::vector<Oid>& names) {
  snmp::Pdu p{snmp::kResponse, 0, 0, 0, {}};
  for (const auto& n : names) p.varbinds.push_back(Successor(table, n));
  return p;
}

// RFC 3416 4.2.3: the first N names get their successor once; the other R
// get M successors each, repetition by repetition, every one continuing
// from the name the previous repetition gave (an endOfMibView keeps its
// name, so it repeats).
snmp::Pdu AnswerGetBulk(const SnmprecTable& table, const std::vector<Oid>& names, uint32_t nonRepeaters,
                        uint32_t maxRepetitions) {
  snmp::Pdu p{snmp::kResponse, 0, 0, 0, {}};
  // A nonRepeaters larger than the list takes all the names and leaves r at 0. With three names,
  // one non-repeater and two repetitions, the answer has 1 + 2 * 2 = 5 varbinds.
  const size_t n = std::min<size_t>(nonRepeaters, names.size());
  const size_t r = names.size() - n;
  for (size_t i = 0; i < n && p.varbinds.size() < SnmprecSessionFactory::kMaxAnswerVarbinds; ++i)
    p.varbinds.push_back(Successor(table, names[i]));
  std::vector<Oid> last(names.begin() + std::ptrdiff_t(n), names.end());
  // The test of r matters: without it, a request with no repeaters could spin through up to 2^31-1
  // empty rounds.
  for (uint32_t rep = 0; rep < maxRepetitions && r > 0; ++rep) {
    for (size_t j = 0; j < r; ++j) {
      // Checked for each varbind, so an answer at the limit may stop in the middle of a
      // repetition.
      if (p.varbinds.size() == SnmprecSessionFactory::kMaxAnswerVarbinds) return p;
      snmp::VarBind vb = Successor(table, last[j]);
      // value() relies on table names being written by OidText, which makes them parse again. A
      // column past the end keeps its last name and so gives endOfMibView under that name in each
      // later repetition.
      if (vb.type != snmp::kEndOfMibView) last[j] = snmp::ParseOid(vb.name).value();
      p.varbinds.push_back(std::move(vb));
    }
  }
  return p;
}

namespace {

// A session holds its own copy of the failure setting and engine id, and shares the table and the
// answer count with its factory. The shared pointers keep both alive if the factory goes first.
class SnmprecSession : public SnmpSession {
 public:
  SnmprecSession(std::shared_ptr<const SnmprecTable> table, std::shared_ptr<std::atomic<uint64_t>> answered,
                 uint64_t failAfter, Error failWith, std::string engineId)
      : table_(std::move(table)),
        answered_(std::move(answered)),
        failAfter_(failAfter),
        failWith_(std::move(failWith)),
        engineId_(std::move(engineId)) {}

  Error Connect() override {
    connected_ = true;
    return {};
  }
  // Only the connection flag changes. The counts of requests and ids run on, so reconnecting does
  // not restart the failure countdown.
  void Close() override { connected_ = false; }
  std::string EngineID() const override { return engineId_; }

  Result<snmp::Pdu> Get(const ContextPtr& ctx, snmp::OidList oids) override {
    return Answer(ctx, oids, [&](const std::vector<Oid>& names) { return AnswerGet(*table_, names); });
  }
  Result<snmp::Pdu> GetNext(const ContextPtr& ctx, snmp::OidList oids) override {
    return Answer(ctx, oids, [&](const std::vector<Oid>& names) { return AnswerGetNext(*table_, names); });
  }
  Result<snmp::Pdu> GetBulk(const ContextPtr& ctx, snmp::OidList oids, uint8_t nonRepeaters,
                            uint32_t maxRepetitions) override {
    // The engine sends at most 2^31-1 repetitions (the field is signed).
    maxRepetitions = std::min<uint32_t>(maxRepetitions, 0x7FFFFFFF);
    return Answer(ctx, oids, [&](const std::vector<Oid>& names) {
      return AnswerGetBulk(*table_, names, nonRepeaters, maxRepetitions);
    });
  }

 private:
  template <typename Fn>
  Result<snmp::Pdu> Answer(const ContextPtr& ctx, snmp::OidList oids, Fn&& answer) {
    // The same checks, in the same order and words, as the engine's session.
    if (oids.size() > snmp::Session::kMaxOids)
      return Error::New(
          fmt::format("oid count ({}) is greater than MaxOids ({})", oids.size(), snmp::Session::kMaxOids));
    if (!connected_) return Error::New("snmp: session is not connected");
    std::vector<Oid> names;
    for (const auto& o : oids) {
      auto arcs = snmp::ParseOid(o);
      if (!arcs.ok()) return Error::Wrap("snmp: bad OID " + o, arcs.error());
      names.push_back(std::move(arcs.value()));
    }
    if (ctx && ctx->IsDone()) return ctx->Err();
    // With failAfter_ at 2, the first two requests pass and the third makes sent_ 3 and fails, as
    // do all later ones; at 0 the first one fails already. Requests refused by the checks above
    // are not counted.
    if (failWith_ && ++sent_ > failAfter_) return failWith_;
    snmp::Pdu p = answer(names);
    p.requestId = ++requestId_;
    // Sessions on different threads may add to the same count. Relaxed order is enough because no
    // other data is published through it.
    answered_->fetch_add(1, std::memory_order_relaxed);
    return p;
  }

  std::shared_ptr<const SnmprecTable> table_;
  std::shared_ptr<std::atomic<uint64_t>> answered_;
  const uint64_t failAfter_;
  const Error failWith_;
  const std::string engineId_;
  bool connected_ = false;
  uint64_t sent_ = 0;
  int32_t requestId_ = 0;
};

}  // namespace

SnmprecSessionFactory::SnmprecSessionFactory(std::shared_ptr<const SnmprecTable> table)
    : table_(std::move(table)), answered_(std::make_shared<std::atomic<uint64_t>>(0)) {
  if (!table_) Panic("SnmprecSessionFactory: no table");
}

Result<std::unique_ptr<SnmpSession>> SnmprecSessionFactory::NewSession(const ClientConfig&) const {
  // The lock makes the copied settings a matching set, so a session cannot get a new request limit
  // with an old error.
  std::lock_guard lock(mu_);
  return std::unique_ptr<SnmpSession>(
      std::make_unique<SnmprecSession>(table_, answered_, failAfter_, failWith_, engineId_));
}

void SnmprecSessionFactory::FailAfter(uint64_t requests, Error err) {
  std::lock_guard lock(mu_);
  failAfter_ = requests;
  failWith_ = std::move(err);
}

// No lock is needed: the count is atomic, and the pointer to it is set only in the constructor.
uint64_t SnmprecSessionFactory::Requests() const { return answered_->load(std::memory_order_relaxed); }

void SnmprecSessionFactory::SetEngineId(std::string id) {
  std::lock_guard lock(mu_);
  engineId_ = std::move(id);
}

}  // namespace zv::testing
