#pragma once
// Test helper of the device import features: a recorded device (snmprec
// text) behind the in-memory agent, and a connected client to it, as a
// collection run on a worker thread would hold.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "plugins/inventory_agent/collectors/snmp/client.h"
#include "plugins/inventory_agent/collectors/snmp/testing/snmprec_agent.h"

namespace zv {

struct TestDevice {
  std::shared_ptr<testing::SnmprecSessionFactory> agent;
  std::unique_ptr<Client> client;
  ContextPtr ctx = Context::Background();

  // The recording must parse; maxRepetitions is the client's GETBULK size.
  explicit TestDevice(std::string_view snmprec, int64_t maxRepetitions = 25, uint64_t failAfter = 0,
                      Error failWith = {}) {
    auto table = testing::SnmprecTable::Parse(snmprec);
    EXPECT_TRUE(table.ok()) << table.error().Message();
    if (!table.ok()) return;
    agent = std::make_shared<testing::SnmprecSessionFactory>(
        std::make_shared<const testing::SnmprecTable>(std::move(table.value())));
    if (failWith) agent->FailAfter(failAfter, failWith);
    ClientConfig cfg;
    cfg.Target = "192.0.2.10";
    cfg.Community = "public";
    cfg.Version = "2c";
    cfg.Retries = 0;
    cfg.MaxOidsPerGetBatch = 40;
    cfg.MaxRepetitions = maxRepetitions;
    cfg.MaxRepeatingOidsPerPdu = 1024;
    auto c = NewClient(cfg, agent.get());
    EXPECT_TRUE(c.ok()) << c.error().Message();
    if (!c.ok()) return;
    client = std::move(c.value());
    Error e = client->Connect();
    EXPECT_FALSE(e) << e.Message();
  }
  uint64_t Requests() const { return agent->Requests(); }
};

// A device that stops answering: what the engine returns once its retries
// are used up.
inline Error DeviceTimeout() { return Error::New("request timeout (after 0 retries)"); }

// A file's whole text ("" when it cannot be read).
inline std::string ReadTestFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The recordings of real devices in `dir` (NAME.snmprec), by name; none
// when the folder is absent.
struct Recording {
  std::string name, snmprec;
};
inline std::vector<Recording> CorpusRecordings(const std::filesystem::path& dir) {
  std::vector<Recording> out;
  if (!std::filesystem::exists(dir)) return out;
  for (const auto& entry : std::filesystem::directory_iterator(dir))
    if (entry.path().extension() == ".snmprec")
      out.push_back({entry.path().stem().string(), ReadTestFile(entry.path())});
  std::sort(out.begin(), out.end(), [](const Recording& a, const Recording& b) { return a.name < b.name; });
  return out;
}

}  // namespace zv
