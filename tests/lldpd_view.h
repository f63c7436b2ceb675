/*
 * Brings two accounts of the same neighbours into one map type, keyed by local interface name, so
 * that a test can compare them with ==. One reader runs lldpcli and walks its nested lists; the
 * other joins the separate columns of an import's JSON record by the key they share. Both write
 * subtypes as lldpcli's names and capabilities as numbers, and both turn a missing text into an
 * empty string, so that absent matches absent.
 */
#pragma once
// lldpd's own view of a lab router's neighbours, read with lldpcli inside
// the router's namespace, and the comparison of an import's LLDP record
// with it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "json/json.h"
#include "lab/lab.h"

namespace zv::testing {

struct LldpdNeighbour {
  std::string via;  // "LLDP", "CDPv2", ...; not in LLDP-MIB, so not compared
  std::string chassisType, chassisId, sysName, sysDescr;
  std::string portType, portId, portDescr;
  std::vector<int64_t> capsSupported, capsEnabled;
  // The capability lists compare position by position, so both sides need the same order:
  // ReadLldpd sorts its lists ascending, while NeighboursOfRecord keeps the order of the record.
  bool operator==(const LldpdNeighbour& o) const {
    return chassisType == o.chassisType && chassisId == o.chassisId && sysName == o.sysName &&
           sysDescr == o.sysDescr && portType == o.portType && portId == o.portId && portDescr == o.portDescr &&
           capsSupported == o.capsSupported && capsEnabled == o.capsEnabled;
  }
};

inline void PrintTo(const LldpdNeighbour& n, std::ostream* os) {
  *os << "{via " << n.via << ", chassis " << n.chassisType << " " << n.chassisId << ", name " << n.sysName
      << ", descr " << n.sysDescr << ", port " << n.portType << " " << n.portId << " (" << n.portDescr << "), caps";
  for (int64_t c : n.capsSupported) *os << " " << c;
  *os << " enabled";
  for (int64_t c : n.capsEnabled) *os << " " << c;
  *os << "}";
}

// Local interface name -> the neighbour lldpd knows on it (the lab has one
// per link).
using LldpdView = std::map<std::string, LldpdNeighbour>;

// Returns standard output only and drops the exit status. A command that cannot be started gives
// the same empty string as one that prints nothing, so callers can judge only by the text.
inline std::string RunShell(const std::string& cmd) {
  std::string out;
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    char buf[4096];
    while (size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    ::pclose(p);
  }
  return out;
}

// The first "value" of a json0 list member ("" when absent).
inline std::string First(const json::Value& o, const char* key, const char* field = "value") {
  const json::Value* list = o.Find(key);
  if (!list || !list->IsArray() || list->AsArray().empty()) return "";
  const json::Value* v = list->AsArray().front().Find(field);
  return v && v->IsString() ? v->Text() : "";
}

// LLDP capability numbers by lldpcli's names.
inline int64_t CapabilityNumber(const std::string& name) {
  static const std::map<std::string, int64_t> kNumbers = {{"Other", 0}, {"Repeater", 1}, {"Bridge", 2},
                                                          {"Wlan", 3},  {"Router", 4},   {"Tel", 5},
                                                          {"Docsis", 6}, {"Station", 7}};
  auto it = kNumbers.find(name);
  return it == kNumbers.end() ? -1 : it->second;
}

// `lldpcli show neighbors -f json0` (the format whose shape does not depend
// on the number of entries) of one lab router.
inline LldpdView ReadLldpd(const lab::Router& r) {
  // Standard error is discarded so that it cannot mix with the JSON; a failing lldpcli then shows
  // up below as text that does not parse.
  const std::string out = RunShell("ip netns exec " + std::string(r.netns) + " lldpcli -u " + lab::LldpdSocket(r.agent.name) +
                                   " show neighbors -f json0 2>/dev/null");
  LldpdView view;
  auto doc = json::Parse(out);
  if (!doc.ok()) {
    ADD_FAILURE() << "lldpcli printed no JSON: " << out;
    return view;
  }
  const json::Value* lldp = doc->Find("lldp");
  // Valid JSON without an interface list is an empty view and no test failure, unlike output that
  // does not parse.
  if (!lldp || !lldp->IsArray() || lldp->AsArray().empty()) return view;
  const json::Value* ifs = lldp->AsArray().front().Find("interface");
  if (!ifs || !ifs->IsArray()) return view;
  for (const json::Value& i : ifs->AsArray()) {
    LldpdNeighbour n;
    n.via = i.Find("via") ? i.Find("via")->Text() : "";
    if (const json::Value* ch = i.Find("chassis"); ch && ch->IsArray() && !ch->AsArray().empty()) {
      const json::Value& c = ch->AsArray().front();
      n.chassisType = First(c, "id", "type");
      n.chassisId = First(c, "id");
      n.sysName = First(c, "name");
      n.sysDescr = First(c, "descr");
      if (const json::Value* caps = c.Find("capability"); caps && caps->IsArray())
        for (const json::Value& cap : caps->AsArray()) {
          // A name outside the table becomes -1 and stays in the list instead of vanishing. With
          // Bridge present but off and Router on, the lists end up as supported {2, 4} and enabled
          // {4}.
          const int64_t number = CapabilityNumber(cap.Find("type") ? cap.Find("type")->Text() : "");
          n.capsSupported.push_back(number);
          if (const json::Value* e = cap.Find("enabled"); e && e->IsBool() && e->AsBool()) n.capsEnabled.push_back(number);
        }
      std::sort(n.capsSupported.begin(), n.capsSupported.end());
      std::sort(n.capsEnabled.begin(), n.capsEnabled.end());
    }
    if (const json::Value* po = i.Find("port"); po && po->IsArray() && !po->AsArray().empty()) {
      const json::Value& p = po->AsArray().front();
      n.portType = First(p, "id", "type");
      n.portId = First(p, "id");
      n.portDescr = First(p, "descr");
    }
    // Keyed by interface, so a second entry for the same interface would replace the first.
    view[i.Find("name") ? i.Find("name")->Text() : ""] = n;
  }
  return view;
}

inline int64_t IntOr(const json::Value& v, int64_t otherwise) {
  auto n = v.GetInt64();
  return n.ok() ? n.value() : otherwise;
}

// The neighbours of an import's LLDP record (its JSON), by the name of the
// local port they were seen on.
inline LldpdView NeighboursOfRecord(const json::Value& lldp) {
  // Each member of the record is one column, an object from a key to that column's value. The
  // lambdas below look up one cell each and give an empty result when the column or the key is
  // missing.
  LldpdView view;
  auto text = [&](const char* map, const std::string& key) -> std::string {
    const json::Value* m = lldp.Find(map);
    const json::Value* v = m ? m->Find(key) : nullptr;
    return v && v->IsString() ? v->Text() : "";
  };
  auto caps = [&](const char* map, const std::string& key) {
    std::vector<int64_t> out;
    const json::Value* m = lldp.Find(map);
    const json::Value* v = m ? m->Find(key) : nullptr;
    if (v && v->IsArray())
      for (const json::Value& c : v->AsArray()) out.push_back(IntOr(c, -1));
    return out;
  };
  // Chassis and port id subtypes by lldpcli's names.
  auto subtypeName = [&](const char* map, const std::string& key, bool chassis) -> std::string {
    const json::Value* m = lldp.Find(map);
    const json::Value* v = m ? m->Find(key) : nullptr;
    // A missing subtype reads as 0, which is outside 1 to 7 and so becomes "", the same text First
    // gives for an absent id.
    const int64_t st = v ? IntOr(*v, 0) : 0;
    if (chassis) {
      // The two numberings differ, so the tables cannot be shared: "mac" is 4 for a chassis id but
      // 3 for a port id.
      static const char* kNames[] = {"", "chassis", "ifalias", "port", "mac", "ip", "ifname", "local"};
      return st >= 1 && st <= 7 ? kNames[st] : "";
    }
    static const char* kNames[] = {"", "ifalias", "port", "mac", "ip", "ifname", "agentcid", "local"};
    return st >= 1 && st <= 7 ? kNames[st] : "";
  };
  const json::Value* names = lldp.Find("lldpRemSysName");
  const json::Value* chassis = lldp.Find("lldpRemChassisId");
  // Used as a set: the union of the keys of both columns, so a neighbour that sent no system name
  // is still found through its chassis id.
  std::map<std::string, bool> keys;
  for (const json::Value* m : {names, chassis})
    if (m && m->IsObject())
      for (const auto& [k, v] : m->AsObject()) keys[k] = true;
  for (const auto& [key, unused] : keys) {
    LldpdNeighbour n;
    n.chassisType = subtypeName("lldpRemChassisIdSubtype", key, true);
    n.chassisId = text("lldpRemChassisId", key);
    n.sysName = text("lldpRemSysName", key);
    n.sysDescr = text("lldpRemSysDesc", key);
    n.portType = subtypeName("lldpRemPortIdSubtype", key, false);
    n.portId = text("lldpRemPortId", key);
    n.portDescr = text("lldpRemPortDesc", key);
    n.capsSupported = caps("lldpRemSysCapSupported", key);
    n.capsEnabled = caps("lldpRemSysCapEnabled", key);
    // The same key picks the local port's description, which serves as the interface name that
    // ReadLldpd uses for its keys.
    view[text("lldpLocPortDesc", key)] = n;
  }
  return view;
}

}  // namespace zv::testing
