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

// One row of IP-MIB's ipAddressTable. AddrType is the family of the index
// ("ipv4", "ipv6", "ipv4z", "ipv6z"); the prefix length is none when the
// row's ipAddressPrefix is zeroDotZero or points outside
// ipAddressPrefixTable.
struct IpAddressRow {
  std::string AddrType;
  uint64_t IfIndex = 0;
  std::optional<uint64_t> PrefixLength;
  uint64_t Type = 0;    // ipAddressType: 1 unicast, 2 anycast, 3 broadcast
  uint64_t Origin = 0;  // ipAddressOrigin: 1 other, 2 manual, 4 dhcp, 5 linklayer, 6 random

  json::Value ToJson() const;
};

// The address table of every family by address text (IPv4 dotted, IPv6 as
// inet_ntop writes it, a zone as "%" and its number).
struct DeviceIpAddressTable {
  std::map<std::string, IpAddressRow> IpAddresses;

  json::Value ToJson() const;
};

// One row of entPhysicalTable, texts without the white space around them.
// IsFru is none unless the device answered a TruthValue (1 true, 2 false).
struct PhysicalEntity {
  std::string Descr;
  uint64_t ContainedIn = 0;
  uint64_t Class = 0;
  std::string Name;
  std::string HardwareRev;
  std::string FirmwareRev;
  std::string SoftwareRev;
  std::string SerialNum;
  std::string MfgName;
  std::string ModelName;
  std::optional<bool> IsFru;

  json::Value ToJson() const;
};

// The physical entities by entPhysicalIndex: every row that has an
// entPhysicalClass (a column every entity has); the other columns of a row
// without one are dropped.
struct DeviceEntities {
  std::map<uint32_t, PhysicalEntity> EntPhysical;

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
