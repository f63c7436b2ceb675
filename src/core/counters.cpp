/*
 * Turns counter records, which only point at live variables, into text dumps, JSON and clears, for
 * one record, a group of records or a vector of groups. A vector passes each request to its
 * groups. A group runs its optional hook first and then visits its records, and each record picks
 * its behaviour from the kind of variable it refers to. GeneralCounters decodes a query's
 * parameters and chooses between clearing, metadata and values. The log2 histogram at the end is
 * such a hook: its records point into its own bucket array, and the hook must fold the buckets
 * before those records are read or cleared.
 */
#include "core/counters.h"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <utility>

#include "base/fault.h"

namespace zv {

namespace {

// Merges several lambdas into one callable for std::visit. When a typed lambda and a generic one
// match equally well, the typed one wins, so the auto cases below catch only the kinds not named
// beside them.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

std::string FormatG(double d) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%g", d);
  return buf;
}

// Widening a float prints its binary noise (0.1f -> 0.10000000149011612);
// go through the float's own shortest digits instead.
json::Value FloatJson(float f) {
  char buf[32];
  // One byte of buf is held back because to_chars writes no terminator and strtod needs one. 0.1f
  // becomes "0.1" and is read back as the double 0.1.
  auto [p, ec] = std::to_chars(buf, buf + sizeof buf - 1, f);
  *p = '\0';
  return json::Value(std::strtod(buf, nullptr));
}

// An empty std::function would throw when called, so it reads as 0 here. IsZero therefore treats
// it as zero, unlike a null pointer.
uint64_t Call(const std::function<uint64_t()>& fn) { return fn ? fn() : 0; }

void AppendDumpLine(std::string& out, const std::string& name, const std::string& val) {
  // Padding counts bytes, as printf's "%-30s : %10s \n" does.
  out += name;
  // The size test also keeps the unsigned subtraction from wrapping. Longer names are not cut;
  // they push the value column to the right.
  if (name.size() < 30) out.append(30 - name.size(), ' ');
  out += " : ";
  if (val.size() < 10) out.append(10 - val.size(), ' ');
  out += val;
  out += " \n";
}

void WriteStdout(const std::string& s) {
  std::fwrite(s.data(), 1, s.size(), stdout);
  std::fflush(stdout);
}

// Base x with labels a, 1, b, 2 gives the name x {"a": "1", "b": "2"} and a map of the same pairs.
// If a key repeats, the name shows both pairs while the map keeps the last.
std::pair<std::string, std::map<std::string, std::string>> NameWithLabels(const std::string& baseName,
                                                                          const std::vector<std::string>& labels) {
  // Has to come before the loop, which steps by two and reads labels[i + 1].
  if (labels.size() % 2 != 0) Panic("counter labels must be in pairs");
  std::map<std::string, std::string> m;
  if (labels.empty()) return {baseName, m};
  std::string name = baseName + " {";
  for (size_t i = 0; i < labels.size(); i += 2) {
    if (i > 0) name += ", ";
    name += "\"" + labels[i] + "\": \"" + labels[i + 1] + "\"";
    m[labels[i]] = labels[i + 1];
  }
  name += "}";
  return {name, m};
}

json::Value LabelsJson(const std::map<std::string, std::string>& labels) { return json::Value::FromMap(labels); }

}  // namespace

// ---- CAtomicValue ----

void CAtomicValue::Set(Held v) {
  std::lock_guard lock(mu_);
  v_ = std::move(v);
}

CAtomicValue::Held CAtomicValue::Load() const {
  std::lock_guard lock(mu_);
  return v_;
}

// Works on the copy from Load, so the lock is not held while the text is formatted. ToJson does
// the same.
std::string CAtomicValue::String() const {
  return std::visit(Overloaded{
                        [](std::monostate) -> std::string { return "<nil>"; },
                        [](const std::string& s) { return s; },
                        [](int64_t v) { return std::to_string(v); },
                        [](uint64_t v) { return std::to_string(v); },
                        [](double v) { return FormatG(v); },
                        [](bool v) -> std::string { return v ? "true" : "false"; },
                    },
                    Load());
}

json::Value CAtomicValue::ToJson() const {
  return std::visit(Overloaded{
                        [](std::monostate) { return json::Value(); },
                        [](const std::string& s) { return json::Value(s); },
                        [](auto v) { return json::Value(v); },
                    },
                    Load());
}

// A cell holding the number 0, false or nothing at all is not zero by this test, so a record on it
// is still reported by default.
bool CAtomicValue::IsZero() const {
  std::lock_guard lock(mu_);
  auto* s = std::get_if<std::string>(&v_);
  return s && s->empty();
}

void CAtomicValue::ClearText() {
  std::lock_guard lock(mu_);
  if (auto* s = std::get_if<std::string>(&v_)) s->clear();
}

// ---- CCounterRec ----
// A null pointer of any kind reads as "no value".

bool CCounterRec::IsZero() const {
  // No value and null pointers give false. Such records count as valid and show up as "N/A" in
  // dumps and null in JSON instead of being dropped.
  return std::visit(Overloaded{
                        [](std::monostate) { return false; },
                        [](const std::function<uint64_t()>& fn) { return Call(fn) == 0; },
                        [](std::atomic<uint64_t>* p) { return p && p->load() == 0; },
                        [](CAtomicValue* p) { return p && p->IsZero(); },
                        [](std::string* p) { return p && p->empty(); },
                        [](auto* p) { return p && *p == 0; },
                    },
                    Counter);
}

bool CCounterRec::IsValid() const { return DumpZero || !IsZero(); }

// Looks at the kind of reference alone: a null uint64_t pointer is numeric, while a CAtomicValue
// is not, even when it holds a number.
bool CCounterRec::IsNumeric() const {
  return std::holds_alternative<uint64_t*>(Counter) || std::holds_alternative<uint32_t*>(Counter) ||
         std::holds_alternative<double*>(Counter) || std::holds_alternative<float*>(Counter) ||
         std::holds_alternative<std::atomic<uint64_t>*>(Counter) ||
         std::holds_alternative<std::function<uint64_t()>>(Counter);
}

std::string CCounterRec::GetValAsString() const {
  static const std::string kNA = "N/A";
  return std::visit(Overloaded{
                        [](std::monostate) { return kNA; },
                        [](const std::function<uint64_t()>& fn) { return std::to_string(Call(fn)); },
                        [](std::atomic<uint64_t>* p) { return p ? std::to_string(p->load()) : kNA; },
                        [](CAtomicValue* p) { return p ? p->String() : kNA; },
                        [](std::string* p) { return p ? *p : kNA; },
                        [](double* p) { return p ? FormatG(*p) : kNA; },
                        [](float* p) { return p ? FormatG(*p) : kNA; },
                        [](auto* p) { return p ? std::to_string(*p) : kNA; },
                    },
                    Counter);
}

// Const covers the record, not the variable it points at, which is changed here. A CAtomicValue
// holding a number keeps it, since ClearText touches only texts.
void CCounterRec::ClearValue() const {
  std::visit(Overloaded{
                 [](std::monostate) {},
                 [](const std::function<uint64_t()>&) {},
                 [](std::atomic<uint64_t>* p) {
                   if (p) p->exchange(0);
                 },
                 [](CAtomicValue* p) {
                   if (p) p->ClearText();
                 },
                 [](std::string* p) {
                   if (p) p->clear();
                 },
                 [](auto* p) {
                   if (p) *p = 0;
                 },
             },
             Counter);
}

json::Value CCounterRec::GetVal() const {
  return std::visit(Overloaded{
                        [](std::monostate) { return json::Value(); },
                        [](const std::function<uint64_t()>& fn) { return json::Value(Call(fn)); },
                        [](std::atomic<uint64_t>* p) { return p ? json::Value(p->load()) : json::Value(); },
                        [](CAtomicValue* p) { return p ? p->ToJson() : json::Value(); },
                        [](float* p) { return p ? FloatJson(*p) : json::Value(); },
                        [](auto* p) { return p ? json::Value(*p) : json::Value(); },
                    },
                    Counter);
}

// Does not run the group's hook. For a histogram record the figure is right only after PreUpdate,
// which CCounterDb::DumpTo calls first.
void CCounterRec::DumpTo(std::string& out, bool zero) const {
  if (zero || IsValid()) AppendDumpLine(out, Name, GetValAsString());
}

void CCounterRec::Dump(bool zero) const {
  std::string out;
  DumpTo(out, zero);
  WriteStdout(out);
}

json::Value CCounterRec::MarshalValue() const { return json::Value::MakeObject().Set("cnt", GetVal()); }

json::Value CCounterRec::MarshalMetaAndVal() const {
  json::Value v = json::Value::MakeObject();
  // Only descriptive fields go in; the value itself comes from GetVal or MarshalValue. Info is
  // cast because it is a uint8_t, which could otherwise be taken for a character.
  v.Set("name", Name)
      .Set("help", Help)
      .Set("unit", Unit)
      .Set("no_clear", NoClear)
      .Set("zero", DumpZero)
      .Set("info", static_cast<unsigned>(Info))
      .Set("skip_obs", SkipObs);
  return v;
}

// ---- CCounterDb ----

CCounterDbPtr NewCCounterDb(std::string baseName, std::vector<std::string> labels) {
  // Must run before baseName is moved from in the next statement.
  auto [name, m] = NameWithLabels(baseName, labels);
  return std::make_shared<CCounterDb>(counters_detail::Key{}, std::move(name), std::move(baseName), std::move(m));
}

CCounterDb::CCounterDb(counters_detail::Key, std::string name, std::string baseName,
                       std::map<std::string, std::string> labels)
    : Name(std::move(name)), BaseName(std::move(baseName)), Labels(std::move(labels)) {}

CCounterDbPtr CCounterDb::Add(std::vector<CCounterRec> records) {
  // All names are checked before a record is moved into Vec, which also catches a name repeated
  // within the same batch. validator_ has to hold the names in Vec for this to work.
  for (const auto& r : records) {
    if (!validator_.insert(r.Name).second)
      Panic(fmt::format("same counter '{}' is added twice to db '{}'", r.Name, Name));
  }
  for (auto& r : records) Vec.push_back(std::move(r));
  exportTarget_ = kCountersExportAll;
  return shared_from_this();
}

// These names are not checked against validator_. If two are equal, ValuesOf keeps the value of
// the later record.
void CCounterDb::AddObs(std::vector<CCounterRec> records) {
  for (auto& r : records) vecObs_.push_back(std::move(r));
}

const std::vector<CCounterRec>& CCounterDb::GetObsCounters() const { return vecObs_.empty() ? Vec : vecObs_; }

void CCounterDb::PreUpdate() {
  if (iOpt_) iOpt_->PreUpdate();
}

// The hook runs before any record is read, so derived values are up to date. With zero false, a
// function record without DumpZero may be called twice, once for the zero test and once for its
// value, so it should not have side effects.
json::Value CCounterDb::ValuesOf(const std::vector<CCounterRec>& recs, bool zero) {
  PreUpdate();
  std::map<std::string, json::Value> m;
  for (const auto& r : recs) {
    if (zero || r.IsValid()) m[r.Name] = r.GetVal();
  }
  return json::Value::FromMap(m);
}

json::Value CCounterDb::MarshalValues(bool zero) { return ValuesOf(Vec, zero); }

json::Value CCounterDb::MarshalValuesObs(bool zero) { return ValuesOf(GetObsCounters(), zero); }

void CCounterDb::ClearValues() {
  // Needed before clearing too. A histogram may still hold counts in buckets no record points at;
  // folding them first lets the clear reach them, otherwise they would reappear at the next read.
  PreUpdate();
  for (const auto& r : Vec) {
    if (!r.NoClear) r.ClearValue();
  }
}

json::Value CCounterDb::MarshalMeta() const {
  json::Value meta;  // a group without records writes null, like an absent list
  if (!Vec.empty()) {
    meta = json::Value::MakeArray();
    for (const auto& r : Vec) meta.Push(r.MarshalMetaAndVal());
  }
  json::Value v = json::Value::MakeObject();
  v.Set("name", Name).Set("meta", std::move(meta)).Set("BaseName", BaseName).Set("Labels", LabelsJson(Labels));
  return v;
}

std::string CCounterDb::String() { return json::Write(MarshalValues(false)); }

void CCounterDb::DumpTo(std::string& out, bool zero) {
  out += " counters db: " + Name + "\n";
  PreUpdate();
  for (const auto& r : Vec) r.DumpTo(out, zero);
  out += " ===\n";
}

void CCounterDb::Dump(bool zero) {
  std::string out;
  DumpTo(out, zero);
  WriteStdout(out);
}

// ---- CCounterDbVec ----

CCounterDbVecPtr NewCCounterDbVec(std::string baseName, std::vector<std::string> labels) {
  auto [name, m] = NameWithLabels(baseName, labels);
  return std::make_shared<CCounterDbVec>(counters_detail::Key{}, std::move(name), std::move(baseName), std::move(m));
}

CCounterDbVec::CCounterDbVec(counters_detail::Key, std::string name, std::string baseName,
                             std::map<std::string, std::string> labels)
    : Name(std::move(name)), BaseName(std::move(baseName)), Labels(std::move(labels)) {}

// Groups are keyed by their full name, labels included, so two groups with the same base name can
// coexist if their labels differ. The name is read before the pointer is moved away.
CCounterDbVecPtr CCounterDbVec::Add(CCounterDbPtr group) {
  if (!validator_.insert(group->Name).second) Panic(fmt::format(" same key is added twice {} to {}", group->Name, Name));
  Vec.push_back(std::move(group));
  return shared_from_this();
}

void CCounterDbVec::AddVec(const CCounterDbVec& other) {
  // A copy, so that adding a vector to itself walks a stable list.
  std::vector<CCounterDbPtr> groups = other.Vec;
  for (auto& g : groups) Add(std::move(g));
}

// An unknown name is ignored. The name leaves validator_ as well as Vec, or a later Add of the
// same name would fault. The search compares the group's present Name, so Name must not change
// after Add.
void CCounterDbVec::Remove(const std::string& name) {
  if (validator_.erase(name) == 0) return;
  auto it = std::find_if(Vec.begin(), Vec.end(), [&](const CCounterDbPtr& g) { return g->Name == name; });
  if (it != Vec.end()) Vec.erase(it);
}

// The copy has its own list and name set, so Add and Remove on one vector leave the other alone.
// Clearing through either resets the same variables, because the groups are shared.
CCounterDbVecPtr CCounterDbVec::Clone() const {
  auto c = std::make_shared<CCounterDbVec>(counters_detail::Key{}, Name, BaseName, Labels);
  c->Vec = Vec;
  c->validator_ = validator_;
  c->exportTarget_ = exportTarget_;
  return c;
}

json::Value CCounterDbVec::Values(bool zero, const std::vector<std::string>* only) {
  std::map<std::string, json::Value> m;
  for (const auto& g : Vec) {
    // A null list means no filter. Entries must equal the full group name with labels, and names
    // that match no group are silently skipped. A filtered-out group does not have its hook run.
    if (only && std::find(only->begin(), only->end(), g->Name) == only->end()) continue;
    json::Value vals = g->MarshalValues(zero);
    // With zero false, a group whose records are all zero and lack DumpZero yields an empty object
    // and disappears from the answer.
    if (!vals.AsObject().empty()) m[g->Name] = std::move(vals);
  }
  return json::Value::FromMap(m);
}

json::Value CCounterDbVec::MarshalValues(bool zero) { return Values(zero, nullptr); }

json::Value CCounterDbVec::MarshalValuesMask(bool zero, const std::vector<std::string>& names) {
  return Values(zero, &names);
}

json::Value CCounterDbVec::MarshalMeta() const {
  std::map<std::string, json::Value> m;
  for (const auto& g : Vec) m[g->Name] = g->MarshalMeta();
  return json::Value::FromMap(m);
}

// Unlike MarshalMeta, which keys the groups by name in sorted order, this lists them in the order
// they were added, and writes null for a vector without groups.
json::Value CCounterDbVec::ToJson() const {
  json::Value groups;
  if (!Vec.empty()) {
    groups = json::Value::MakeArray();
    for (const auto& g : Vec) groups.Push(g->MarshalMeta());
  }
  json::Value v = json::Value::MakeObject();
  v.Set("name", Name).Set("vec", std::move(groups)).Set("BaseName", BaseName).Set("Labels", LabelsJson(Labels));
  return v;
}

void CCounterDbVec::ClearValues() {
  for (const auto& g : Vec) g->ClearValues();
}

std::string CCounterDbVec::String() { return json::Write(MarshalValues(false)); }

void CCounterDbVec::DumpTo(std::string& out, bool zero) {
  out += " counters " + Name + " dbvec\n";
  for (const auto& g : Vec) g->DumpTo(out, zero);
  out += " ===\n";
}

void CCounterDbVec::Dump(bool zero) {
  std::string out;
  DumpTo(out, zero);
  WriteStdout(out);
}

// ---- GeneralCounters ----

namespace {

const char* JsonKind(const json::Value& v) {
  switch (v.type()) {
    case json::Value::Type::Null: return "null";
    case json::Value::Type::Bool: return "bool";
    case json::Value::Type::Number: return "number";
    case json::Value::Type::String: return "string";
    case json::Value::Type::Array: return "array";
    default: return "object";
  }
}

// For a mask of 5 the text reads: json: cannot unmarshal number into Go struct field
// ApiCntParams.mask of type []string.
Error FieldTypeError(const json::Value& got, std::string_view field, std::string_view want) {
  return Error::Format("json: cannot unmarshal {} into Go struct field ApiCntParams.{} of type {}", JsonKind(got),
                       field, want);
}

Error DecodeBool(const json::Value& v, std::string_view field, bool& out) {
  if (v.IsNull()) return {};
  if (!v.IsBool()) return FieldTypeError(v, field, "bool");
  out = v.AsBool();
  return {};
}

}  // namespace

Result<ApiCntParams> DecodeApiCntParams(const json::Value& params) {
  ApiCntParams p;
  if (params.IsNull()) return p;
  if (!params.IsObject())
    return Error::Format("json: cannot unmarshal {} into Go value of type ApiCntParams", JsonKind(params));
  // Keys are visited in document order, so with duplicates the last one wins.
  for (const auto& [key, v] : params.AsObject()) {
    Error err;
    if (key == "meta") {
      err = DecodeBool(v, key, p.Meta);
    } else if (key == "zero") {
      err = DecodeBool(v, key, p.Zero);
    } else if (key == "clear") {
      err = DecodeBool(v, key, p.Clear);
    } else if (key == "mask") {
      // Null keeps the mask set by an earlier duplicate key, whereas an empty array replaces it
      // with an empty one.
      if (v.IsNull()) continue;
      if (!v.IsArray()) return FieldTypeError(v, key, "[]string");
      std::vector<std::string> mask;
      for (const auto& e : v.AsArray()) {
        // A null element becomes an empty string and does not fail the decode.
        if (e.IsNull()) {
          mask.emplace_back();
          continue;
        }
        if (!e.IsString()) return FieldTypeError(e, key, "string");
        mask.push_back(e.Text());
      }
      // Assigned only once every element has been accepted, and it replaces an earlier mask
      // instead of extending it.
      p.Mask = std::move(mask);
    }
    if (err) return err;
  }
  return p;
}

// Clear wins over meta, and meta over mask. A request with both clear and mask resets every group,
// not just the named ones, and an empty mask means all groups.
RpcResult GeneralCounters(CCounterDbVec& vec, const json::Value* params) {
  // Rejected here although DecodeApiCntParams accepts null, so a caller who wants the defaults has
  // to send an empty object.
  if (!params || params->IsNull()) return RpcResult::Err(kInvalidRequest, "unexpected end of JSON input");
  auto decoded = DecodeApiCntParams(*params);
  if (!decoded.ok()) return RpcResult::Err(kInvalidRequest, decoded.error().Message());
  const ApiCntParams& p = decoded.value();
  if (p.Clear) {
    vec.ClearValues();
    return RpcResult::Ok(json::Value());
  }
  if (p.Meta) return RpcResult::Ok(vec.MarshalMeta());
  if (!p.Mask.empty()) return RpcResult::Ok(vec.MarshalValuesMask(p.Zero, p.Mask));
  return RpcResult::Ok(vec.MarshalValues(p.Zero));
}

// ---- Int32Log2Histogram ----

namespace {

// Bit i of mask_ stands for bucket i. The upper half covers zero and the positive values, the
// lower half the negative ones.
constexpr uint64_t kNonNegBuckets = 0xFFFFFFFF00000000ull;
constexpr uint64_t kNegBuckets = 0x00000000FFFFFFFFull;

// Lowest and highest value held by bucket b.
int64_t BucketLow(int b) {
  if (b == 32) return 0;
  if (b > 32) return int64_t{1} << (b - 33);
  // Bucket 0 holds only INT32_MIN. The general formula below would give -4294967295, which no
  // 32-bit value can reach.
  if (b == 0) return INT32_MIN;
  return -((int64_t{1} << (32 - b)) - 1);
}

int64_t BucketHigh(int b) {
  if (b == 32) return 0;
  if (b > 32) return (int64_t{1} << (b - 32)) - 1;
  // Bucket 29 runs from -7 to -4: its low end is -(2^3 - 1) and its high end -(2^2). Bucket 0
  // needs no special case, as -(2^31) is INT32_MIN itself.
  return -(int64_t{1} << (31 - b));
}

std::string RangeName(int64_t lo, int64_t hi) {
  return lo == hi ? std::to_string(lo) : fmt::format("{}:{}", lo, hi);
}

std::string ObsPart(int64_t v) {
  if (v < 0) return "Neg" + std::to_string(-v);
  if (v == 0) return "Zero";
  return "Pos" + std::to_string(v);
}

// 4 to 7 becomes Pos4Pos7, -7 to -4 becomes Neg7Neg4, and 0 alone becomes Zero.
std::string ObsName(int64_t lo, int64_t hi) { return lo == hi ? ObsPart(lo) : ObsPart(lo) + ObsPart(hi); }

}  // namespace

// The bit width of the magnitude is the distance from bucket 32. 5 has three bits and lands in
// bucket 35, -5 in bucket 29.
int Int32Log2Histogram::BucketOf(int32_t v) {
  if (v == 0) return 32;
  if (v > 0) return 32 + static_cast<int>(std::bit_width(static_cast<uint32_t>(v)));
  // Negated in 64 bits because -INT32_MIN does not fit in an int32_t. Its magnitude 2^31 has 32
  // bits, which gives bucket 0.
  auto mag = static_cast<uint64_t>(-static_cast<int64_t>(v));
  return 32 - static_cast<int>(std::bit_width(mag));
}

// With min 0 and max 2, buckets 30 to 34 are enabled, and the reported ranges are 0, 1, 2:3,
// 4:2147483647, -1, -3:-2 and -2147483648:-4. For k = 0 both shifts set the same bit 32.
void Int32Log2Histogram::InitMinMax(uint8_t min, uint8_t max) {
  if (min > max) Panic("min is greater than max");
  if (max > 30) Panic("max is greater than 30");
  mask_ = 0;
  for (int k = min; k <= max; ++k) {
    mask_ |= uint64_t{1} << (32 + k);
    mask_ |= uint64_t{1} << (32 - k);
  }
  Reset();
}

void Int32Log2Histogram::InitWhiteList(std::span<const int8_t> buckets) {
  if (buckets.empty()) Panic("no buckets");
  uint64_t mask = 0;
  for (int8_t b : buckets) {
    if (b < -32) Panic("bucket is smaller than -32");
    if (b >= 32) Panic("bucket is greater than 31");
    // Entry 3 enables bucket 35. Repeated entries are harmless, and mask_ is replaced only after
    // the whole list has been checked.
    mask |= uint64_t{1} << (b + 32);
  }
  mask_ = mask;
  Reset();
}

void Int32Log2Histogram::Reset() { Vec.fill(0); }

int Int32Log2Histogram::AddVal(int32_t v) {
  int b = BucketOf(v);
  ++Vec[b];
  return b;
}

void Int32Log2Histogram::AddVals(std::span<const int32_t> values) {
  for (int32_t v : values) AddVal(v);
}

// An enabled bucket closes a range at its end farther from zero, and the range is counted in its
// bucket nearest to zero. Counts move toward that slot one step at a time. A second run without
// new values changes nothing, since the emptied buckets hold 0.
void Int32Log2Histogram::PreUpdate() {
  auto enabled = [this](int i) { return (mask_ >> i) & 1; };
  if (mask_ & kNonNegBuckets) {
    // Going from the far end inward lets a count travel its whole way in one pass. With 32 and 35
    // enabled, 36 to 63 gather in 36, and 33 to 35 gather in 33. Nothing crosses an enabled index
    // from above.
    for (int i = 62; i >= 32; --i) {
      if (!enabled(i)) {
        Vec[i] += Vec[i + 1];
        Vec[i + 1] = 0;
      }
    }
  }
  if (mask_ & kNegBuckets) {
    // The mirror image: counts from the most negative values move up toward bucket 31.
    for (int i = 1; i <= 31; ++i) {
      if (!enabled(i)) {
        Vec[i] += Vec[i - 1];
        Vec[i - 1] = 0;
      }
    }
  }
}

// Builds one record per range, using the same boundaries as PreUpdate. The slots are fixed from
// the present mask, so after another Init call groups made earlier no longer match the folding. A
// half with no enabled bucket gets no records, and its values go unreported.
CCounterDbPtr Int32Log2Histogram::GetCountersDb(const std::string& name) {
  struct Range {
    int lo, hi, slot;  // bucket indexes
  };
  std::vector<Range> ranges;
  auto enabled = [this](int i) { return (mask_ >> i) & 1; };
  if (mask_ & kNonNegBuckets) {
    int start = 32;
    for (int i = 32; i <= 63; ++i) {
      if (enabled(i)) {
        ranges.push_back({start, i, start});
        start = i + 1;
      }
    }
    // Buckets beyond the last enabled one form an open-ended range. It exists even when nothing
    // above was enabled except bucket 62, leaving bucket 63 alone.
    if (start <= 63) ranges.push_back({start, 63, start});
  }
  if (mask_ & kNegBuckets) {
    int start = 31;
    for (int i = 31; i >= 0; --i) {
      if (enabled(i)) {
        // On this side the walk goes away from zero, so i is the low end of the range and start is
        // both its high end and its counting slot.
        ranges.push_back({i, start, start});
        start = i - 1;
      }
    }
    if (start >= 0) ranges.push_back({0, start, start});
  }

  std::vector<CCounterRec> recs, obs;
  for (const Range& r : ranges) {
    int64_t lo = BucketLow(r.lo), hi = BucketHigh(r.hi);
    // Both lists point at the same slots and differ only in naming. DumpZero keeps empty ranges
    // visible.
    recs.push_back(CCounterRec{.Counter = &Vec[r.slot], .Name = RangeName(lo, hi), .DumpZero = true});
    obs.push_back(CCounterRec{.Counter = &Vec[r.slot], .Name = ObsName(lo, hi), .DumpZero = true});
  }
  auto db = NewCCounterDb(name);
  // The group keeps a plain pointer to this histogram and calls its PreUpdate before each group
  // read or clear, so the histogram must outlive the group.
  db->SetIOpt(this);
  db->Add(std::move(recs));
  db->AddObs(std::move(obs));
  return db;
}

}  // namespace zv
