#pragma once
// Counters: records that refer to live module variables, named groups of
// records (CCounterDb), named vectors of groups (CCounterDbVec), and a log2
// histogram that publishes its buckets as a group.
//
// Ownership:
//  - A record never owns its value. The variable, atomic, cell or function it
//    refers to must outlive every group that holds the record; a module that
//    goes away removes its groups from the vectors first.
//  - Groups and vectors live only in std::shared_ptr (NewCCounterDb,
//    NewCCounterDbVec). A vector shares its groups, so one group can sit in a
//    module's vector and in "ctx" at once; Clone shares them too.
//  - A group's hook (SetIOpt) is not owned: it is the object whose variables
//    the records point at (e.g. the histogram), with the same lifetime rule.
//
// Threads: groups and vectors are built and read on the main loop. Only the
// atomic kinds (std::atomic<uint64_t>, CAtomicValue) may be written elsewhere.
#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "base/error.h"
#include "jsonrpc/rpc_error.h"
#include "json/json.h"

namespace zv {

// Class of a counter.
using ScType = uint8_t;
inline constexpr ScType kScInfo = 18;     // ordinary counts
inline constexpr ScType kScWarning = 19;  // abnormal but tolerated conditions
inline constexpr ScType kScError = 20;    // errors

// Three target bits (1, 2, 4).
using CountersExportTarget = uint8_t;
inline constexpr CountersExportTarget kCountersExportAll = 7;

// A cell holding any one value, safe to write from any thread.
// Text form: a text as itself, integers in decimal, reals as "%g", booleans
// as "true"/"false", and an empty cell as "<nil>".
class CAtomicValue {
 public:
  using Held = std::variant<std::monostate, std::string, int64_t, uint64_t, double, bool>;

  CAtomicValue() = default;
  template <typename T>
  explicit CAtomicValue(T v) {
    Store(std::move(v));
  }
  CAtomicValue(const CAtomicValue&) = delete;
  CAtomicValue& operator=(const CAtomicValue&) = delete;

  // Any integer, real, bool or text; integers widen to 64 bits by signedness.
  template <typename T>
  void Store(T v) {
    Set(ToHeld(std::move(v)));
  }
  Held Load() const;
  std::string String() const;
  json::Value ToJson() const;
  // Zero means: holds a text and that text is empty.
  bool IsZero() const;
  // A held text becomes empty; other values are kept.
  void ClearText();

 private:
  template <typename T>
  static Held ToHeld(T v) {
    if constexpr (std::is_same_v<T, Held>) return v;
    else if constexpr (std::is_same_v<T, bool>) return Held(std::in_place_type<bool>, v);
    else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) return Held(static_cast<int64_t>(v));
    else if constexpr (std::is_integral_v<T>) return Held(static_cast<uint64_t>(v));
    else if constexpr (std::is_floating_point_v<T>) return Held(static_cast<double>(v));
    else return Held(std::in_place_type<std::string>, std::move(v));
  }
  void Set(Held v);

  mutable std::mutex mu_;
  Held v_;
};

// What a record refers to; std::monostate is "no value".
using CounterRef = std::variant<std::monostate, uint64_t*, uint32_t*, double*, float*, std::string*,
                                std::atomic<uint64_t>*, CAtomicValue*, std::function<uint64_t()>>;

// One counter. An aggregate, so modules declare it in place:
//   CCounterRec{&sent, "sent", "messages sent", "num"}
//   CCounterRec{.Counter = &errs, .Name = "errs", .DumpZero = true, .Info = kScError}
struct CCounterRec {
  CounterRef Counter{};
  std::string Name{};
  std::string Help{};
  std::string Unit{};
  bool NoClear = false;
  bool DumpZero = false;
  ScType Info = kScInfo;
  bool SkipObs = false;

  // Reported by default: DumpZero or not zero.
  bool IsValid() const;
  bool IsZero() const;
  bool IsNumeric() const;
  std::string GetValAsString() const;
  // Ignores NoClear (the group's clear checks it); a function is never cleared.
  void ClearValue() const;
  // The plain value as JSON (a number, text, the cell's value, or null).
  json::Value GetVal() const;
  // One "%-30s : %10s \n" line when zero, DumpZero or not zero.
  void Dump(bool zero) const;
  void DumpTo(std::string& out, bool zero) const;
  // {"cnt": value}
  json::Value MarshalValue() const;
  // The record's own fields: name, help, unit, no_clear, zero, info, skip_obs.
  json::Value MarshalMetaAndVal() const;
};

// A module's counters declared once, each with its name and help text:
//
//   struct SenderCounters : CounterList {
//     Counter sent{this, "sent", "Messages sent", kScInfo};
//     Counter lost{this, "lost", "Messages dropped on a full queue", kScWarning};
//   };
//   db->Add(counters.Records());
//
// A Counter is the atomic itself (++, =, load()); its record is taken in
// declaration order, which is the order the group shows. Neither copies
// nor moves: the records point into the list.
class CounterList {
 public:
  CounterList() = default;
  CounterList(const CounterList&) = delete;
  CounterList& operator=(const CounterList&) = delete;
  const std::vector<CCounterRec>& Records() const { return records_; }

 private:
  friend class Counter;
  std::vector<CCounterRec> records_;
};

class Counter : public std::atomic<uint64_t> {
 public:
  // `zero`: shown even while zero (gauges, figures a reader looks for).
  Counter(CounterList* list, const char* name, const char* help, ScType info, bool zero = false,
          const char* unit = "num")
      : std::atomic<uint64_t>(0) {
    list->records_.push_back(CCounterRec{static_cast<std::atomic<uint64_t>*>(this), name, help, unit, false, zero, info});
  }
  using std::atomic<uint64_t>::operator=;
};

class CCounterOp {
 public:
  virtual ~CCounterOp() = default;
  virtual void PreUpdate() = 0;
};

class CCounterDb;
class CCounterDbVec;
using CCounterDbPtr = std::shared_ptr<CCounterDb>;
using CCounterDbVecPtr = std::shared_ptr<CCounterDbVec>;

CCounterDbPtr NewCCounterDb(std::string baseName, std::vector<std::string> labels);
CCounterDbVecPtr NewCCounterDbVec(std::string baseName, std::vector<std::string> labels);

namespace counters_detail {
// Lets only the factories construct groups and vectors, so that every one
// sits in a shared_ptr and chaining (shared_from_this) is always valid.
class Key {
  Key() = default;
  friend CCounterDbPtr zv::NewCCounterDb(std::string baseName, std::vector<std::string> labels);
  friend CCounterDbVecPtr zv::NewCCounterDbVec(std::string baseName, std::vector<std::string> labels);
  friend class zv::CCounterDbVec;
};
}  // namespace counters_detail

// Labels are a flat list of (key, value) pairs; an odd count is a fault.
// The name is baseName, or with labels: base {"k1": "v1", "k2": "v2"}.
template <typename... L>
  requires(std::is_convertible_v<L, std::string_view> && ...)
CCounterDbPtr NewCCounterDb(std::string baseName, L&&... labels) {
  return NewCCounterDb(std::move(baseName), std::vector<std::string>{std::string(std::string_view(labels))...});
}

class CCounterDb : public std::enable_shared_from_this<CCounterDb> {
 public:
  CCounterDb(counters_detail::Key, std::string name, std::string baseName,
             std::map<std::string, std::string> labels);
  CCounterDb(const CCounterDb&) = delete;
  CCounterDb& operator=(const CCounterDb&) = delete;

  std::string Name;  // with labels
  std::vector<CCounterRec> Vec;
  std::string BaseName;
  std::map<std::string, std::string> Labels;

  // A name already in the group is a fault. Resets the export target to all.
  CCounterDbPtr Add(std::vector<CCounterRec> records);
  void AddObs(std::vector<CCounterRec> records);
  // The observation list, or Vec when there is none.
  const std::vector<CCounterRec>& GetObsCounters() const;
  json::Value MarshalValuesObs(bool zero);

  void SetIOpt(CCounterOp* hook) { iOpt_ = hook; }
  void PreUpdate();

  void SetExportTarget(CountersExportTarget bits) { exportTarget_ = bits; }
  CountersExportTarget GetExportTarget() const { return exportTarget_; }
  bool IsExporterEnabled(CountersExportTarget bits) const { return (exportTarget_ & bits) != 0; }

  // Object of counter name -> value, keys sorted.
  json::Value MarshalValues(bool zero);
  void ClearValues();
  // {"name", "meta": [records], "BaseName", "Labels"}
  json::Value MarshalMeta() const;
  std::string String();
  void Dump(bool zero);
  void DumpTo(std::string& out, bool zero);

 private:
  json::Value ValuesOf(const std::vector<CCounterRec>& recs, bool zero);

  std::vector<CCounterRec> vecObs_;
  CCounterOp* iOpt_ = nullptr;
  CountersExportTarget exportTarget_ = 0;
  std::set<std::string> validator_;
};

template <typename... L>
  requires(std::is_convertible_v<L, std::string_view> && ...)
CCounterDbVecPtr NewCCounterDbVec(std::string baseName, L&&... labels) {
  return NewCCounterDbVec(std::move(baseName), std::vector<std::string>{std::string(std::string_view(labels))...});
}

class CCounterDbVec : public std::enable_shared_from_this<CCounterDbVec> {
 public:
  CCounterDbVec(counters_detail::Key, std::string name, std::string baseName,
                std::map<std::string, std::string> labels);
  CCounterDbVec(const CCounterDbVec&) = delete;
  CCounterDbVec& operator=(const CCounterDbVec&) = delete;

  std::string Name;  // with labels
  std::vector<CCounterDbPtr> Vec;
  std::string BaseName;
  std::map<std::string, std::string> Labels;

  // A group name already in the vector is a fault.
  CCounterDbVecPtr Add(CCounterDbPtr group);
  void AddVec(const CCounterDbVec& other);
  void Remove(const std::string& name);
  // Same names, labels and target; the groups themselves are shared.
  CCounterDbVecPtr Clone() const;

  // Object of group name -> (counter name -> value); empty groups left out.
  json::Value MarshalValues(bool zero);
  json::Value MarshalValuesMask(bool zero, const std::vector<std::string>& names);
  // Object of group name -> group meta.
  json::Value MarshalMeta() const;
  // {"name", "vec": [groups], "BaseName", "Labels"}
  json::Value ToJson() const;
  void ClearValues();
  std::string String();
  void Dump(bool zero);
  void DumpTo(std::string& out, bool zero);

  void SetExportTarget(CountersExportTarget bits) { exportTarget_ = bits; }
  CountersExportTarget GetExportTarget() const { return exportTarget_; }
  bool IsExporterEnabled(CountersExportTarget bits) const { return (exportTarget_ & bits) != 0; }

 private:
  json::Value Values(bool zero, const std::vector<std::string>* only);

  std::set<std::string> validator_;
  CountersExportTarget exportTarget_ = kCountersExportAll;
};

// Parameters of the counter query; all optional.
struct ApiCntParams {
  bool Meta = false;
  bool Zero = false;
  std::vector<std::string> Mask;
  bool Clear = false;
};

// Strict decode: wrong types fail with the decoder's text, unknown keys are
// ignored, and a null leaves the field unchanged.
Result<ApiCntParams> DecodeApiCntParams(const json::Value& params);

// The counter query behind "ctx_cnt" and "get_counters". params is null when
// the request carried none. A clear answers with a null result.
RpcResult GeneralCounters(CCounterDbVec& vec, const json::Value* params);

// 64 log2 buckets of signed 32-bit values: bucket 32 holds 0, bucket 32 + k
// holds 2^(k-1)..2^k - 1, bucket 32 - k holds -(2^k - 1)..-2^(k-1).
// Groups from GetCountersDb point into Vec and at the histogram itself, so it
// neither copies nor moves.
class Int32Log2Histogram : public CCounterOp {
 public:
  Int32Log2Histogram() = default;
  Int32Log2Histogram(const Int32Log2Histogram&) = delete;
  Int32Log2Histogram& operator=(const Int32Log2Histogram&) = delete;

  std::array<uint64_t, 64> Vec{};

  // Enables buckets 32 ± k for k in [min, max]; clears all buckets.
  void InitMinMax(uint8_t min, uint8_t max);
  // Enables bucket (entry + 32) for each entry in [-32, 31]; clears all buckets.
  void InitWhiteList(std::span<const int8_t> buckets);
  void InitWhiteList(std::initializer_list<int8_t> buckets) {
    InitWhiteList(std::span<const int8_t>(buckets.begin(), buckets.size()));
  }
  void Reset();
  // Counts v and returns its bucket index.
  int AddVal(int32_t v);
  void AddVals(std::span<const int32_t> values);
  void AddVals(std::initializer_list<int32_t> values) {
    AddVals(std::span<const int32_t>(values.begin(), values.size()));
  }
  // Folds every bucket into the counting slot of its reported range.
  void PreUpdate() override;
  CCounterDbPtr GetCountersDb(const std::string& name);

  uint64_t Mask() const { return mask_; }
  static int BucketOf(int32_t v);

 private:
  uint64_t mask_ = 0;
};

}  // namespace zv
