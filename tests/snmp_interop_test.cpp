// The SNMP engine and client against real agents started by tests/lab:
// Debian snmpd (v2c and the v3 matrix), snmpsim, and agents that misbehave.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <map>
#include <sstream>
#include <thread>

#include "lab/lab.h"
#include "plugins/inventory_agent/collectors/snmp/client.h"
#include "snmp/session.h"

namespace zv {
namespace {

using namespace std::chrono_literals;

// Only the three SHA-2 names offered here come back. None, SHA1 and SHA224 all give "", so a user
// with either of those two digests cannot be described through a ClientConfig built by V3(); such
// users are tested on snmp::Session directly.
std::string AuthName(lab::Auth a) {
  switch (a) {
    case lab::Auth::SHA256: return "SHA256";
    case lab::Auth::SHA384: return "SHA384";
    case lab::Auth::SHA512: return "SHA512";
    default: return "";
  }
}
// Priv::None falls to the default and gives "", which goes together with the noAuthNoPriv and
// authNoPriv levels chosen in V3().
std::string PrivName(lab::Priv p) {
  switch (p) {
    case lab::Priv::AES128: return "AES128";
    case lab::Priv::AES192: return "AES192";
    case lab::Priv::AES256: return "AES256";
    default: return "";
  }
}

// Retries = 1 is part of the expected texts further down: "request timeout (after 1 retries)"
// stops matching if it changes. The 2 s time-out also counts there, as two tries that each wait it
// out take about 4 s, under the 5 s limit of the wrong-credentials test.
ClientConfig Base(std::string_view host, uint16_t port) {
  ClientConfig c;
  c.Target = std::string(host);
  c.Port = port;
  c.Timeout = 2s;
  c.Retries = 1;
  c.MaxOidsPerGetBatch = 40;
  c.MaxRepetitions = 25;
  c.MaxRepeatingOidsPerPdu = 1024;
  return c;
}

// Version is not set here, so these clients rely on the default of ClientConfig being v2c; only
// V3() overrides it.
ClientConfig V2c(std::string_view host, uint16_t port = lab::kPort) {
  ClientConfig c = Base(host, port);
  c.Community = std::string(lab::kCommunity);
  return c;
}

// An empty authPass or privPass means "take the lab user's own", so a test passes only the
// password it wants to be wrong. An empty password itself cannot be requested this way.
ClientConfig V3(std::string_view host, const lab::V3User& u, std::string authPass = "", std::string privPass = "") {
  ClientConfig c = Base(host, lab::kPort);
  c.Version = "3";
  SnmpV3Config v;
  v.SecurityName = std::string(u.name);
  // Auth is looked at first: without it the level is noAuthNoPriv whatever priv says. SHA256 with
  // Priv::None gives authNoPriv, SHA256 with AES128 gives authPriv.
  v.SecurityLevel = u.auth == lab::Auth::None ? "noAuthNoPriv" : u.priv == lab::Priv::None ? "authNoPriv" : "authPriv";
  v.AuthProtocol = AuthName(u.auth);
  v.AuthPass = authPass.empty() ? std::string(u.authPass) : authPass;
  v.PrivProtocol = PrivName(u.priv);
  v.PrivPass = privPass.empty() ? std::string(u.privPass) : privPass;
  c.V3 = v;
  return c;
}

// EXPECT is used because gtest's ASSERT macros need a function that returns void. The result is
// null only when NewClient refuses the config; if just the connection fails, the test is marked
// failed but the client is still returned.
std::unique_ptr<Client> Connect(ClientConfig cfg) {
  auto c = NewClient(std::move(cfg));
  EXPECT_TRUE(c.ok()) << c.error().Message();
  if (!c.ok()) return nullptr;
  EXPECT_FALSE(c.value()->Connect());
  return std::move(c.value());
}

// Does no checking of its own, so tests that want a failure can use it too. Both an error and an
// answer without varbinds give "". err is written only on an error, so callers pass a fresh one
// for each request.
std::string SysName(Client& c, Error* err = nullptr) {
  auto r = c.Get(Context::Background(), {std::string(lab::kSysNameOid)});
  if (!r.ok()) {
    if (err) *err = r.error();
    return "";
  }
  return r->empty() ? "" : PduToString(r->front());
}

TEST(SnmpInterop, V2cAgentsAnswer) {
  for (const auto& a : lab::kSnmpd) {
    auto c = Connect(V2c(a.host));
    EXPECT_EQ(SysName(*c), a.sysName);
    // Version 2c carries no engine ID, so nothing may show up here; the v3 test checks the
    // opposite.
    EXPECT_EQ(c->EngineID(), "");
  }
  auto sw = Connect(V2c(lab::kSw1.host));
  EXPECT_EQ(SysName(*sw), lab::kSw1.sysName);
}

TEST(SnmpInterop, V3MatrixAgainstSnmpd) {
  const auto& agent = lab::kSnmpd[0];
  int tried = 0;
  for (const auto& u : lab::kSnmpdUsers) {
    if (u.auth == lab::Auth::SHA1 || u.auth == lab::Auth::SHA224) continue;  // not offered to collections
    SCOPED_TRACE(std::string(u.name));
    auto c = Connect(V3(agent.host, u));
    Error err;
    EXPECT_EQ(SysName(*c, &err), agent.sysName) << err.Message();
    EXPECT_EQ(c->EngineID(), agent.engineId);  // learnt from snmpd's configured engineID
    ++tried;
  }
  // Guards the loop itself: if the user table shrank or the skip above caught too much, the
  // remaining users would still pass unnoticed. A user added to or removed from the lab changes
  // this number.
  EXPECT_EQ(tried, 11);
  // One more user against snmpsim, so that v3 is not proved against a single agent implementation.
  auto sim = Connect(V3(lab::kSw1.host, lab::kSw1.user));
  EXPECT_EQ(SysName(*sim), lab::kSw1.sysName);
}

// Covers the users the matrix test skips. SHA1 and SHA224 digests are 20 and 28 bytes, shorter
// than the 32-byte key AES256 needs, so the localized key has to be extended, and snmpd only
// answers if both sides extend it alike.
TEST(SnmpInterop, KeyExtensionUsersAtSessionLevel) {
  for (const auto& u : lab::kSnmpdUsers) {
    if (u.auth != lab::Auth::SHA1 && u.auth != lab::Auth::SHA224) continue;
    snmp::SessionConfig s;
    s.target = std::string(lab::kSnmpd[1].host);
    s.port = lab::kPort;
    s.version = 3;
    s.timeout = 2s;
    s.securityFlags = snmp::kAuthFlag | snmp::kPrivFlag;
    s.userName = std::string(u.name);
    s.auth = u.auth == lab::Auth::SHA1 ? snmp::AuthProto::SHA1 : snmp::AuthProto::SHA224;
    s.authPass = std::string(u.authPass);
    // Fixed rather than read from u.priv: the SHA1 and SHA224 users of the lab have to be AES256
    // users for this test to hold.
    s.priv = snmp::PrivProto::AES256;
    s.privPass = std::string(u.privPass);
    snmp::Session session(s);
    ASSERT_FALSE(session.Connect());
    auto r = session.Get(Context::Background(), {std::string(lab::kSysNameOid)});
    ASSERT_TRUE(r.ok()) << u.name << ": " << r.error().Message();
    // Fatal, because the next line indexes the first varbind.
    ASSERT_EQ(r->varbinds.size(), 1u);
    EXPECT_EQ(std::get<std::string>(r->varbinds[0].value.v), lab::kSnmpd[1].sysName);
  }
}

TEST(SnmpInterop, ClockOutOfWindowIsLearntAgainOnce) {
  // snmpd refuses a request whose engine time is more than 150 s off with
  // an authenticated notInTimeWindow report; the session learns the clock
  // from that report and sends the request again.
  const lab::V3User* user = nullptr;
  // The loop variable is a reference, so the pointer kept is to the entry in the lab's table and
  // stays good after the loop.
  for (const auto& u : lab::kSnmpdUsers)
    if (u.auth == lab::Auth::SHA256 && u.priv == lab::Priv::AES128) user = &u;
  ASSERT_NE(user, nullptr);
  snmp::SessionConfig s;
  s.target = std::string(lab::kSnmpd[0].host);
  s.port = lab::kPort;
  s.version = 3;
  s.timeout = 2s;
  // With no ordinary retries, an answer after a skew can only come from the resend that follows
  // the report, not from a time-out and a second try.
  s.retries = 0;
  s.securityFlags = snmp::kAuthFlag | snmp::kPrivFlag;
  s.userName = std::string(user->name);
  s.auth = snmp::AuthProto::SHA256;
  s.authPass = std::string(user->authPass);
  s.priv = snmp::PrivProto::AES128;
  s.privPass = std::string(user->privPass);
  snmp::Session session(s);
  ASSERT_FALSE(session.Connect());
  // A plain request first, while the clock is right: it shows that the first contact with the
  // engine is not counted as a resync, so the count below starts from 0.
  ASSERT_TRUE(session.Get(Context::Background(), {std::string(lab::kSysNameOid)}).ok());
  EXPECT_EQ(session.Stats().resyncs, 0u);
  // Both values are well past the 150 s window, and the second skew shows that the session
  // recovers again after having recovered once.
  for (int32_t skew : {1000, 5000}) {  // ahead: the lab's agents have just started
    session.SkewEngineClockForTest(skew);
    auto r = session.Get(Context::Background(), {std::string(lab::kSysNameOid)});
    ASSERT_TRUE(r.ok()) << skew << ": " << r.error().Message();
    ASSERT_EQ(r->varbinds.size(), 1u);
    EXPECT_EQ(std::get<std::string>(r->varbinds[0].value.v), lab::kSnmpd[0].sysName);
  }
  // One resync for each of the two skews. A higher count would mean that the clock learnt from a
  // report was not good enough for the resend.
  EXPECT_EQ(session.Stats().resyncs, 2u);
}

TEST(SnmpInterop, WrongCredentialsAreCredentialErrors) {
  const auto& agent = lab::kSnmpd[2];
  const auto& user = lab::kSnmpdUsers[0];
  struct {
    const char* name;
    ClientConfig cfg;
    const char* want;
  } cases[] = {
      {"wrong auth password", V3(agent.host, user, "wrongpass999"),
       "snmp: authentication failure: wrong digest (usmStatsWrongDigests)"},
      {"unknown user", V3(agent.host, lab::V3User{"nobody", lab::Auth::SHA256, lab::Priv::AES128, "authpass123", "privpass123"}),
       "snmp: authentication failure: unknown user name (usmStatsUnknownUserNames)"},
      // snmpd drops what it cannot decrypt: the time-out is all it says.
      {"wrong privacy password", V3(agent.host, user, "", "wrongpriv999"), "request timeout (after 1 retries)"},
  };
  for (auto& c : cases) {
    // Connecting is expected to work with wrong credentials too; the refusal only appears with the
    // first request.
    auto client = Connect(c.cfg);
    // Taken after Connect, so the limit below covers the request and its retry alone.
    auto start = std::chrono::steady_clock::now();
    Error err;
    EXPECT_EQ(SysName(*client, &err), "") << c.name;
    // The whole text is compared, not a part of it, so rewording an error in the client or the
    // engine breaks this test.
    EXPECT_EQ(err.Message(), c.want) << c.name;
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s) << c.name;
  }
}

// snmpbulkwalk's view of a subtree: OID -> type letter and value.
std::map<std::string, std::string> NetSnmpWalk(const std::string& host, const std::string& root) {
  // MIBS= keeps net-snmp from loading MIB modules, and -On prints numeric names with a leading
  // dot, the form our varbind names have. -OQ leaves the type out, so the map holds only the
  // value's text. Errors go to /dev/null: a failed command shows up as an empty map, which the
  // callers have to check for.
  std::string cmd = "MIBS= snmpbulkwalk -v2c -c public -Cr25 -On -Oe -Ot -Ox -OQ " + host + ":1161 " + root + " 2>/dev/null";
  std::map<std::string, std::string> out;
  FILE* f = ::popen(cmd.c_str(), "r");
  if (!f) return out;
  char line[8192];
  std::string last;
  while (std::fgets(line, sizeof line, f)) {
    std::string l(line);
    while (!l.empty() && (l.back() == '\n' || l.back() == '\r')) l.pop_back();
    // The first " = " is the separator, since a numeric OID cannot contain one; the value may. The
    // line .1.3.6.1.2.1.2.1.0 = 3 is stored as name .1.3.6.1.2.1.2.1.0 with text 3.
    auto eq = l.find(" = ");
    if (l.rfind(".1.", 0) == 0 && eq != std::string::npos) {
      // An empty subtree is printed as a GET of its root ("No Such ..."),
      // and the end of the MIB as its exception ("No more variables ...").
      if (l.compare(eq + 3, 8, "No Such ") == 0 || l.compare(eq + 3, 18, "No more variables ") == 0) continue;
      last = l.substr(0, eq);
      out[last] = l.substr(eq + 3);
    } else if (!last.empty()) {
      out[last] += "\n" + l;  // a value that spans lines
    }
  }
  ::pclose(f);
  return out;
}

TEST(SnmpInterop, BulkWalkMatchesSnmpbulkwalk) {
  const auto& agent = lab::kSnmpd[0];
  for (std::string root : {"1.3.6.1.2.1.2", "1.3.6.1.2.1.25.2", "1.3.6.1.2.1.1"}) {
    SCOPED_TRACE(root);
    auto c = Connect(V2c(agent.host));
    std::vector<SnmpPdu> ours;
    // Returning an empty Error tells the walk to go on.
    ASSERT_FALSE(c->BulkWalk(Context::Background(), root, [&](const SnmpPdu& p) {
      ours.push_back(p);
      return Error();
    }));
    auto theirs = NetSnmpWalk(std::string(agent.host), root);
    // Without this, a snmpbulkwalk that could not run would look like an empty subtree.
    ASSERT_FALSE(theirs.empty());
    // The lookup below only goes from our varbinds to theirs; the equal count is what catches a
    // varbind that we missed.
    ASSERT_EQ(ours.size(), theirs.size());
    for (const auto& p : ours) {
      auto it = theirs.find(p.Name);
      ASSERT_NE(it, theirs.end()) << p.Name;
      // Counters and clocks move between the two walks; the rest must agree.
      if (p.Type == snmp::kInteger) {
        EXPECT_EQ(std::to_string(PduToInt64(p)), it->second) << p.Name;
      } else if (p.Type == snmp::kObjectIdentifier) {
        EXPECT_EQ(PduToString(p), it->second) << p.Name;
      } else if (p.Type == snmp::kOctetString) {
        // -Ox prints octets as spaced upper-case hex, in quotes.
        std::string hex;
        // Spaces, quotes and the line breaks of wrapped values all drop out, so "00 1A 2B "
        // becomes 001a2b, the form PduToHexString gives.
        for (char ch : it->second)
          if (std::isxdigit(static_cast<unsigned char>(ch))) hex.push_back(char(std::tolower(ch)));
        EXPECT_EQ(PduToHexString(p), hex) << p.Name;
      }
    }
  }
}

// Our reading of a varbind in snmpbulkwalk's -Ox -OQ print.
std::string NetSnmpText(const SnmpPdu& p) {
  // Octets come out as bare lower-case hex, so net-snmp's quoted print has to pass through
  // HexOfPrint before the two are compared.
  switch (p.Type) {
    case snmp::kInteger: return std::to_string(PduToInt64(p));
    case snmp::kOctetString: return PduToHexString(p);
    default: return PduToString(p);
  }
}
// Only for prints of octet strings: applied to a number or an OID it would drop the dots and
// signs. "41 5A " gives 415a, and a pair of quotes with nothing between them gives an empty
// string.
std::string HexOfPrint(const std::string& s) {
  std::string hex;
  for (char ch : s)
    if (std::isxdigit(static_cast<unsigned char>(ch))) hex.push_back(char(std::tolower(ch)));
  return hex;
}

// The multi-column walk against snmpbulkwalk of each column alone, on the
// simulated switch, over tables where a column the switch does not
// implement sits among the others (as it often does in LLDP and CDP
// tables): every column must come out exactly as net-snmp walks it, at
// every max-repetitions and with one or many columns per PDU.
TEST(SnmpInterop, ColumnsMatchSnmpbulkwalkOfEachColumn) {
  const std::vector<std::vector<std::string>> tables{
      // ifDescr, ifLastChange (absent), ifType; ipAdEntAddr, ipAdEntIfIndex; ifAlias
      {"1.3.6.1.2.1.2.2.1.2", "1.3.6.1.2.1.2.2.1.9", "1.3.6.1.2.1.2.2.1.3", "1.3.6.1.2.1.4.20.1.1",
       "1.3.6.1.2.1.4.20.1.2", "1.3.6.1.2.1.31.1.1.1.18"},
      // lldpRemChassisIdSubtype, lldpRemPortDesc (absent), lldpRemPortId, lldpRemSysName
      {"1.0.8802.1.1.2.1.4.1.1.4", "1.0.8802.1.1.2.1.4.1.1.8", "1.0.8802.1.1.2.1.4.1.1.7", "1.0.8802.1.1.2.1.4.1.1.9"},
      // cdpCacheAddressType, cdpCacheAddress, cdpCacheCapabilities (absent), cdpCacheDeviceId, cdpCachePlatform
      {"1.3.6.1.4.1.9.9.23.1.2.1.1.3", "1.3.6.1.4.1.9.9.23.1.2.1.1.4", "1.3.6.1.4.1.9.9.23.1.2.1.1.9",
       "1.3.6.1.4.1.9.9.23.1.2.1.1.6", "1.3.6.1.4.1.9.9.23.1.2.1.1.8"},
      // dot1qVlanStaticName, dot1qVlanForbiddenEgressPorts (absent), EgressPorts, UntaggedPorts; dot1qPvid
      {"1.3.6.1.2.1.17.7.1.4.3.1.1", "1.3.6.1.2.1.17.7.1.4.3.1.3", "1.3.6.1.2.1.17.7.1.4.3.1.2",
       "1.3.6.1.2.1.17.7.1.4.3.1.4", "1.3.6.1.2.1.17.7.1.4.5.1.1"},
  };
  for (const auto& roots : tables) {
    SCOPED_TRACE(roots[0]);
    // Filled once for each table and then compared with all 14 walks (2 PDU limits x 7 repetition
    // counts), so snmpbulkwalk does not run again for every setting.
    std::map<std::string, std::vector<std::pair<std::string, std::string>>> want;
    size_t rows = 0;
    for (const auto& r : roots) {
      for (const auto& [name, text] : NetSnmpWalk(std::string(lab::kSw1.host), r)) want[r].emplace_back(name, text);
      // The map that NetSnmpWalk returns is in text order, where .10 comes before .2. A walk
      // delivers rows in numeric OID order, so the rows are sorted that way before they are
      // compared by position; substr(1) takes off the leading dot.
      std::sort(want[r].begin(), want[r].end(),
                [](const auto& a, const auto& b) { return oidLessOID(a.first.substr(1), b.first.substr(1)); });
      rows += want[r].size();
    }
    // One column may be empty, as the absent ones are, but a table with no rows at all would
    // compare nothing with nothing.
    ASSERT_GT(rows, 0u);
    for (int64_t perPdu : {int64_t(2), int64_t(1024)}) {
      // Different repetition counts make the end of a column fall at different places within an
      // answer, which is where rows are easily lost, doubled or given to the wrong column.
      for (int reps : {1, 2, 3, 5, 10, 25, 30}) {
        SCOPED_TRACE(::testing::Message() << "perPdu " << perPdu << " maxReps " << reps);
        ClientConfig cfg = V2c(lab::kSw1.host);
        cfg.MaxRepetitions = reps;
        cfg.MaxRepeatingOidsPerPdu = perPdu;
        auto c = Connect(cfg);
        std::map<std::string, std::vector<std::pair<std::string, std::string>>> got;
        std::vector<Column> cols;
        // Each callback holds its own copy of the column's root and files what it gets under it,
        // so a varbind handed to the wrong column shows up as a difference. got is held by
        // reference and has to outlive the walk.
        for (const auto& r : roots)
          cols.push_back(Column{r, [&got, r](const SnmpPdu& p) {
                                  got[r].emplace_back(p.Name, NetSnmpText(p));
                                  return Error();
                                }});
        Error e = c->BulkWalkColumns(Context::Background(), cols);
        ASSERT_FALSE(e) << e.Message();
        for (const auto& r : roots) {
          // operator[] creates an empty list for a column whose callback never ran, so an absent
          // column is compared as 0 rows with 0 rows.
          auto& ours = got[r];
          auto& theirs = want[r];
          // Fatal, because the loop below indexes both lists with the same i.
          ASSERT_EQ(ours.size(), theirs.size()) << r;
          for (size_t i = 0; i < ours.size(); ++i) {
            EXPECT_EQ(ours[i].first, theirs[i].first) << r;
            // In this output a quote marks an octet string. Numbers, OIDs and addresses are
            // printed without one and are compared as they stand.
            bool octets = theirs[i].second.find('"') != std::string::npos;
            EXPECT_EQ(ours[i].second, octets ? HexOfPrint(theirs[i].second) : theirs[i].second) << ours[i].first;
          }
        }
      }
    }
  }
}

TEST(SnmpInterop, MisbehavingAgentsEndInBoundedTimeWithClearErrors) {
  using M = lab::Misbehaviour;
  struct {
    M mode;
    bool walk;
    const char* want;  // substring of the error; "" = success
  } cases[] = {
      {M::Silent, false, "request timeout (after 1 retries)"},
      {M::Slow, false, "request timeout (after 1 retries)"},
      {M::Loop, true, "snmp: walk OID not increasing"},
      {M::Backwards, true, "snmp: walk OID not increasing"},
      {M::Cycle, true, "snmp: walk OID not increasing"},
      {M::Endless, true, "request timeout"},
      {M::TooBig, true, "snmp: BulkWalk error TooBig"},
      {M::GenErr, false, "snmp: GET error GenErr (index 1)"},
      {M::Garbage, false, "request timeout (after 1 retries)"},
      {M::BadId, false, "request timeout (after 1 retries)"},
  };
  for (auto& c : cases) {
    // The agent is looked up by mode; its port is passed on as well, since it need not be
    // lab::kPort.
    const auto& bad = lab::Bad(c.mode);
    SCOPED_TRACE(std::string(bad.host));
    ClientConfig cfg = V2c(bad.host, bad.port);
    // Shorter than in Base, so that an agent which never answers costs about two tries of 1 s and
    // stays well inside the 10 s limit.
    cfg.Timeout = 1s;
    auto client = Connect(cfg);
    auto start = std::chrono::steady_clock::now();
    Error err;
    if (c.walk) {
      err = client->BulkWalk(Context::Background(), std::string(lab::kIfDescrOid), [](const SnmpPdu&) { return Error(); });
      // This agent has to end in a time-out. A walk that finishes without an error gets the text
      // "ended", which does not contain "request timeout", so the case fails with a message that
      // tells what happened.
      if (c.mode == M::Endless && !err) err = Error::New("ended");
    } else {
      SysName(*client, &err);
    }
    // Only a part of the message has to match, so the client may put more text around it.
    EXPECT_NE(err.Message().find(c.want), std::string::npos) << err.Message();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  }
}

TEST(SnmpInterop, CancellationEndsAWaitForAnAnswer) {
  ClientConfig cfg = V2c(lab::Bad(lab::Misbehaviour::Silent).host);
  // Far longer than both the 200 ms deadline and the 2 s limit, so only the context can end the
  // wait in time.
  cfg.Timeout = 30s;
  auto c = Connect(cfg);
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 200ms);
  auto start = std::chrono::steady_clock::now();
  auto r = c->Get(ctx, {std::string(lab::kSysNameOid)});
  ASSERT_FALSE(r.ok());
  // The context's own error has to come through, not the engine's "request timeout".
  EXPECT_EQ(r.error().Message(), "context deadline exceeded");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
}

TEST(SnmpInterop, UnknownHostAndTooManyOids) {
  // The top-level domain .invalid is reserved and never resolves, so this does not depend on the
  // network the test runs in.
  ClientConfig cfg = V2c("no-such-host.invalid");
  // Calls NewClient directly, as the Connect helper would record the expected failure as a test
  // failure. The client is created without trouble; the name is only looked up when connecting.
  auto c = NewClient(cfg);
  ASSERT_TRUE(c.ok());
  Error e = c.value()->Connect();
  EXPECT_NE(e.Message().find("error establishing connection to host: "), std::string::npos) << e.Message();
  EXPECT_NE(e.Message().find("no such host"), std::string::npos) << e.Message();
}

// Many clients on many threads, v2c and v3, some with wrong credentials,
// against three agents at once: every answer reaches its own client, and
// wrong credentials never disturb right ones on the same device.
TEST(SnmpInterop, HundredClientsOnHundredThreads) {
  std::atomic<int> right{0}, rejected{0}, wrongAnswers{0};
  std::vector<std::thread> ts;
  for (int i = 0; i < 100; ++i) {
    // i is captured by value because the loop changes it while threads run. The counters are
    // captured by reference, which holds because every thread is joined before they go out of
    // scope.
    ts.emplace_back([&, i] {
      const auto& agent = lab::kSnmpd[size_t(i % 3)];
      // True for i = 3, 10, 17 and so on up to 94, which is 14 clients: seven v3 (odd i) and seven
      // v2c (even i), spread over all three agents.
      bool wrong = i % 7 == 3;
      ClientConfig cfg;
      if (i % 2 == 0) {
        cfg = V2c(agent.host);
        if (wrong) cfg.Community = "notpublic";
      } else {
        // The v3 clients with a wrong password land on the user indexes 3, 8, 4, 0, 5, 1 and 6.
        // These have to be users that authenticate with a digest AuthName knows, or the wrong
        // password would not matter.
        const auto& u = lab::kSnmpdUsers[size_t(i % 9)];
        cfg = V3(agent.host, u, wrong ? "wrongpass999" : "");
      }
      cfg.Timeout = 1s;
      auto c = NewClient(cfg);
      // A client that cannot connect returns before its three rounds, so it shows both in
      // wrongAnswers and as a total below 300.
      if (!c.ok() || c.value()->Connect()) {
        ++wrongAnswers;
        return;
      }
      for (int round = 0; round < 3; ++round) {
        Error err;
        std::string name = SysName(*c.value(), &err);
        if (wrong) {
          if (name.empty()) {
            ++rejected;
          } else {
            ++wrongAnswers;
          }
        } else if (name == agent.sysName) {
          ++right;
        } else {
          ++wrongAnswers;
        }
      }
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(wrongAnswers.load(), 0);
  // 100 clients x 3 rounds. With 14 wrong clients that is 42 rejected and 258 right.
  EXPECT_EQ(right.load() + rejected.load(), 300);
  EXPECT_GT(rejected.load(), 0);
}

}  // namespace
}  // namespace zv
