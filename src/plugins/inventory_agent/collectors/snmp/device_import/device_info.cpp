// The device's identity (collection worker thread): one Get of the system,
// bridge, LLDP and CDP scalars, the chassis serial and model from the entity
// table, and the hardware address of the lowest-numbered interface.
#include <algorithm>
#include <optional>
#include <string_view>

#include "base/utf8.h"
#include "plugins/inventory_agent/collectors/snmp/device_import/features.h"
#include "plugins/inventory_agent/collectors/snmp/format/identifiers.h"

namespace zv {
namespace {

// Fills a DeviceInfo in three steps that treat failure differently: an error of the identity Get
// is returned, while the chassis look-up and the interface GetNext just leave their fields empty.
// collectDeviceInfo runs the steps over one RunnerClient, and collectEntityChassis writes its two
// fields into the same DeviceInfo. Answers are matched to fields by OID, not by position, after
// WithoutDot has brought them to the dotless form of these constants.
constexpr std::string_view kSysName = "1.3.6.1.2.1.1.5.0";
constexpr std::string_view kSysObjectId = "1.3.6.1.2.1.1.2.0";
constexpr std::string_view kSysServices = "1.3.6.1.2.1.1.7.0";
constexpr std::string_view kSysDescr = "1.3.6.1.2.1.1.1.0";
constexpr std::string_view kSnmpEngineId = "1.3.6.1.6.3.10.2.1.1.0";
constexpr std::string_view kDot1dBaseBridgeAddress = "1.3.6.1.2.1.17.1.1.0";
constexpr std::string_view kLldpLocChassisIdSubtype = "1.0.8802.1.1.2.1.3.1.0";
constexpr std::string_view kLldpLocChassisId = "1.0.8802.1.1.2.1.3.2.0";
constexpr std::string_view kLldpLocSysCapEnabled = "1.0.8802.1.1.2.1.3.6.0";
constexpr std::string_view kLldpXMedLocSerialNum = "1.0.8802.1.1.2.1.5.4795.1.2.5.0";
constexpr std::string_view kLldpXMedLocMfgName = "1.0.8802.1.1.2.1.5.4795.1.2.6.0";
constexpr std::string_view kLldpXMedLocModelName = "1.0.8802.1.1.2.1.5.4795.1.2.7.0";
constexpr std::string_view kCdpGlobalDeviceId = "1.3.6.1.4.1.9.9.23.1.3.4.0";
constexpr std::string_view kCdpGlobalDeviceIdFormat = "1.3.6.1.4.1.9.9.23.1.3.7.0";

// Columns without an instance: the class column is walked, the other two get the chosen row's
// index appended, as in "….11" + ".2".
constexpr std::string_view kEntPhysicalClass = "1.3.6.1.2.1.47.1.1.1.1.5";
constexpr std::string_view kEntPhysicalSerialNum = "1.3.6.1.2.1.47.1.1.1.1.11";
constexpr std::string_view kEntPhysicalModelName = "1.3.6.1.2.1.47.1.1.1.1.13";
constexpr uint64_t kEntPhysicalClassChassis = 3;

// Also a column, so GetNext from here gives the row with the lowest interface index.
constexpr std::string_view kIfPhysAddress = "1.3.6.1.2.1.2.2.1.6";

// Removes one leading dot at most. The result is a view into the argument, so it must not outlive
// the PDU it came from.
std::string_view WithoutDot(std::string_view name) {
  if (!name.empty() && name[0] == '.') name.remove_prefix(1);
  return name;
}

// Unicode's white space too: a no-break or ideographic space around a
// serial number is padding, not part of it.
std::string TrimSpace(const std::string& s) { return std::string(utf8::TrimSpace(s)); }

}  // namespace

// Finds the chassis row first, then asks for that row alone. With classes 1=10, 2=3 and 5=3 it
// reads the serial and model of row 2.
void collectEntityChassis(const ContextPtr& ctx, RunnerClient& client, DeviceInfo& info) {
  std::optional<uint32_t> chassis;
  Error walk = client.WalkTable(ctx, std::string(kEntPhysicalClass), [&](uint32_t index, const SnmpPdu& p) {
    // Keeps the minimum explicitly, so the choice does not depend on the order of rows; the
    // optional tells "none yet" from index 0.
    if (PduToUint(p) == kEntPhysicalClassChassis && (!chassis || index < *chassis)) chassis = index;
  });
  // A failed walk discards even a chassis already found.
  if (walk || !chassis) return;

  const std::string serialOid = std::string(kEntPhysicalSerialNum) + "." + std::to_string(*chassis);
  const std::string modelOid = std::string(kEntPhysicalModelName) + "." + std::to_string(*chassis);
  auto got = client.Get(ctx, {serialOid, modelOid});
  if (!got.ok()) return;
  for (const SnmpPdu& p : got.value()) {
    // Matching by name lets one value be missing without costing the other.
    std::string_view name = WithoutDot(p.Name);
    if (name == serialOid) info.EntPhysicalSerialNum = TrimSpace(PduToString(p));
    if (name == modelOid) info.EntPhysicalModelName = TrimSpace(PduToString(p));
  }
}

Result<DeviceInfo> collectDeviceInfo(const ContextPtr& ctx, RunnerClient& client) {
  // Built once and then only read. An OID added here also needs a branch in the loop below, or its
  // answer is dropped.
  static const std::vector<std::string> kIdentity = {
      std::string(kSysName),           std::string(kSysObjectId),           std::string(kSysServices),
      std::string(kSysDescr),          std::string(kSnmpEngineId),          std::string(kDot1dBaseBridgeAddress),
      std::string(kLldpLocChassisIdSubtype), std::string(kLldpLocChassisId), std::string(kLldpLocSysCapEnabled),
      std::string(kLldpXMedLocSerialNum),    std::string(kLldpXMedLocMfgName), std::string(kLldpXMedLocModelName),
      std::string(kCdpGlobalDeviceId),       std::string(kCdpGlobalDeviceIdFormat),
  };
  auto got = client.Get(ctx, kIdentity);
  if (!got.ok()) return got.error();

  DeviceInfo info;
  // Held in locals because an id can be formatted only once its subtype is known, and the two
  // arrive as separate answers.
  int64_t chassisSubtype = 0;
  std::string chassisHex;
  std::string cdpId;
  int64_t cdpFormat = 0;
  // Exception values (no such object or instance) carry no value, so every
  // conversion below gives the empty value for them.
  for (const SnmpPdu& p : got.value()) {
    const std::string_view name = WithoutDot(p.Name);
    if (name == kSysName) info.SysName = PduToString(p);
    else if (name == kSysObjectId) info.SysObjectId = PduToString(p);
    else if (name == kSysServices) info.SysServices = int64_t(PduToUint(p));
    else if (name == kSysDescr) info.SysDescr = PduToString(p);
    else if (name == kSnmpEngineId) info.EngineId = PduToHexString(p);
    else if (name == kDot1dBaseBridgeAddress) info.Dot1dBaseBridgeAddress = PduToHexStringSeparated(p);
    else if (name == kLldpLocChassisIdSubtype) chassisSubtype = int64_t(PduToUint(p));
    else if (name == kLldpLocChassisId) chassisHex = PduToHexString(p);
    else if (name == kLldpLocSysCapEnabled) info.LldpLocSysCapEnabled = parseSystemCapability(PduToHexString(p));
    else if (name == kLldpXMedLocSerialNum) info.LldpXMedLocSerialNum = PduToString(p);
    else if (name == kLldpXMedLocMfgName) info.LldpXMedLocMfgName = PduToString(p);
    else if (name == kLldpXMedLocModelName) info.LldpXMedLocModelName = PduToString(p);
    else if (name == kCdpGlobalDeviceId) cdpId = PduToString(p);
    else if (name == kCdpGlobalDeviceIdFormat) cdpFormat = int64_t(PduToUint(p));
  }
  // Either half is enough: subtype 4 alone is kept with an empty id, an id alone with subtype 0.
  // Subtype 0 therefore counts as absent.
  if (chassisSubtype != 0 || !chassisHex.empty())
    info.LldpLocChassis = LldpChassisId{chassisSubtype, formatChassisId(chassisSubtype, chassisHex)};
  // Same rule, but here the id comes first and the format second.
  if (!cdpId.empty() || cdpFormat != 0) info.CdpGlobalDevice = CdpDeviceId{cdpId, cdpFormat};

  collectEntityChassis(ctx, client, info);

  // Only the lowest-numbered interface counts, even when its address is
  // empty (a loopback): the next interfaces are not consulted.
  const std::string ifPhysAddress(kIfPhysAddress);
  if (auto first = client.GetNext(ctx, {ifPhysAddress}); first.ok() && !first.value().empty()) {
    const SnmpPdu& p = first.value().front();
    // GetNext may run past the column, for example to "….2.2.1.7.1"; the appended dot makes the
    // whole column number match, so 6 does not accept 60.
    if (WithoutDot(p.Name).starts_with(ifPhysAddress + ".")) info.IfPhysAddress = PduToHexStringSeparated(p);
  }
  return info;
}

}  // namespace zv
