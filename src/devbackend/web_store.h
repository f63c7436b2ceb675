#pragma once
// What the web page shows, read from the files zv-dev-backend stored under
// its --out directory: results/<task>/<item>-<seq>.json (one per run) and
// <item>.latest.json, stats/<seq>.json and events/<seq>.json. A snapshot is
// built afresh for every page request from whatever is on disk; files that
// do not parse are skipped, as a half-written one would be.
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "json/json.h"

namespace zv::devweb {

// One neighbour a device reports, as the demo's summary lists it.
struct Neighbour {
  std::string LocalPort;
  std::string Name;
  std::string Port;
  std::string Protocol;  // "LLDP" or "CDP"
};

// A device named by its documents: every document with the same sysName
// (a router found at several addresses) is one device.
struct Device {
  std::string Id;  // the key in the page's address
  std::string Name;
  std::vector<std::string> Addresses;
  json::Value Doc;       // the most recent document
  std::string Source;    // task/item it came from
  int64_t ImportedMs = 0;
  std::string CredentialId;
  std::vector<Neighbour> Neighbours;
};

// A neighbour link of the topology, between two node names.
struct Link {
  std::string A, B, Label;
};

struct TrafficPoint {
  uint64_t Seq = 0;
  int64_t TimeMs = 0;
  std::optional<uint64_t> InOctets, OutOctets, InErrors, OutErrors;
};

// One interface that an interface_metrics item polls, over its kept runs.
struct TrafficSeries {
  std::string Task, Item, Target, DeviceId, DeviceName, IfName;
  uint32_t IfIndex = 0;
  std::vector<TrafficPoint> Points;
};

struct ItemOutcome {
  std::string Item, Status, Error;
  int64_t TimeMs = 0;
  size_t Runs = 0;
};

struct TaskOutcome {
  std::string Id, Name, Type;
  std::vector<ItemOutcome> Items;
};

struct InterfaceState {
  int64_t Admin = 0, Oper = 0;
};

struct Snapshot {
  std::vector<Device> Devices;  // by name
  std::vector<std::string> Nodes;  // the topology: every device and every neighbour named
  std::vector<Link> Links;
  std::vector<TrafficSeries> Traffic;
  std::map<std::string, int64_t> UptimeSecByTarget;
  std::map<std::pair<std::string, uint32_t>, InterfaceState> IfStates;  // by target and ifIndex
  std::optional<json::Value> Stats;
  std::string StatsFile;
  std::vector<std::pair<std::string, json::Value>> Events;  // file name and body, newest first
  std::vector<TaskOutcome> Tasks;

  const Device* FindById(const std::string& id) const;
  const Device* FindByName(const std::string& name) const;
  std::optional<int64_t> UptimeSec(const Device& d) const;
  std::optional<InterfaceState> IfState(const Device& d, uint32_t ifIndex) const;
};

// Runs of one item kept for the charts; older ones stay on disk unshown.
inline constexpr size_t kMaxChartRuns = 60;
inline constexpr size_t kMaxEvents = 20;

// document: the configuration document served to the agent, for the names
// of its tasks (may be null).
Snapshot LoadSnapshot(const std::filesystem::path& out, const json::Value* document);

// A member's text: strings as they are, numbers as written, else "".
std::string TextOf(const json::Value* v);
const json::Value* Member(const json::Value* v, std::string_view key);

}  // namespace zv::devweb
