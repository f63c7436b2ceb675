// The walks as a property: over random sparse tables, at every
// max-repetitions from 1 to 30 and several column counts per PDU, each
// column receives exactly the rows of its subtree, in order, once. The
// agent below answers GETBULK the way RFC 3416 section 4.2.3 lays it out,
// including the liberties the RFC leaves a real agent (answers cut short
// from the end, repetitions stopped once all of them are endOfMibView),
// and departs from it the ways real devices do, against which the walks
// keep the promises tabled below.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <random>

#include "plugins/inventory_agent/collectors/snmp/client.h"

namespace zv {
namespace {

using Oid = std::vector<uint32_t>;

// How a misbehaving device departs from the RFC's layout.
enum class Fault {
  kNone,
  kDoubleEach,    // every varbind twice in a row, cut to the length of the true answer
  kRepeatWithin,  // the answer followed by itself
  kStale,         // each answer given again to the next request
  kStuck,         // the first answer given to every request
  kShuffleRows,   // each column's rows within an answer in random repetitions
  kBelowCursor,   // once, a column's first varbind at or below the name it asked from
};

bool Under(const Oid& root, const Oid& name) {
  return name.size() > root.size() && std::equal(root.begin(), root.end(), name.begin());
}

class Rfc3416Agent : public SnmpSession {
 public:
  std::map<Oid, snmp::VarBind> mib;
  std::mt19937_64* rng = nullptr;
  bool truncate = false;      // cut answers short at a random length
  bool stopAtEndOfMib = false;  // stop repeating once a repetition is all endOfMibView
  Fault fault = Fault::kNone;
  std::vector<Oid> tableColumns;  // what kShuffleRows takes for rows
  int belowAt = 0;                // the request kBelowCursor spoils, or the next one that can be
  std::string belowName;          // set once kBelowCursor has sent it

  Error Connect() override { return {}; }
  void Close() override {}
  std::string EngineID() const override { return ""; }

  Result<snmp::Pdu> Get(const ContextPtr&, snmp::OidList oids) override {
    snmp::Pdu p{snmp::kResponse, 1, 0, 0, {}};
    for (const auto& s : oids) {
      Oid o = snmp::ParseOid(s).value();
      auto it = mib.find(o);
      p.varbinds.push_back(it != mib.end() ? it->second : snmp::VarBind{snmp::OidText(o), snmp::kNoSuchInstance, {}});
    }
    return p;
  }
  Result<snmp::Pdu> GetNext(const ContextPtr&, snmp::OidList) override {
    return Error::New("GetNext is not used by the walks");
  }

  // The lexicographic successor of a name, or endOfMibView named by it.
  snmp::VarBind Successor(const Oid& name) const {
    auto it = mib.upper_bound(name);
    if (it == mib.end()) return snmp::VarBind{snmp::OidText(name), snmp::kEndOfMibView, {}};
    return it->second;
  }

  Result<snmp::Pdu> GetBulk(const ContextPtr&, snmp::OidList oids, uint8_t nonRepeaters,
                            uint32_t maxRepetitions) override {
    const int call = calls_++;
    if (previous_ && (fault == Fault::kStuck || (fault == Fault::kStale && call % 2 == 1))) return *previous_;
    const size_t L = oids.size();
    const size_t N = std::min<size_t>(nonRepeaters, L);
    const size_t R = L - N;
    snmp::Pdu p{snmp::kResponse, 1, 0, 0, {}};
    for (size_t i = 0; i < N; ++i) p.varbinds.push_back(Successor(snmp::ParseOid(oids[i]).value()));
    std::vector<Oid> last;
    for (size_t r = 0; r < R; ++r) last.push_back(snmp::ParseOid(oids[N + r]).value());
    for (uint32_t rep = 0; rep < maxRepetitions && R > 0; ++rep) {
      bool allEnd = true;
      for (size_t r = 0; r < R; ++r) {
        snmp::VarBind vb = Successor(last[r]);
        if (vb.type != snmp::kEndOfMibView) {
          last[r] = snmp::ParseOid(vb.name).value();
          allEnd = false;
        }
        p.varbinds.push_back(std::move(vb));
      }
      if (allEnd && stopAtEndOfMib) break;
    }
    if (fault == Fault::kDoubleEach) {
      std::vector<snmp::VarBind> twice;
      for (const auto& vb : p.varbinds) twice.insert(twice.end(), 2, vb);
      twice.resize(p.varbinds.size());
      p.varbinds = std::move(twice);
    }
    if (truncate && p.varbinds.size() > 1) {
      // "some of the variable bindings at the end of the set removed", which
      // may take repetitions and non-repeaters alike.
      std::uniform_int_distribution<size_t> keep(1, p.varbinds.size());
      p.varbinds.resize(keep(*rng));
    }
    if (fault == Fault::kShuffleRows) ShuffleRows(p.varbinds, oids, N, R);
    if (fault == Fault::kRepeatWithin) {
      auto copy = p.varbinds;
      p.varbinds.insert(p.varbinds.end(), copy.begin(), copy.end());
    }
    if (fault == Fault::kBelowCursor && belowName.empty() && call >= belowAt && R > 0) {
      size_t j = std::uniform_int_distribution<size_t>(0, R - 1)(*rng);
      if (N + j < p.varbinds.size()) {
        belowName = Below(snmp::ParseOid(oids[N + j]).value());
        p.varbinds[N + j] = snmp::VarBind{belowName, snmp::kInteger, snmp::Value{int64_t(7)}};
      }
    }
    previous_ = p;
    return p;
  }

 private:
  // Within each column's positions, the varbinds that are rows of the
  // column it asked for change repetitions; its end stays where it was, so
  // every row the answer carries is still after the name asked from.
  void ShuffleRows(std::vector<snmp::VarBind>& vbs, snmp::OidList oids, size_t N, size_t R) const {
    for (size_t j = 0; j < R; ++j) {
      Oid asked = snmp::ParseOid(oids[N + j]).value();
      auto col = std::find_if(tableColumns.begin(), tableColumns.end(),
                              [&](const Oid& c) { return c == asked || Under(c, asked); });
      if (col == tableColumns.end()) continue;
      std::vector<size_t> at;
      for (size_t i = N + j; i < vbs.size(); i += R) {
        if (vbs[i].type == snmp::kEndOfMibView || !Under(*col, snmp::ParseOid(vbs[i].name).value())) break;
        at.push_back(i);
      }
      std::vector<size_t> to = at;
      std::shuffle(to.begin(), to.end(), *rng);
      std::vector<snmp::VarBind> rows;
      for (size_t i : at) rows.push_back(vbs[i]);
      for (size_t k = 0; k < at.size(); ++k) vbs[to[k]] = rows[k];
    }
  }

  // A name at or before `asked`: itself, an object before it, or an arc
  // above the whole enterprise.
  std::string Below(const Oid& asked) const {
    std::vector<std::string> choices{snmp::OidText(asked), ".1.3.6.1.4"};
    if (auto it = mib.lower_bound(asked); it != mib.begin()) choices.push_back(std::prev(it)->second.name);
    return choices[std::uniform_int_distribution<size_t>(0, choices.size() - 1)(*rng)];
  }

  int calls_ = 0;
  std::optional<snmp::Pdu> previous_;
};

const std::string kEnt = "1.3.6.1.4.1.424242";

// Column numbers chosen so that some roots are textual prefixes of others
// (1 and 10, 2 and 20): a column must never take its neighbour's rows.
const uint32_t kColumnNumbers[] = {1, 2, 3, 10, 11, 20, 100};

struct Scenario {
  std::map<Oid, snmp::VarBind> mib;
  std::vector<std::string> columns;  // requested, in request order
  std::vector<std::string> scalars;
};

Scenario RandomScenario(std::mt19937_64& rng) {
  auto chance = [&](double p) { return std::bernoulli_distribution(p)(rng); };
  auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
  Scenario sc;
  auto put = [&](const std::string& text) {
    Oid o = snmp::ParseOid(text).value();
    if (chance(0.5)) {
      sc.mib[o] = snmp::VarBind{text, snmp::kInteger, snmp::Value{int64_t(pick(-1000, 1000000))}};
    } else {
      sc.mib[o] = snmp::VarBind{text, snmp::kOctetString, snmp::Value{std::string(size_t(pick(0, 12)), char('a' + pick(0, 25)))}};
    }
  };
  // Objects before and after the tables, sometimes none after (the walk
  // then meets endOfMibView).
  if (chance(0.7)) put(kEnt + ".0.1.0");
  if (chance(0.5)) put(kEnt + ".0.2.0");
  if (chance(0.6)) put(kEnt + ".9.1.0");
  // Two tables; indexes of one or two arcs. Each column implements a random
  // share of the rows, from none to all.
  for (int table : {1, 3}) {
    std::vector<std::string> rows;
    int nrows = pick(0, 40);
    bool twoArcs = chance(0.4);
    for (int i = 0; i < nrows; ++i)
      rows.push_back(twoArcs ? std::to_string(pick(1, 4)) + "." + std::to_string(pick(1, 30)) : std::to_string(pick(1, 200)));
    for (uint32_t c : kColumnNumbers) {
      double share = chance(0.25) ? 0.0 : chance(0.3) ? 1.0 : std::uniform_real_distribution<double>(0, 1)(rng);
      for (const auto& r : rows)
        if (chance(share)) put(kEnt + "." + std::to_string(table) + ".1." + std::to_string(c) + "." + r);
    }
  }
  int ncols = pick(1, 8);
  for (int i = 0; i < ncols; ++i) {
    int table = chance(0.8) ? 1 : 3;
    uint32_t c = kColumnNumbers[size_t(pick(0, int(std::size(kColumnNumbers)) - 1))];
    sc.columns.push_back(kEnt + "." + std::to_string(table) + ".1." + std::to_string(c));
  }
  if (chance(0.5)) sc.scalars.push_back(kEnt + ".0.1.0");
  if (chance(0.3)) sc.scalars.push_back(kEnt + ".0.7.0");  // never present
  return sc;
}

// What a column must receive: the subtree under its root, in order.
std::vector<std::string> Subtree(const std::map<Oid, snmp::VarBind>& mib, const std::string& root) {
  Oid r = snmp::ParseOid(root).value();
  std::vector<std::string> out;
  for (auto it = mib.upper_bound(r); it != mib.end(); ++it) {
    if (it->first.size() <= r.size() || !std::equal(r.begin(), r.end(), it->first.begin())) break;
    out.push_back(it->second.name + "=" + PduToHexString(PduFromVarBind(it->second)));
  }
  return out;
}

std::string Seen(const SnmpPdu& p) { return p.Name + "=" + PduToHexString(p); }

uint64_t Seed() {
  const char* s = std::getenv("ZV_PROPERTY_SEED");
  return s ? std::strtoull(s, nullptr, 10) : 20261215;
}

std::vector<Oid> TableColumns() {
  std::vector<Oid> out;
  for (int table : {1, 3})
    for (uint32_t c : kColumnNumbers)
      out.push_back(snmp::ParseOid(kEnt + "." + std::to_string(table) + ".1." + std::to_string(c)).value());
  return out;
}

struct Outcome {
  std::vector<std::vector<std::string>> columns;  // what each column's handler got, in order
  std::vector<std::vector<std::string>> scalars;
  Error err;
  uint64_t oidsReceived = 0;
  std::string belowName;  // what a kBelowCursor device sent, when it did
};

Outcome WalkScenario(const Scenario& sc, Fault fault, int64_t perPdu, int reps, bool liberties,
                     std::mt19937_64& rng) {
  auto agent = std::make_unique<Rfc3416Agent>();
  Rfc3416Agent* device = agent.get();
  agent->mib = sc.mib;
  agent->rng = &rng;
  agent->truncate = liberties;
  agent->stopAtEndOfMib = liberties;
  agent->fault = fault;
  agent->tableColumns = TableColumns();
  agent->belowAt = std::uniform_int_distribution<int>(0, 3)(rng);
  ClientConfig cfg;
  cfg.Target = "127.0.0.1";
  cfg.MaxRepetitions = reps;
  cfg.MaxRepeatingOidsPerPdu = perPdu;
  cfg.MaxRequests = 0;
  cfg.MaxOidsPerWalk = 0;
  Client client(cfg, std::move(agent));
  EXPECT_FALSE(client.Connect());

  Outcome out;
  out.columns.resize(sc.columns.size());
  out.scalars.resize(sc.scalars.size());
  std::vector<Column> cols;
  for (size_t i = 0; i < sc.columns.size(); ++i)
    cols.push_back(Column{sc.columns[i], [&out, i](const SnmpPdu& p) {
                            out.columns[i].push_back(Seen(p));
                            return Error();
                          }});
  for (size_t i = 0; i < sc.scalars.size(); ++i)
    cols.push_back(Column{sc.scalars[i],
                          [&out, i](const SnmpPdu& p) {
                            out.scalars[i].push_back(p.Type == snmp::kNoSuchInstance ? "missing" : Seen(p));
                            return Error();
                          },
                          true});
  out.err = client.BulkWalkColumns(Context::Background(), cols);
  out.oidsReceived = client.Finalize(QueryStatus::OK, {}).OidsReceived;
  out.belowName = device->belowName;
  return out;
}

TEST(SnmpWalkColumnsProperty, EveryColumnGetsItsSubtreeExactlyOnce) {
  const uint64_t seed = Seed();
  std::mt19937_64 rng(seed);
  const int scenarios = 40;
  for (int n = 0; n < scenarios; ++n) {
    Scenario sc = RandomScenario(rng);
    std::map<std::string, std::vector<std::string>> want;
    size_t wantTotal = 0;
    for (const auto& c : sc.columns) wantTotal += (want[c] = Subtree(sc.mib, c)).size();

    for (int64_t perPdu : {int64_t(1), int64_t(2), int64_t(3), int64_t(1024)}) {
      for (int reps = 1; reps <= 30; ++reps) {
        for (int liberty = 0; liberty < 2; ++liberty) {
          SCOPED_TRACE(::testing::Message() << "seed " << seed << " scenario " << n << " perPdu " << perPdu
                                            << " maxReps " << reps << " liberties " << liberty);
          Outcome got = WalkScenario(sc, Fault::kNone, perPdu, reps, liberty == 1, rng);
          ASSERT_FALSE(got.err) << got.err.Message();
          for (size_t i = 0; i < sc.columns.size(); ++i)
            ASSERT_EQ(got.columns[i], want[sc.columns[i]]) << sc.columns[i];
          for (size_t i = 0; i < sc.scalars.size(); ++i) {
            auto it = sc.mib.find(snmp::ParseOid(sc.scalars[i]).value());
            // A scalar cut off the end of the first answer is reported
            // missing; otherwise it is its value.
            if (liberty == 0 || it == sc.mib.end()) {
              std::string w = it == sc.mib.end() ? "missing" : Seen(PduFromVarBind(it->second));
              ASSERT_EQ(got.scalars[i], std::vector<std::string>{w}) << sc.scalars[i];
            } else {
              ASSERT_EQ(got.scalars[i].size(), 1u) << sc.scalars[i];
            }
          }
          // Nothing delivered twice: the rows counted are the rows wanted
          // (the one-column mode fetches the scalars with a GET, which
          // counts every varbind of its answer).
          size_t scalarsCounted = perPdu == 1 ? sc.scalars.size() : 0;
          EXPECT_EQ(got.oidsReceived, wantTotal + scalarsCounted);
        }
      }
    }
  }
}

// What the walks can still promise when a device departs from the layout.
// Ownership by position takes a name after a column's request cursor and
// outside its subtree for the end of that column, and nothing tells a real
// end from another column's greater name put at its position. Only names
// misplaced from columns asked before it in ascending order are smaller,
// and fail.
enum class Promise {
  kExact,        // every row exactly once
  kExactOrFail,  // every row exactly once, or the not-increasing failure
  kSound,        // rows of the column's own subtree only, each at most once
  kFailsIfSent,  // the not-increasing failure naming what the device sent; without it every row
};

struct FaultCase {
  Fault fault;
  const char* device;
  Promise alone;           // one column per PDU (each column its own bulk walk), columns in any order
  Promise aloneAscending;  // one column per PDU, columns in ascending order
  Promise shared;          // columns sharing PDUs, in any order
  Promise sharedAscending;
};

void ExpectPromise(const Scenario& sc, const Outcome& got, Promise promise, size_t scalarsCounted) {
  const std::string notIncreasing = "snmp: walk OID not increasing: ";
  if (got.err) {
    EXPECT_NE(promise, Promise::kExact) << got.err.Message();
    EXPECT_NE(got.err.Message().find(notIncreasing), std::string::npos) << got.err.Message();
  }
  if (promise == Promise::kFailsIfSent && got.belowName.empty()) {
    EXPECT_FALSE(got.err) << got.err.Message();
  } else if (promise == Promise::kFailsIfSent) {
    const std::string msg = got.err.Message(), want = notIncreasing + got.belowName;
    EXPECT_TRUE(msg.size() >= want.size() && msg.compare(msg.size() - want.size(), want.size(), want) == 0)
        << "sent " << got.belowName << ", got " << (got.err ? msg : "no error");
  }
  size_t delivered = 0;
  for (size_t i = 0; i < sc.columns.size(); ++i) {
    std::vector<std::string> want = Subtree(sc.mib, sc.columns[i]);
    std::vector<std::string> rows = got.columns[i];
    std::sort(want.begin(), want.end());
    std::sort(rows.begin(), rows.end());
    delivered += rows.size();
    // Whatever the device did, a column gets its own rows only, each once.
    EXPECT_TRUE(std::adjacent_find(rows.begin(), rows.end()) == rows.end()) << sc.columns[i];
    EXPECT_TRUE(std::includes(want.begin(), want.end(), rows.begin(), rows.end())) << sc.columns[i];
    if (promise != Promise::kSound && !got.err) {
      EXPECT_EQ(rows, want) << sc.columns[i];
    }
  }
  if (got.err) return;
  EXPECT_EQ(got.oidsReceived, delivered + scalarsCounted);
  for (size_t i = 0; i < sc.scalars.size(); ++i) {
    auto it = sc.mib.find(snmp::ParseOid(sc.scalars[i]).value());
    std::string value = it == sc.mib.end() ? "missing" : Seen(PduFromVarBind(it->second));
    // A scalar's varbind moved off its position is reported missing.
    ASSERT_EQ(got.scalars[i].size(), 1u) << sc.scalars[i];
    EXPECT_TRUE(got.scalars[i][0] == value || got.scalars[i][0] == "missing") << sc.scalars[i];
  }
}

TEST(SnmpWalkColumnsProperty, MisbehavingDevicesNeverLoseRowsSilently) {
  using P = Promise;
  const FaultCase cases[] = {
      {Fault::kDoubleEach, "sends every varbind twice", P::kExact, P::kExact, P::kSound, P::kExactOrFail},
      {Fault::kRepeatWithin, "repeats its answer within the answer", P::kExact, P::kExact, P::kSound, P::kSound},
      {Fault::kStale, "gives each answer to the next request too", P::kSound, P::kExactOrFail, P::kSound,
       P::kExactOrFail},
      {Fault::kStuck, "gives its first answer forever", P::kSound, P::kExactOrFail, P::kSound, P::kExactOrFail},
      {Fault::kShuffleRows, "returns rows out of order within an answer", P::kExact, P::kExact, P::kExact,
       P::kExact},
      {Fault::kBelowCursor, "answers once at or below the name asked", P::kFailsIfSent, P::kFailsIfSent,
       P::kFailsIfSent, P::kFailsIfSent},
  };
  const uint64_t seed = Seed();
  for (const FaultCase& c : cases) {
    std::mt19937_64 rng(seed + 2 + uint64_t(c.fault));
    for (int n = 0; n < 12; ++n) {
      Scenario sc = RandomScenario(rng);
      const bool ascending = n % 2 == 0;
      if (ascending) {
        auto less = [](const std::string& a, const std::string& b) { return oidLessOID(a, b); };
        std::sort(sc.columns.begin(), sc.columns.end(), less);
        sc.columns.erase(std::unique(sc.columns.begin(), sc.columns.end()), sc.columns.end());
      }
      for (int64_t perPdu : {int64_t(1), int64_t(2), int64_t(3), int64_t(1024)}) {
        for (int reps = 1; reps <= 30; ++reps) {
          const bool liberties = std::bernoulli_distribution(0.5)(rng);
          SCOPED_TRACE(::testing::Message() << "device " << c.device << " seed " << seed << " scenario " << n
                                            << " perPdu " << perPdu << " maxReps " << reps << " liberties "
                                            << liberties);
          Outcome got = WalkScenario(sc, c.fault, perPdu, reps, liberties, rng);
          const Promise promise = perPdu == 1 ? (ascending ? c.aloneAscending : c.alone)
                                              : (ascending ? c.sharedAscending : c.shared);
          ExpectPromise(sc, got, promise, perPdu == 1 ? sc.scalars.size() : 0);
          if (HasFailure()) return;
        }
      }
    }
  }
}

// Each column alone, through the single-subtree walk, gives the same rows:
// the two walks agree with each other and with the table.
TEST(SnmpWalkColumnsProperty, BulkWalkOfEachColumnAgrees) {
  std::mt19937_64 rng(Seed() + 1);
  for (int n = 0; n < 40; ++n) {
    Scenario sc = RandomScenario(rng);
    for (const auto& root : sc.columns) {
      for (int reps : {1, 2, 7, 25}) {
        auto agent = std::make_unique<Rfc3416Agent>();
        agent->mib = sc.mib;
        ClientConfig cfg;
        cfg.Target = "127.0.0.1";
        cfg.MaxRepetitions = reps;
        cfg.MaxRequests = 0;
        Client client(cfg, std::move(agent));
        ASSERT_FALSE(client.Connect());
        std::vector<std::string> got;
        ASSERT_FALSE(client.BulkWalk(Context::Background(), root, [&](const SnmpPdu& p) {
          got.push_back(Seen(p));
          return Error();
        }));
        ASSERT_EQ(got, Subtree(sc.mib, root)) << "scenario " << n << " root " << root << " maxReps " << reps;
      }
    }
  }
}

}  // namespace
}  // namespace zv
