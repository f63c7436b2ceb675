#pragma once
// The records of a device import that describe the device itself: its
// identity, its interfaces (with the interface stack) and its IPv4
// addresses, plus the interfaces cache kept between runs of one collection
// item. Built on the collection's worker thread; a cache and the maps it
// points to are immutable once built, because the response of the run that
// built it and later (possibly overlapping) runs share them.
//
// JSON: members in declaration order; text, zero numbers and empty or absent
// maps are omitted; nested records are always written ({} when empty); map
// keys are the decimal text of the key in byte order ("10" before "9").
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "json/json.h"

namespace zv {

struct LldpChassisId {
  int64_t IdSubtype = 0;
  std::string Id;

  json::Value ToJson() const;
};

struct CdpDeviceId {
  std::string Id;
  int64_t Format = 0;

  json::Value ToJson() const;
};

struct DeviceInfo {
  std::string EntPhysicalSerialNum;
  std::string EntPhysicalModelName;
  std::string Dot1dBaseBridgeAddress;
  std::string LldpXMedLocSerialNum;
  std::string LldpXMedLocMfgName;
  std::string LldpXMedLocModelName;
  LldpChassisId LldpLocChassis;
  // Capability numbers; none when the device did not send the bit map.
  std::optional<std::vector<int64_t>> LldpLocSysCapEnabled;
  CdpDeviceId CdpGlobalDevice;
  std::string EngineId;
  std::string IfPhysAddress;
  std::string SysName;
  std::string SysObjectId;
  int64_t SysServices = 0;
  std::string SysDescr;

  json::Value ToJson() const;
};

// The two index arcs of an ifStackTable row.
struct IfStackTableKey {
  int32_t IfStackHigherLayer = 0;
  int32_t IfStackLowerLayer = 0;

  bool operator==(const IfStackTableKey&) const = default;
  json::Value ToJson() const;
  Error FromJson(const json::Value& v);
};

// Interface tables keyed by ifIndex, and the stack tables keyed by the
// FNV-1a hash of the row's two index arcs. A map that a collection did not
// fill is absent (as opposed to present and empty), so that merging the
// stack result with the interface result keeps both.
struct DeviceInterfaces {
  template <typename V>
  using Table = std::optional<std::map<uint32_t, V>>;

  Table<std::string> IfPhysAddress;
  Table<uint64_t> IfType;
  Table<std::string> IfName;
  Table<std::string> IfAlias;
  Table<std::string> IfDescr;
  Table<uint64_t> IfSpeedBps;
  Table<IfStackTableKey> IfStackTableKeys;
  Table<uint64_t> IfStackStatus;

  bool operator==(const DeviceInterfaces&) const = default;
  json::Value ToJson() const;
  Error FromJson(const json::Value& v);
};

// ipAddress and netmask by ifIndex, as dotted-decimal text.
struct DeviceIpAddresses {
  std::map<uint32_t, std::string> IpAddress;
  std::map<uint32_t, std::string> Netmask;

  json::Value ToJson() const;
};

// The interface tables as last walked, and the ifTableLastChange value read
// when they were walked. Never changed once built; the stack maps of State
// are always absent.
struct InterfacesCache {
  uint64_t LastChange = 0;
  std::shared_ptr<const DeviceInterfaces> State;

  json::Value ToJson() const;
  Error FromJson(const json::Value& v);
};

}  // namespace zv
