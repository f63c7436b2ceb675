// The multi-column walk as a property: over random sparse tables, at every
// max-repetitions from 1 to 30 and several column counts per PDU, each
// column receives exactly the rows of its subtree, in order, once. The
// agent below answers GETBULK the way RFC 3416 section 4.2.3 lays it out,
// including the liberties the RFC leaves a real agent (answers cut short
// from the end, repetitions stopped once all of them are endOfMibView).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <random>

#include "plugins/inventory_agent/collectors/snmp/client.h"

namespace zv {
namespace {

using Oid = std::vector<uint32_t>;

class Rfc3416Agent : public SnmpSession {
 public:
  std::map<Oid, snmp::VarBind> mib;
  std::mt19937_64* rng = nullptr;
  bool truncate = false;      // cut answers short at a random length
  bool stopAtEndOfMib = false;  // stop repeating once a repetition is all endOfMibView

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
    if (truncate && p.varbinds.size() > 1) {
      // "some of the variable bindings at the end of the set removed", which
      // may take repetitions and non-repeaters alike.
      std::uniform_int_distribution<size_t> keep(1, p.varbinds.size());
      p.varbinds.resize(keep(*rng));
    }
    return p;
  }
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
          auto agent = std::make_unique<Rfc3416Agent>();
          agent->mib = sc.mib;
          agent->rng = &rng;
          agent->truncate = liberty == 1;
          agent->stopAtEndOfMib = liberty == 1;
          ClientConfig cfg;
          cfg.Target = "127.0.0.1";
          cfg.MaxRepetitions = reps;
          cfg.MaxRepeatingOidsPerPdu = perPdu;
          cfg.MaxRequests = 0;
          cfg.MaxOidsPerWalk = 0;
          Client client(cfg, std::move(agent));
          ASSERT_FALSE(client.Connect());

          std::vector<std::vector<std::string>> got(sc.columns.size());
          std::vector<std::vector<std::string>> scalarGot(sc.scalars.size());
          std::vector<Column> cols;
          for (size_t i = 0; i < sc.columns.size(); ++i)
            cols.push_back(Column{sc.columns[i], [&got, i](const SnmpPdu& p) {
                                    got[i].push_back(Seen(p));
                                    return Error();
                                  }});
          for (size_t i = 0; i < sc.scalars.size(); ++i)
            cols.push_back(Column{sc.scalars[i],
                                  [&scalarGot, i](const SnmpPdu& p) {
                                    scalarGot[i].push_back(p.Type == snmp::kNoSuchInstance ? "missing" : Seen(p));
                                    return Error();
                                  },
                                  true});
          Error e = client.BulkWalkColumns(Context::Background(), cols);
          ASSERT_FALSE(e) << e.Message();
          for (size_t i = 0; i < sc.columns.size(); ++i) ASSERT_EQ(got[i], want[sc.columns[i]]) << sc.columns[i];
          for (size_t i = 0; i < sc.scalars.size(); ++i) {
            auto it = sc.mib.find(snmp::ParseOid(sc.scalars[i]).value());
            // A scalar cut off the end of the first answer is reported
            // missing; otherwise it is its value.
            if (liberty == 0 || it == sc.mib.end()) {
              std::string w = it == sc.mib.end() ? "missing" : Seen(PduFromVarBind(it->second));
              ASSERT_EQ(scalarGot[i], std::vector<std::string>{w}) << sc.scalars[i];
            } else {
              ASSERT_EQ(scalarGot[i].size(), 1u) << sc.scalars[i];
            }
          }
          // Nothing delivered twice: the rows counted are the rows wanted
          // (the one-column mode fetches the scalars with a GET, which
          // counts every varbind of its answer).
          size_t scalarsCounted = perPdu == 1 ? sc.scalars.size() : 0;
          EXPECT_EQ(client.Finalize(QueryStatus::OK, {}).OidsReceived, wantTotal + scalarsCounted);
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
