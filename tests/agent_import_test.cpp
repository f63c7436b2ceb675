// The real agent process collects from a real device: a local backend hands
// it a trigger task with a "device_import", a "device_metrics", an
// "interface_metrics" and a "custom_oid" item for the lab's loopback snmpd
// over SNMPv3 (SHA-256/AES-128); the agent posts the four results, counts
// each success, traces the collections, and never shows the passphrases.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <set>
#include <fstream>
#include <sstream>

#include <arpa/inet.h>
#include <fmt/format.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <thread>

#include "fake_backend.h"
#include "json/json.h"
#include "lab/lab.h"
#include "lldpd_view.h"
#include "loopback.h"
#include "subprocess.h"

namespace zv {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The whole file as one string. A file that cannot be opened gives an empty string and no error,
// so a caller that needs the content has to look for something it must contain.
std::string Read(const fs::path& p) {
  std::ifstream f(p);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// Goes through the shell, so redirections and leading variable assignments in `cmd` work. Just
// stdout is collected and the exit status is dropped: a command that fails without printing, or a
// popen that fails, gives an empty string.
std::string RunCommand(const std::string& cmd) {
  std::string out;
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    char buf[4096];
    while (size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    ::pclose(p);
  }
  return out;
}

// What net-snmp itself reads from the agent, as the reference.
std::string SnmpGetValue(const std::string& oid) {
  // The empty MIBS keeps net-snmp from loading MIB files, and -Oqv prints the bare value without
  // name or type.
  std::string out = RunCommand("MIBS= snmpget -v2c -c public -Oqv 127.0.0.11:1161 " + oid + " 2>/dev/null");
  while (!out.empty() && (out.back() == '\n' || out.back() == '"')) out.pop_back();
  // Strings are printed in quotes: "lo1.lab.test" followed by a newline loses the newline and the
  // closing quote in the loop above and the opening quote here. A failed get stays empty.
  if (!out.empty() && out.front() == '"') out.erase(0, 1);
  return out;
}

// The identity and the starting configuration of an agent whose backend
// is `port` on loopback; the configuration it fetches brings the tasks.
void WriteAgentFiles(const fs::path& dir, int port, const std::string& jwt, const std::string& token) {
  // The agent_id 42 is the last element of the data path the tests wait on. Both streams are
  // temporaries, so each file is flushed and closed at the end of its statement, before a caller
  // starts the agent.
  std::ofstream(dir / "id.json") << R"({"agent_id": 42, "agent_token": ")" << token << R"("})";
  // The port is spliced in three times (configFetcher, publisher, statsPusher), so all three point
  // at the one fake backend. The versions c1 and t1 differ from the c2 and t2 that the tests
  // serve.
  std::ofstream(dir / "config.json") << R"({"configVersion":"c1","tasksVersion":"t1","agentConfig":{"common":{"verbose":true,"jwtToken":")"
                                     << jwt << R"("},"configFetcher":{"pollInterval":"30s","targetUrl":{"host":"127.0.0.1","port":)"
                                     << port << R"(}},"featuresConfig":{"tasksConfig":{"publisher":{"targetUrl":{"port":)"
                                     << port << R"(}}}},"statsPusher":{"sendInterval":"30m","targetUrl":{"port":)"
                                     << port << "}}}}";
}

// The configuration arrives at the next multiple of 30 s; a trigger runs
// at once. A generous bound for a loaded machine.
std::vector<zv::testing::FakeBackend::Seen> WaitForPosts(zv::testing::FakeBackend& backend, const std::string& path,
                                                         size_t count) {
  // Up to 1500 rounds with 100 ms pauses, about 150 s, which spans several 30 s configuration
  // polls. On timeout the posts seen so far are returned, possibly fewer than `count`, and a burst
  // may bring more, so callers check the size themselves.
  std::vector<zv::testing::FakeBackend::Seen> posted;
  for (int i = 0; i < 1500; ++i) {
    // Each round filters the backend's requests afresh; without the clear, a post found in one
    // round would be counted again in the next.
    posted.clear();
    for (auto& r : backend.SeenRequests())
      if (r.path == path) posted.push_back(r);
    if (posted.size() >= count) break;
    std::this_thread::sleep_for(100ms);
  }
  return posted;
}

// The first post to `path`, or nullopt when none came within the bound of WaitForPosts.
std::optional<zv::testing::FakeBackend::Seen> WaitForPost(zv::testing::FakeBackend& backend, const std::string& path) {
  auto posted = WaitForPosts(backend, path, 1);
  if (posted.empty()) return std::nullopt;
  return posted.front();
}

TEST(AgentImport, ImportsTheLoopbackAgentOverV3AndPostsTheDocument) {
  // Distinctive texts, since the end of the test searches the log and the process output for them.
  const std::string jwt = "jwt-import-4e1d", token = "agent-token-import-8a2c";
  const std::string authPass(lab::kAuthPass), privPass(lab::kPrivPass);
  zv::testing::FakeBackend backend;
  // The process id keeps test processes running at the same time apart; the directory is emptied
  // first because a process id can come round again.
  fs::path dir = fs::temp_directory_path() / ("zvimport-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  const std::string dataPath = "/data/unified-inventory/api/v2/inventory/remote-collection/data/42";
  // One reply carries both the new configuration and the task, and it is set before the agent
  // starts so that the first fetch can already get it. The order of the collection items (di, dm,
  // im, co) is the order in which the results are indexed below, 0 to 3.
  backend.SetFallback({200, R"({"configVersion":"c2","tasksVersion":"t2","agentConfig":{"common":{"verbose":true,"jwtToken":")" +
                                jwt + R"("}},"tasks":[
      {"taskId":"imp","taskName":"import lo1","taskType":"trigger","timeoutSec":120,
       "target":{"host":"127.0.0.11","port":1161,"protocol":"udp"},
       "auth":{"type":"SNMP","credentials":{"version":"3","v3":{"securityLevel":"authPriv","securityName":"lo1user",
               "authProtocol":"SHA256","authPass":")" + authPass + R"(","privProtocol":"AES128","privPass":")" + privPass + R"("}}},
       "collectionTaskList":[{"id":"di","name":"import","type":"SNMP","params":{"type":"device_import",
         "generalParams":{"timeoutMs":5000,"retries":2},
         "typeParams":{"device_query_interfaces":true,"device_query_addresses":true,"device_query_extended_interface":true}}},
        {"id":"dm","name":"health","type":"SNMP","params":{"type":"device_metrics","typeParams":{"fetchCpuMem":true}}},
        {"id":"im","name":"counters","type":"SNMP","params":{"type":"interface_metrics","typeParams":{"ifIndices":[1]}}},
        {"id":"co","name":"custom","type":"SNMP","params":{"type":"custom_oid",
         "typeParams":{"oids":[{"oid":"1.3.6.1.2.1.1.5.0","mode":"get"}]}}}]}]})"});
  WriteAgentFiles(dir, backend.Port(), jwt, token);
  const int rpcPort = zv::testing::FreePort();
  // The file names are relative to `dir`, which is passed as the working directory; the agent's
  // log is read from there too.
  zv::testing::Subprocess agent({ZV_AGENT_BIN, "-rpc-port", std::to_string(rpcPort), "-config-file", "config.json",
                                 "-zv-identity-file", "id.json"},
                                dir.string());
  std::optional<zv::testing::FakeBackend::Seen> posted = WaitForPost(backend, dataPath);
  ASSERT_TRUE(posted) << agent.Err();
  EXPECT_EQ(posted->authorization, "Bearer " + jwt);

  // The counters live in the agent process, so they are fetched after the post has arrived and
  // before the SIGTERM below.
  httplib::Client ctl("127.0.0.1", rpcPort);
  auto r = ctl.Post("/rpc", R"({"jsonrpc":"2.0","method":"get_counters","params":{"zero":false},"id":1})",
                    "application/json");
  ASSERT_TRUE(r && r->status == 200);
  auto counters = json::Parse(r->body);
  ASSERT_TRUE(counters.ok()) << r->body;
  // Waiting for the exit means that the log and the captured output no longer change when they are
  // searched for secrets.
  agent.Signal(SIGTERM);
  agent.Wait();

  auto body = json::Parse(posted->body);
  ASSERT_TRUE(body.ok()) << posted->body;
  // The taskId of the task comes back as the id of the posted document.
  EXPECT_EQ(body->Find("id")->Text(), "imp");
  // Every SNMP collection of the task ran against the same agent, in order.
  const auto& items = body->Find("data")->AsArray();
  // Fatal on a mismatch, because the items are then taken by index.
  ASSERT_EQ(items.size(), 4u) << posted->body;
  for (const auto& it : items) EXPECT_EQ(it.Find("status")->Text(), "OK") << json::Write(it);
  // The "data" of an item is JSON carried as text, so it needs a second parse. The fatal ASSERT
  // macros cannot be used in a function that returns a value; a failed parse is therefore recorded
  // with EXPECT and an empty Value handed back.
  auto dataOf = [&](size_t i) {
    auto v = json::Parse(items.at(i).Find("data")->Text());
    EXPECT_TRUE(v.ok()) << json::Write(items.at(i));
    return v.ok() ? v.value() : json::Value();
  };
  json::Value health = dataOf(1), counters1 = dataOf(2), custom = dataOf(3);
  EXPECT_TRUE(health.Find("uptimeSeconds")) << json::Write(health);
  EXPECT_NE(json::Write(counters1).find(R"("ifIndex":1)"), std::string::npos) << json::Write(counters1);
  ASSERT_TRUE(custom.Find("results")) << json::Write(custom);
  // The same object, sysName.0, read in two independent ways: by the agent over SNMPv3 and by
  // net-snmp over v2c.
  EXPECT_EQ(custom.Find("results")->AsArray().at(0).Find("textValue")->Text(), SnmpGetValue("1.3.6.1.2.1.1.5.0"));
  const json::Value& item = items.at(0);
  ASSERT_EQ(item.Find("status")->Text(), "OK") << json::Write(item);
  auto doc = json::Parse(item.Find("data")->Text());
  ASSERT_TRUE(doc.ok()) << item.Find("data")->Text();
  const json::Value& info = *doc->Find("deviceInfo");
  EXPECT_EQ(info.Find("sysName")->Text(), SnmpGetValue("1.3.6.1.2.1.1.5.0"));
  // The literal backs up the comparison above: SnmpGetValue gives an empty string when snmpget
  // fails, and two empty names would compare equal.
  EXPECT_EQ(info.Find("sysName")->Text(), "lo1.lab.test");
  // Comparing the written text pins down the order of the keys as well, and shows that nothing
  // beyond the three requested features is reported.
  EXPECT_EQ(json::Write(*doc->Find("status")),
            R"({"device_query_extended_interface":"pass","device_query_interfaces":"pass","device_query_addresses":"pass"})");
  // The address table as snmpbulkwalk reads it: of the rows of one
  // interface (the loopback holds every lab address), the last in walk
  // order is the one reported, with its own mask.
  std::map<std::string, std::string> lastAddr;
  std::istringstream rows(RunCommand("MIBS= snmpbulkwalk -v2c -c public -On -Oq 127.0.0.11:1161 1.3.6.1.2.1.4.20.1.2 2>/dev/null"));
  // Begins with a dot because -On prints one; the final dot makes substr start right at the
  // address.
  const std::string prefix = ".1.3.6.1.2.1.4.20.1.2.";
  // Plain assignment lets a later row of the same interface replace an earlier one, which leaves
  // the last in walk order. Rows with ifIndex 0 are passed over.
  for (std::string name, ifIndex; rows >> name >> ifIndex;)
    if (name.rfind(prefix, 0) == 0 && ifIndex != "0") lastAddr[ifIndex] = name.substr(prefix.size());
  // An empty walk would mean that the reference itself failed, and the comparison below would say
  // nothing about the agent.
  ASSERT_FALSE(lastAddr.empty());
  const json::Value* addrs = doc->Find("addresses");
  ASSERT_TRUE(addrs && addrs->Find("ipAddress")) << json::Write(*doc);
  // Copied into the same map type as the reference, so that one comparison catches missing
  // interfaces, extra ones and wrong addresses.
  std::map<std::string, std::string> shown;
  for (const auto& [ifIndex, addr] : addrs->Find("ipAddress")->AsObject()) shown[ifIndex] = addr.Text();
  EXPECT_EQ(shown, lastAddr);
  // Column 3 of the address table is the mask, indexed by the address like column 2 above.
  for (const auto& [ifIndex, addr] : lastAddr)
    EXPECT_EQ(addrs->Find("netmask")->Find(ifIndex)->Text(), SnmpGetValue("1.3.6.1.2.1.4.20.1.3." + addr)) << addr;
  EXPECT_EQ(doc->Find("snmpMeta")->Find("status")->Text(), "OK");

  const json::Value* success = counters->Find("result");
  ASSERT_TRUE(success && success->Find("snmp collector")) << r->body;
  // The task holds one item of each type, so each counter must be exactly 1: a collection that was
  // run or counted twice would fail here as well as one that was missed.
  for (const char* name : {"device_import.success", "device_metrics.success", "interface_metrics.success", "custom_oid.success"})
    EXPECT_EQ(success->Find("snmp collector")->Find(name)->Text(), "1") << name << " in " << r->body;

  const std::string log = Read(dir / "zv-inventory-agent.log");
  // Finding the traces also proves that the log exists and that verbose tracing was on. Without
  // that, the searches for secrets below would succeed on an empty log.
  EXPECT_NE(log.find("SNMP request trace"), std::string::npos);
  EXPECT_NE(log.find("SNMP response trace"), std::string::npos);
  for (const auto& secret : {authPass, privPass, jwt, token}) {
    EXPECT_EQ(log.find(secret), std::string::npos) << secret;
    EXPECT_EQ(agent.Out().find(secret), std::string::npos) << secret;
    EXPECT_EQ(agent.Err().find(secret), std::string::npos) << secret;
  }
  // Reached when no ASSERT has failed; a fatal failure returns earlier and leaves the directory
  // with its log behind.
  fs::remove_all(dir);
}


// Every import feature, run by the real agent against a router of the
// namespace lab (lldpd behind its snmpd) and the recorded switch: every
// feature passes, and the router's LLDP neighbours are lldpd's own view.
TEST(AgentImport, ImportsALabRouterAndTheRecordedSwitchWithEveryFeature) {
  if (!lab::NetLabAvailable()) GTEST_SKIP() << "the namespace lab is not up: " << lab::NetLabUnavailableReason();
  const lab::Router& b = lab::RouterNamed("B");
  zv::testing::FakeBackend backend;
  fs::path dir = fs::temp_directory_path() / ("zvimport-all-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  const std::string dataPath = "/data/unified-inventory/api/v2/inventory/remote-collection/data/42";
  // Ten features are switched on; the size check on the reported status below relies on that
  // number, so a feature added here changes it too.
  const std::string every =
      R"({"device_query_interfaces":true,"device_query_addresses":true,"device_query_routes":true,)"
      R"("topo_query_lldp":true,"topo_query_cdp":true,"device_query_vlans":true,"device_query_duplex":true,)"
      R"("device_query_lags":true,"device_query_oid_support":true,"device_query_extended_interface":true})";
  // Builds one v2c trigger task as JSON text. The arguments are spliced in unescaped, so they must
  // not hold quotes or backslashes. `id` doubles as the key under which the result is found again.
  auto task = [&](const std::string& id, const std::string& host, int port, const std::string& community) {
    return R"({"taskId":")" + id + R"(","taskName":"import )" + id +
           R"(","taskType":"trigger","timeoutSec":120,"target":{"host":")" + host + R"(","port":)" +
           std::to_string(port) + R"(,"protocol":"udp"},"auth":{"type":"SNMP","credentials":{"version":"2c","community":")" +
           community + R"("}},"collectionTaskList":[{"id":"di","name":"import","type":"SNMP","params":{)" +
           R"("type":"device_import","generalParams":{"timeoutMs":3000,"retries":2},"typeParams":)" + every + "}}]}";
  };
  // Two tasks in one configuration, each posted as a document of its own, hence the wait for two
  // posts.
  backend.SetFallback({200, R"({"configVersion":"c2","tasksVersion":"t2","agentConfig":{"common":{"jwtToken":"jwt-all"}},"tasks":[)" +
                                task("router", std::string(b.agent.host), b.agent.port, std::string(b.community)) + "," +
                                task("switch", std::string(lab::kSw1.host), lab::kSw1.port, "public") + "]}"});
  WriteAgentFiles(dir, backend.Port(), "jwt-all", "agent-token-all");
  zv::testing::Subprocess agent({ZV_AGENT_BIN, "-rpc-port", std::to_string(zv::testing::FreePort()), "-config-file",
                                 "config.json", "-zv-identity-file", "id.json"},
                                dir.string());
  const auto posted = WaitForPosts(backend, dataPath, 2);
  agent.Signal(SIGTERM);
  agent.Wait();
  ASSERT_EQ(posted.size(), 2u) << agent.Err();
  // Keyed by task id, so the order in which the two posts arrive does not matter.
  std::map<std::string, json::Value> docs;
  for (const auto& p : posted) {
    auto body = json::Parse(p.body);
    ASSERT_TRUE(body.ok()) << p.body;
    const json::Value& item = body->Find("data")->AsArray().at(0);
    ASSERT_EQ(item.Find("status")->Text(), "OK") << json::Write(item);
    auto doc = json::Parse(item.Find("data")->Text());
    ASSERT_TRUE(doc.ok());
    docs[body->Find("id")->Text()] = doc.value();
  }
  for (const auto& [id, doc] : docs) {
    // Names the document, "router" or "switch", in the failure messages of this round.
    SCOPED_TRACE(id);
    const json::Value* status = doc.Find("status");
    ASSERT_TRUE(status) << json::Write(doc);
    // The loop that follows looks just at the features present; the size makes sure that none was
    // left out.
    EXPECT_EQ(status->AsObject().size(), 10u) << json::Write(*status);
    for (const auto& [feature, outcome] : status->AsObject()) EXPECT_EQ(outcome.Text(), "pass") << feature;
  }
  // `contains` has to come first: operator[] on a missing key would insert an empty Value.
  ASSERT_TRUE(docs.contains("router") && docs["router"].Find("lldp"));
  // lldpd may have refreshed a neighbour since the import: compare with its
  // view until it matches, for at most a minute.
  const zv::testing::LldpdView imported = zv::testing::NeighboursOfRecord(*docs["router"].Find("lldp"));
  zv::testing::LldpdView lldpd;
  // 300 rounds with 200 ms pauses make up the minute. `lldpd` starts out empty, so the first round
  // normally reads it; the pause is skipped once the views match.
  for (int i = 0; i < 300 && lldpd != imported; ++i) {
    lldpd = zv::testing::ReadLldpd(b);
    if (lldpd != imported) std::this_thread::sleep_for(200ms);
  }
  EXPECT_EQ(imported, lldpd);
  // Two empty views are equal and would end the loop before lldpd was read even once, so an import
  // without neighbours has to be rejected separately.
  EXPECT_FALSE(imported.empty());
  EXPECT_EQ(docs["switch"].Find("deviceInfo")->Find("sysName")->Text(), std::string(lab::kSw1.sysName));
  fs::remove_all(dir);
}


// The real agent crawls the namespace lab for a local backend: the posted
// discovery document holds the five routers, each imported with the one
// credential it accepts.
TEST(AgentImport, DiscoversTheNamespaceLab) {
  if (!lab::NetLabAvailable()) GTEST_SKIP() << "the namespace lab is not up: " << lab::NetLabUnavailableReason();
  const lab::Router& e = lab::RouterNamed("E");
  // Router E is reached with an SNMPv3 user; its name and passphrases go into credential 23 below,
  // and the passphrases are searched for in the log at the end.
  const std::string userE(e.agent.user.name), authE(e.agent.user.authPass), privE(e.agent.user.privPass);
  zv::testing::FakeBackend backend;
  fs::path dir = fs::temp_directory_path() / ("zvdiscover-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  const std::string dataPath = "/data/unified-inventory/api/v2/inventory/remote-collection/data/42";
  // The crawl starts from a single target, so the other routers have to be found through it,
  // within the whitelist and at most four hops away. The ids 21, 22 and 23 come back as the
  // credentialId of each device.
  const std::string discovery =
      R"({"targets":["198.18.0.2"],"whitelist":["198.18.0.0/16"],"maxHops":4,"credentials":[)"
      R"({"id":21,"auth":{"community":"public"}},{"id":22,"auth":{"community":"private"}},)"
      R"({"id":23,"auth":{"version":"3","v3":{"securityLevel":"authPriv","securityName":")" + userE +
      R"(","authProtocol":"SHA256","authPass":")" + authE + R"(","privProtocol":"AES128","privPass":")" + privE +
      R"("}}}],"import":{"device_query_interfaces":true}})";
  // The credentials to try are in typeParams; the auth of the task itself names just the type.
  backend.SetFallback({200, R"({"configVersion":"c2","tasksVersion":"t2","agentConfig":{"common":{"jwtToken":"jwt-disc"}},"tasks":[)"
                            R"({"taskId":"crawl","taskName":"crawl the lab","taskType":"trigger","timeoutSec":300,)"
                            R"("target":{"host":"198.18.0.2","protocol":"udp"},"auth":{"type":"SNMP"},)"
                            R"("collectionTaskList":[{"id":"dd","name":"discovery","type":"SNMP","params":{)"
                            R"("type":"device_discovery","generalParams":{"timeoutMs":2000,"retries":1},"typeParams":)" +
                                discovery + "}}]}]}"});
  WriteAgentFiles(dir, backend.Port(), "jwt-disc", "agent-token-disc");
  zv::testing::Subprocess agent({ZV_AGENT_BIN, "-rpc-port", std::to_string(zv::testing::FreePort()), "-config-file",
                                 "config.json", "-zv-identity-file", "id.json"},
                                dir.string());
  const auto posted = WaitForPost(backend, dataPath);
  agent.Signal(SIGTERM);
  agent.Wait();
  ASSERT_TRUE(posted) << agent.Err();
  auto body = json::Parse(posted->body);
  ASSERT_TRUE(body.ok()) << posted->body;
  const json::Value& item = body->Find("data")->AsArray().at(0);
  ASSERT_EQ(item.Find("status")->Text(), "OK") << json::Write(item);
  auto doc = json::Parse(item.Find("data")->Text());
  ASSERT_TRUE(doc.ok());
  // A set of ids for each name, so a router reported under two credentials would show both and
  // fail the comparison: A, B and C must have 21 alone, D 22 and E 23.
  std::map<std::string, std::set<int64_t>> found;
  for (const json::Value& dev : doc->Find("devices")->AsArray())
    found[dev.Find("deviceInfo")->Find("sysName")->Text()].insert(dev.Find("credentialId")->GetInt64().value());
  EXPECT_EQ(found, (std::map<std::string, std::set<int64_t>>{{"A.lab.test", {21}}, {"B.lab.test", {21}}, {"C.lab.test", {21}},
                                                             {"D.lab.test", {22}}, {"E.lab.test", {23}}}));
  EXPECT_EQ(json::Write(*doc->Find("credentialIdsUsed")), "[21,22,23]");
  EXPECT_EQ(doc->Find("snmpMeta")->Find("status")->Text(), "OK");
  // The passphrases never reach the log.
  const std::string log = Read(dir / "zv-inventory-agent.log");
  EXPECT_EQ(log.find(authE), std::string::npos);
  EXPECT_EQ(log.find(privE), std::string::npos);
  fs::remove_all(dir);
}

// Counts the datagrams that reach each of a set of UDP addresses, on port
// 161, and never answers.
class DatagramCounter {
 public:
  // Addresses that cannot be bound (no IPv6 here) are left out.
  explicit DatagramCounter(const std::vector<std::string>& addresses) {
    // Addresses and sockets are collected completely before the thread starts, because Run reads
    // socks_ without the lock.
    for (const std::string& a : addresses) {
      sockaddr_storage ss{};
      socklen_t len = 0;
      int family = AF_INET;
      // A colon occurs in IPv6 text and not in dotted IPv4, so it decides the family.
      if (a.find(':') != std::string::npos) {
        auto* in6 = reinterpret_cast<sockaddr_in6*>(&ss);
        in6->sin6_family = family = AF_INET6;
        in6->sin6_port = htons(161);
        if (::inet_pton(AF_INET6, a.c_str(), &in6->sin6_addr) != 1) continue;
        len = sizeof *in6;
      } else {
        auto* in = reinterpret_cast<sockaddr_in*>(&ss);
        in->sin_family = AF_INET;
        in->sin_port = htons(161);
        if (::inet_pton(AF_INET, a.c_str(), &in->sin_addr) != 1) continue;
        len = sizeof *in;
      }
      // Non-blocking is essential: Run drains each socket until recv fails, and a blocking recv
      // would hang there and keep the destructor waiting in join.
      int fd = ::socket(family, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
      if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
        if (fd >= 0) ::close(fd);
        // An IPv4 address that cannot be bound fails the test, since datagrams to it would go
        // uncounted. An IPv6 address is left out silently.
        if (family == AF_INET) ADD_FAILURE() << "cannot bind " << a << ":161: " << std::strerror(errno);
        continue;
      }
      socks_.push_back({a, fd});
    }
    thread_ = std::thread([this] { Run(); });
  }
  ~DatagramCounter() {
    // The order matters: raise the flag, wait for the thread, then close the sockets, so that no
    // descriptor is closed while poll or recv may still use it. The thread sees the flag after at
    // most about 50 ms when no traffic arrives.
    stop_ = true;
    thread_.join();
    for (auto& [a, fd] : socks_) ::close(fd);
  }
  // Has an entry for each bound address, 0 if nothing arrived. An address left out by the
  // constructor is absent, not 0.
  std::map<std::string, int> Counts() {
    std::lock_guard lk(mu_);
    std::map<std::string, int> out;
    for (const auto& [a, fd] : socks_) out[a] = counts_[a];
    return out;
  }

 private:
  void Run() {
    std::vector<pollfd> fds;
    // Built in the order of socks_, so index i means the same socket in both vectors.
    for (const auto& [a, fd] : socks_) fds.push_back({fd, POLLIN, 0});
    char buf[65536];
    while (!stop_) {
      // The 50 ms timeout brings the loop back to the stop_ check when nothing arrives.
      if (::poll(fds.data(), fds.size(), 50) <= 0) continue;
      // Tries each socket without looking at revents; an idle one fails its first recv at once. An
      // empty datagram returns 0 and is counted too.
      for (size_t i = 0; i < fds.size(); ++i)
        while (::recv(fds[i].fd, buf, sizeof buf, 0) >= 0) {
          std::lock_guard lk(mu_);
          ++counts_[socks_[i].first];
        }
    }
  }
  std::vector<std::pair<std::string, int>> socks_;
  // Guards counts_, which the thread updates while Counts reads it.
  std::mutex mu_;
  std::map<std::string, int> counts_;
  // Atomic because the destructor sets it while the thread is reading it.
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Two lower-case digits for each byte: "127" becomes "313237". The loop variable is unsigned so
// that bytes from 0x80 up are not widened to negative numbers.
std::string Hex(std::string_view s) {
  std::string out;
  for (unsigned char c : s) out += fmt::format("{:02x}", c);
  return out;
}

// A device whose route table names its next hops in every spelling a
// resolver accepts, by name, and as texts no resolver would take as they
// read. The crawl imports each allowed device once, under its canonical
// address, and not one datagram reaches a refused address.
TEST(AgentImport, DiscoveryNeverContactsARefusedAddressHoweverItIsSpelled) {
  if (::geteuid() != 0) GTEST_SKIP() << "discovery speaks to port 161: needs root";
  fs::path dir = fs::temp_directory_path() / ("zvspell-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir / "data");
  fs::create_directories(dir / "cache");
  // The simulator drops to the user nobody, who must be able to write into a directory created by
  // root.
  fs::permissions(dir / "cache", fs::perms::all);
  // A leading 0 is octal and 0x hexadecimal: 0142 is 98, 0177 is 127, 0151 is 105. A single number
  // is the whole address: 2130707556 - 127 * 2^24 = 1124 = 4 * 256 + 100, so 127.0.4.100. The last
  // of three parts fills two bytes: 1125 = 4 * 256 + 101. Likewise 024 is 20, and 2130707486
  // leaves 1054 = 4 * 256 + 30. The text with the NUL gives its length, 12, or it would end at the
  // NUL.
  const std::vector<std::string> hops = {
      "127.0.4.0142", "0x7f.0.4.99", "2130707556", "127.0.1125", "::ffff:127.0.4.102", "127.000.004.110",
      "0177.0.4.0151",                                          // blacklisted: 127.0.4.96/28
      std::string("127.0.4.83\0N", 12), "127.0.4.84 x",      // refused texts
      "localhost",                                              // a whitelisted name on a blacklisted address
      "127.0.4.024", "127.0.4.20", "0x7f.0.4.30", "::ffff:127.0.4.30", "2130707486",  // allowed: .20 and .30
  };
  {
    // The enclosing block closes the stream, so the records are on disk before the simulator
    // starts.
    std::ofstream rec(dir / "data" / "public.snmprec");
    // A record is OID|type|value; types 4, 6 and 67 are octet string, object identifier and time
    // ticks. The name of the file, public, is the community it answers to.
    rec << "1.3.6.1.2.1.1.1.0|4|spelling lab device\n1.3.6.1.2.1.1.2.0|6|1.3.6.1.4.1.8072.3.2.10\n"
           "1.3.6.1.2.1.1.3.0|67|123456\n1.3.6.1.2.1.1.5.0|4|spell.lab.test\n";
    for (size_t i = 0; i < hops.size(); ++i)
      rec << "1.3.6.1.2.1.4.24.4.1.4.10.99." << i + 1 << ".0.255.255.255.0.0.0.0.0." << i + 1 << "|4x|" << Hex(hops[i])
          << "\n";
  }
  fs::create_symlink("public.snmprec", dir / "data" / "1.3.6.1.6.1.1.0.snmprec");
  DatagramCounter refused({"127.0.4.98", "127.0.4.99", "127.0.4.100", "127.0.4.101", "127.0.4.102", "127.0.4.105",
                           "127.0.4.110", "127.0.4.83", "127.0.4.84", "127.0.0.1", "::1"});
  // Three endpoints share one data directory: the start device and the two allowed next hops
  // answer with the same records, and so with the same name.
  zv::testing::Subprocess sim({"/usr/bin/snmpsimd", "--process-user=nobody", "--process-group=nogroup",
                               "--cache-dir=" + (dir / "cache").string(), "--logging-method=null",
                               "--v3-engine-id=80001f880473706c6c", "--data-dir=" + (dir / "data").string(),
                               "--agent-udpv4-endpoint=127.0.4.1:161", "--agent-udpv4-endpoint=127.0.4.20:161",
                               "--agent-udpv4-endpoint=127.0.4.30:161", "--v3-user=simuser",
                               "--v3-auth-key=authpass123", "--v3-auth-proto=SHA256", "--v3-priv-key=privpass123",
                               "--v3-priv-proto=AES"},
                              dir.string());
  // All three endpoints must answer in the same round. A probe waits 1 s without a retry, and the
  // first silent endpoint ends the round's probing, so a simulator that never comes up costs about
  // two to three minutes at most.
  bool up = false;
  for (int i = 0; i < 120 && !up; ++i) {
    up = true;
    for (const char* a : {"127.0.4.1", "127.0.4.20", "127.0.4.30"})
      up = up && RunCommand(std::string("MIBS= snmpget -v2c -c public -t 1 -r 0 -Oqv ") + a +
                            ":161 1.3.6.1.2.1.1.5.0 2>/dev/null")
                         .find("spell.lab.test") != std::string::npos;
    if (!up) std::this_thread::sleep_for(500ms);
  }
  ASSERT_TRUE(up) << "snmpsim did not answer: " << sim.Err();

  zv::testing::FakeBackend backend;
  const std::string dataPath = "/data/unified-inventory/api/v2/inventory/remote-collection/data/42";
  const std::string discovery =
      R"({"targets":["127.0.4.1"],"whitelist":["127.0.4.0/24","localhost"],)"
      R"("blacklist":["127.0.4.96/28","127.0.0.0/24","::1/128"],"maxHops":1,)"
      R"("credentials":[{"id":31,"auth":{"community":"public"}}]})";
  backend.SetFallback({200, R"({"configVersion":"c2","tasksVersion":"t2","agentConfig":{"common":{"jwtToken":"jwt-spell"}},"tasks":[)"
                            R"({"taskId":"crawl","taskName":"crawl the spellings","taskType":"trigger","timeoutSec":300,)"
                            R"("target":{"host":"127.0.4.1","protocol":"udp"},"auth":{"type":"SNMP"},)"
                            R"("collectionTaskList":[{"id":"dd","name":"discovery","type":"SNMP","params":{)"
                            R"("type":"device_discovery","generalParams":{"timeoutMs":2000,"retries":1},"typeParams":)" +
                                discovery + "}}]}]}"});
  WriteAgentFiles(dir, backend.Port(), "jwt-spell", "agent-token-spell");
  zv::testing::Subprocess agent({ZV_AGENT_BIN, "-rpc-port", std::to_string(zv::testing::FreePort()), "-config-file",
                                 "config.json", "-zv-identity-file", "id.json"},
                                dir.string());
  const auto posted = WaitForPost(backend, dataPath);
  // The agent is stopped before the counts are read, so it cannot send anything after the check.
  agent.Signal(SIGTERM);
  agent.Wait();
  sim.Signal(SIGTERM);
  sim.Wait();
  ASSERT_TRUE(posted) << agent.Err();
  auto body = json::Parse(posted->body);
  ASSERT_TRUE(body.ok()) << posted->body;
  const json::Value& item = body->Find("data")->AsArray().at(0);
  ASSERT_EQ(item.Find("status")->Text(), "OK") << json::Write(item);
  auto doc = json::Parse(item.Find("data")->Text());
  ASSERT_TRUE(doc.ok());
  // A vector and not a set, so that duplicates show: .20 is spelled in two ways and .30 in three,
  // yet each may be imported once.
  std::vector<std::string> targets;
  for (const json::Value& dev : doc->Find("devices")->AsArray()) {
    targets.push_back(dev.Find("target")->Text());
    EXPECT_EQ(dev.Find("deviceInfo")->Find("sysName")->Text(), "spell.lab.test");
  }
  // Sorted because the order in which the crawl reports devices is not part of the check.
  std::sort(targets.begin(), targets.end());
  EXPECT_EQ(targets, (std::vector<std::string>{"127.0.4.1", "127.0.4.20", "127.0.4.30"}));
  EXPECT_EQ(doc->Find("snmpMeta")->Find("status")->Text(), "OK");
  for (const auto& [address, n] : refused.Counts()) EXPECT_EQ(n, 0) << address << " received datagrams";
  const std::string log = Read(dir / "zv-inventory-agent.log");
  // The two messages show that the hops were read and refused, which zero counts alone would not
  // prove: the first is for localhost, the second for the texts that are neither address nor name.
  EXPECT_NE(log.find("host name resolves to a refused address"), std::string::npos);
  EXPECT_NE(log.find("next hops refused: neither an address nor a host name"), std::string::npos);
  fs::remove_all(dir);
}

}  // namespace
}  // namespace zv
