/*
 * Turns the backend's output directory into one Snapshot, reading the disk afresh on each
 * LoadSnapshot call and keeping no state between calls. Task directories under results are read
 * first, into a list of items with their latest document and recent runs. Devices are built from
 * the latest documents, the topology from the devices' neighbours, and uptimes, interface states
 * and traffic from the runs; stats and events come last. The order matters: traffic is matched to
 * devices by address, so devices must be complete by then. JSON that cannot be read or parsed is
 * passed over, and absent fields become empty text, zero or no value.
 */
#include "devbackend/web_store.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstdio>
#include <fstream>
#include <set>
#include <sstream>

namespace zv::devweb {

namespace fs = std::filesystem;

// Accepts null and non-objects and answers null for them, so lookups can be nested without a check
// at each level.
const json::Value* Member(const json::Value* v, std::string_view key) {
  return v && v->IsObject() ? v->Find(key) : nullptr;
}

// Null, objects and arrays all give "", so callers test for empty text to choose a fallback and
// cannot tell a missing field from an empty one.
std::string TextOf(const json::Value* v) {
  if (!v) return "";
  if (v->IsString() || v->IsNumber()) return v->Text();
  if (v->IsBool()) return v->AsBool() ? "true" : "false";
  return "";
}

namespace {

// A file that cannot be opened and one that does not parse give the same nullopt; callers drop the
// file and carry on.
std::optional<json::Value> LoadJson(const fs::path& p) {
  std::ifstream in(p);
  if (!in) return std::nullopt;
  std::stringstream ss;
  ss << in.rdbuf();
  auto parsed = json::Parse(ss.str());
  if (!parsed.ok()) return std::nullopt;
  return parsed.value();
}

// dflt also covers a number that GetInt64 rejects, not just a missing or non-numeric field.
int64_t IntOf(const json::Value* v, int64_t dflt = 0) {
  if (!v || !v->IsNumber()) return dflt;
  auto r = v->GetInt64();
  return r.ok() ? r.value() : dflt;
}

// Keeps "no value" apart from 0: a missing counter delta must not look like an interval without
// traffic.
std::optional<uint64_t> UintOf(const json::Value* v) {
  if (!v || !v->IsNumber()) return std::nullopt;
  auto r = v->GetUint64();
  if (!r.ok()) return std::nullopt;
  return r.value();
}

// Hashes the name byte by byte, xor then multiply, wrapping modulo 2^64. The same name gives the
// same id on each load, so an id stays usable across snapshots. The result is 16 hex digits, hence
// 17 bytes with the terminator.
std::string DeviceId(const std::string& name) {
  uint64_t h = 1469598103934665603ull;
  for (unsigned char c : name) h = (h ^ c) * 1099511628211ull;
  char buf[17];
  std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(h));
  return buf;
}

// A sequence number of the backend's file names, or 0.
uint64_t Digits(const std::string& s) {
  // Nineteen digits are at most 9999999999999999999, which still fits in 64 bits, so strtoull
  // below cannot overflow. Since 0 means "not a number", a file numbered 0 is ignored too.
  if (s.empty() || s.size() > 19) return 0;
  for (unsigned char c : s)
    if (!std::isdigit(c)) return 0;
  return std::strtoull(s.c_str(), nullptr, 10);
}

// "<item>-<seq>.json" → seq; 0 for anything else (the .latest copy included).
uint64_t RunSeq(const std::string& file, const std::string& item) {
  // The 6 is "-" plus ".json", so at least one character must remain for the number. For item
  // "cpu", "cpu-12.json" has 11 characters and leaves 11 - 3 - 6 = 2 of them, "12". For item "a",
  // "a-1-5.json" leaves "1-5", which Digits refuses, so an item whose name extends another's does
  // not mix its runs in.
  if (file.size() <= item.size() + 6 || file.compare(0, item.size() + 1, item + "-") != 0) return 0;
  if (file.compare(file.size() - 5, 5, ".json") != 0) return 0;
  return Digits(file.substr(item.size() + 1, file.size() - item.size() - 6));
}

// A directory that cannot be opened gives an empty list, because the error goes to ec instead of
// being thrown. The order is by path text, which puts "x-10.json" before "x-9.json"; callers that
// need run order sort again by number.
std::vector<fs::path> Sorted(const fs::path& dir) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) out.push_back(e.path());
  std::sort(out.begin(), out.end());
  return out;
}

// The neighbours of a device document: LLDP by local port, then CDP by
// ifIndex; the same reading as scripts/demo_report.py.
std::vector<Neighbour> NeighboursOf(const json::Value& d) {
  std::vector<Neighbour> out;
  const json::Value* lldp = Member(&d, "lldp");
  const json::Value* loc = Member(lldp, "lldpLocPortDesc");
  if (const json::Value* names = Member(lldp, "lldpRemSysName"); names && names->IsObject()) {
    for (const auto& [key, name] : names->AsObject()) {
      std::string port = TextOf(Member(Member(lldp, "lldpRemPortDesc"), key));
      if (port.empty()) port = TextOf(Member(Member(lldp, "lldpRemPortId"), key));
      std::string local = TextOf(Member(loc, key));
      // Only a missing entry gets the "port <key>" name; an entry that is present but empty stays
      // empty.
      if (!Member(loc, key)) local = "port " + key;
      out.push_back({local, TextOf(&name), port, "LLDP"});
    }
  }
  const json::Value* cdp = Member(&d, "cdp");
  const json::Value* ifNames = Member(Member(&d, "interfaces"), "ifName");
  if (const json::Value* ids = Member(cdp, "cdpCacheDeviceId"); ids && ids->IsObject()) {
    for (const auto& [key, name] : ids->AsObject()) {
      // The local port is taken from CDP's own interface name, then from the ifName table, and
      // last written as "ifIndex 3" for key 3.
      std::string local = TextOf(Member(Member(cdp, "cdpInterfaceName"), key));
      if (local.empty()) local = TextOf(Member(ifNames, key));
      if (local.empty()) local = "ifIndex " + key;
      out.push_back({local, TextOf(&name), TextOf(Member(Member(cdp, "cdpCacheDevicePort"), key)), "CDP"});
    }
  }
  return out;
}

// One sighting of a device. doc points into LoadSnapshot's item list, so that list must not grow
// or change while these are in use.
struct Found {
  std::string source;
  int64_t timeMs;
  const json::Value* doc;
};

}  // namespace

// The pointer refers into Devices and is valid only while the snapshot lives and that vector is
// unchanged.
const Device* Snapshot::FindById(const std::string& id) const {
  for (const auto& d : Devices)
    if (d.Id == id) return &d;
  return nullptr;
}

const Device* Snapshot::FindByName(const std::string& name) const {
  for (const auto& d : Devices)
    if (d.Name == name) return &d;
  return nullptr;
}

// Takes the first address that has an uptime, in the sorted order LoadSnapshot gives Addresses,
// not the most recent sample among them.
std::optional<int64_t> Snapshot::UptimeSec(const Device& d) const {
  for (const auto& a : d.Addresses)
    if (auto it = UptimeSecByTarget.find(a); it != UptimeSecByTarget.end()) return it->second;
  return std::nullopt;
}

// Keyed by address and ifIndex together, as an ifIndex alone repeats across devices.
std::optional<InterfaceState> Snapshot::IfState(const Device& d, uint32_t ifIndex) const {
  for (const auto& a : d.Addresses)
    if (auto it = IfStates.find({a, ifIndex}); it != IfStates.end()) return it->second;
  return std::nullopt;
}

// document may be null; tasks then keep their directory name as id, with empty name and type.
Snapshot LoadSnapshot(const fs::path& out, const json::Value* document) {
  Snapshot s;
  // Task names and types from the document the agent is served.
  std::map<std::string, std::pair<std::string, std::string>> taskInfo;
  if (const json::Value* tasks = Member(document, "tasks"); tasks && tasks->IsArray())
    for (const auto& t : tasks->AsArray())
      taskInfo[TextOf(Member(&t, "taskId"))] = {TextOf(Member(&t, "taskName")), TextOf(Member(&t, "taskType"))};

  // Every stored item: its latest document and its runs in order.
  struct ItemRuns {
    std::string task, item;
    // Stays empty when the .latest.json file exists but does not parse.
    std::optional<json::Value> latest;
    // Ascending by sequence number, at most kMaxChartRuns, without the runs that failed to parse.
    std::vector<std::pair<uint64_t, json::Value>> runs;
  };
  std::vector<ItemRuns> items;
  for (const auto& taskDir : Sorted(out / "results")) {
    if (!fs::is_directory(taskDir)) continue;
    const std::string task = taskDir.filename().string();
    std::map<std::string, ItemRuns> byItem;
    std::map<std::string, std::vector<std::pair<uint64_t, fs::path>>> runFiles;
    const std::vector<fs::path> files = Sorted(taskDir);
    for (const auto& f : files) {
      const std::string name = f.filename().string();
      const std::string suffix = ".latest.json";
      // The .latest.json file is what makes an item exist here; run files without one are not
      // picked up. The size test demands a non-empty item name.
      if (name.size() > suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0) {
        const std::string item = name.substr(0, name.size() - suffix.size());
        byItem[item].latest = LoadJson(f);
        byItem[item].task = task;
        byItem[item].item = item;
      }
    }
    TaskOutcome t{task, taskInfo.count(task) ? taskInfo[task].first : "",
                  taskInfo.count(task) ? taskInfo[task].second : "", {}};
    for (auto& [item, ir] : byItem) {
      for (const auto& f : files)
        if (uint64_t seq = RunSeq(f.filename().string(), item)) runFiles[item].push_back({seq, f});
      auto& runs = runFiles[item];
      // Sorts by number, so run 9 comes before run 10, unlike the file names.
      std::sort(runs.begin(), runs.end());
      // The run count is taken before the trim below, so it covers all run files found, including
      // those that do not parse.
      ItemOutcome o{item, "", "", 0, runs.size()};
      if (ir.latest) {
        o.Status = TextOf(Member(&*ir.latest, "status"));
        o.TimeMs = IntOf(Member(&*ir.latest, "time"));
        o.Error = TextOf(Member(Member(&*ir.latest, "error"), "message"));
        // Joins code and message: "timeout" and "no reply" give "timeout: no reply", and a code
        // without a message stands alone.
        if (std::string code = TextOf(Member(Member(&*ir.latest, "error"), "code")); !code.empty())
          o.Error = code + (o.Error.empty() ? "" : ": " + o.Error);
      }
      t.Items.push_back(std::move(o));
      // Keeps the newest runs and trims before loading, so older files are not parsed at all.
      if (runs.size() > kMaxChartRuns) runs.erase(runs.begin(), runs.end() - kMaxChartRuns);
      for (const auto& [seq, f] : runs)
        if (auto doc = LoadJson(f)) ir.runs.push_back({seq, std::move(*doc)});
      items.push_back(std::move(ir));
    }
    s.Tasks.push_back(std::move(t));
  }

  // Devices: documents of imports and of discoveries, grouped by name.
  std::map<std::string, std::vector<Found>> byName;
  std::vector<std::string> order;
  // A document counts as a device only if it has deviceInfo. Its name is the grouping key:
  // sysName, else the target address, else "?", so all documents lacking both end up as one
  // device.
  auto add = [&](const std::string& source, int64_t timeMs, const json::Value* d) {
    if (!d || !d->IsObject() || !Member(d, "deviceInfo")) return;
    std::string name = TextOf(Member(Member(d, "deviceInfo"), "sysName"));
    if (name.empty()) name = TextOf(Member(d, "target"));
    if (name.empty()) name = "?";
    if (!byName.count(name)) order.push_back(name);
    byName[name].push_back({source, timeMs, d});
  };
  for (const auto& ir : items) {
    if (!ir.latest) continue;
    const json::Value* data = Member(&*ir.latest, "data");
    const int64_t itemTime = IntOf(Member(&*ir.latest, "time"));
    const std::string source = ir.task + "/" + ir.item;
    // Data with a devices array yields one device per element; otherwise data itself is tried as a
    // single device. A document without its own sample time takes the item's time.
    if (const json::Value* devs = Member(data, "devices"); devs && devs->IsArray()) {
      for (const auto& d : devs->AsArray()) add(source, IntOf(Member(&d, "sampleTimestampMs"), itemTime), &d);
    } else {
      add(source, IntOf(Member(data, "sampleTimestampMs"), itemTime), data);
    }
  }
  std::sort(order.begin(), order.end());
  for (const auto& name : order) {
    const auto& docs = byName[name];
    Device dev;
    dev.Name = name;
    dev.Id = DeviceId(name);
    const Found* newest = &docs.front();
    std::set<std::string> addrs;
    for (const auto& f : docs) {
      // Strictly greater, so on equal times the document met first is kept.
      if (f.timeMs > newest->timeMs) newest = &f;
      // Addresses are gathered from older documents too, so metrics taken through any of them
      // still find this device.
      if (std::string a = TextOf(Member(f.doc, "target")); !a.empty()) addrs.insert(a);
    }
    dev.Addresses.assign(addrs.begin(), addrs.end());
    dev.Doc = *newest->doc;
    dev.Source = newest->source;
    dev.ImportedMs = newest->timeMs;
    dev.CredentialId = TextOf(Member(newest->doc, "credentialId"));
    dev.Neighbours = NeighboursOf(dev.Doc);
    s.Devices.push_back(std::move(dev));
  }

  // The topology: a node per device and per neighbour named, a link per
  // pair of ports (seen from both ends, it is one link).
  std::set<std::string> nodes;
  std::set<std::pair<std::pair<std::string, std::string>, std::pair<std::string, std::string>>> seen;
  for (const auto& d : s.Devices) {
    if (nodes.insert(d.Name).second) s.Nodes.push_back(d.Name);
    for (const auto& n : d.Neighbours) {
      auto a = std::make_pair(d.Name, n.LocalPort), b = std::make_pair(n.Name, n.Port);
      // Ordering the two ends makes the key independent of who reports: A/e1 to B/e2 and B/e2 to
      // A/e1 both become (A/e1, B/e2). The first report wins, so where LLDP and CDP name the same
      // ends on one device, the link is labelled LLDP.
      auto key = a < b ? std::make_pair(a, b) : std::make_pair(b, a);
      if (!seen.insert(key).second) continue;
      s.Links.push_back({d.Name, n.Name, n.LocalPort + " - " + n.Port + " (" + n.Protocol + ")"});
    }
  }
  // Adds neighbours that have no device document, so both ends of each link exist as nodes.
  for (const auto& l : s.Links)
    if (nodes.insert(l.B).second) s.Nodes.push_back(l.B);

  // Uptimes, interface states and traffic from the metrics items.
  std::map<std::string, int64_t> uptimeAt;
  for (const auto& ir : items) {
    bool isInterfaceMetrics = false;
    std::map<uint32_t, TrafficSeries> series;
    std::string target;
    for (const auto& [seq, run] : ir.runs) {
      const json::Value* data = Member(&run, "data");
      const std::string t = TextOf(Member(data, "target"));
      const int64_t at = IntOf(Member(data, "sampleTimestampMs"), IntOf(Member(&run, "time")));
      std::optional<int64_t> up;
      // uptimeSeconds is preferred; centiseconds are divided down, so 12345 becomes 123.
      if (const json::Value* u = Member(data, "uptimeSeconds")) up = IntOf(u);
      else if (const json::Value* c = Member(data, "uptimeCentis")) up = IntOf(c) / 100;
      // Several items may report the same target, so the sample time decides, not the reading
      // order; on a tie the later read wins.
      if (up && !t.empty() && at >= uptimeAt[t]) {
        uptimeAt[t] = at;
        s.UptimeSecByTarget[t] = *up;
      }
      const json::Value* rows = Member(data, "interfaces");
      // Checked after the uptime step, so runs without interface rows still contribute their
      // uptime.
      if (!rows || !rows->IsArray()) continue;
      isInterfaceMetrics = true;
      target = t;
      for (const auto& row : rows->AsArray()) {
        const auto ifIndex = static_cast<uint32_t>(IntOf(Member(&row, "ifIndex")));
        TrafficSeries& ts = series[ifIndex];
        ts.IfIndex = ifIndex;
        TrafficPoint p;
        p.Seq = seq;
        p.TimeMs = at;
        p.InOctets = UintOf(Member(Member(&row, "octets"), "inDelta"));
        p.OutOctets = UintOf(Member(Member(&row, "octets"), "outDelta"));
        p.InErrors = UintOf(Member(Member(&row, "errors"), "inDelta"));
        p.OutErrors = UintOf(Member(Member(&row, "errors"), "outDelta"));
        ts.Points.push_back(p);
        // Runs are walked in ascending order, so within an item the newest run's state remains.
        s.IfStates[{t, ifIndex}] = {IntOf(Member(&row, "adminStatus")), IntOf(Member(&row, "operStatus"))};
      }
    }
    if (!isInterfaceMetrics) continue;
    const Device* dev = nullptr;
    for (const auto& d : s.Devices)
      if (std::find(d.Addresses.begin(), d.Addresses.end(), target) != d.Addresses.end()) dev = &d;
    for (auto& [ifIndex, ts] : series) {
      ts.Task = ir.task;
      ts.Item = ir.item;
      ts.Target = target;
      // Without a matching device the series is still kept, identified by target and ifIndex only.
      if (dev) {
        ts.DeviceId = dev->Id;
        ts.DeviceName = dev->Name;
        ts.IfName = TextOf(Member(Member(Member(&dev->Doc, "interfaces"), "ifName"), std::to_string(ifIndex)));
      }
      s.Traffic.push_back(std::move(ts));
    }
  }

  // The last stats push and the recent events.
  std::vector<std::pair<uint64_t, fs::path>> stats, events;
  using Files = std::vector<std::pair<uint64_t, fs::path>>;
  // Only files named by a non-zero number, such as "12.json", are taken, and they are put in
  // numeric order.
  for (auto [dir, list] : {std::pair<const char*, Files*>{"stats", &stats}, std::pair<const char*, Files*>{"events", &events}}) {
    for (const auto& f : Sorted(out / dir)) {
      if (uint64_t seq = Digits(f.stem().string()); seq && f.extension() == ".json") list->push_back({seq, f});
    }
    std::sort(list->begin(), list->end());
  }
  // Walks back from the newest file until one parses.
  for (auto it = stats.rbegin(); it != stats.rend() && !s.Stats; ++it) {
    s.Stats = LoadJson(it->second);
    s.StatsFile = it->second.filename().string();
  }
  // Newest first; files that do not parse do not count towards kMaxEvents.
  for (auto it = events.rbegin(); it != events.rend() && s.Events.size() < kMaxEvents; ++it)
    if (auto e = LoadJson(it->second)) s.Events.push_back({it->second.filename().string(), std::move(*e)});
  return s;
}

}  // namespace zv::devweb
