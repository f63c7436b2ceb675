// The entity inventory feature (collection worker thread): every physical
// entity of ENTITY-MIB's entPhysicalTable with its descriptive columns.
#include <string_view>

#include "base/utf8.h"
#include "plugins/inventory_agent/collectors/snmp/device_import/features.h"

namespace zv {
namespace {

// A single bulk walk drives one callback per column, and the cells of a row are gathered in a map
// under the row's index, so the columns may arrive interleaved. Text cells are trimmed on the way
// in, numeric ones converted. Which rows are reported is decided only after the walk, by whether
// the class column had a cell for that index.
constexpr std::string_view kEntPhysicalDescr = "1.3.6.1.2.1.47.1.1.1.1.2";
constexpr std::string_view kEntPhysicalContainedIn = "1.3.6.1.2.1.47.1.1.1.1.4";
constexpr std::string_view kEntPhysicalClass = "1.3.6.1.2.1.47.1.1.1.1.5";
constexpr std::string_view kEntPhysicalName = "1.3.6.1.2.1.47.1.1.1.1.7";
constexpr std::string_view kEntPhysicalHardwareRev = "1.3.6.1.2.1.47.1.1.1.1.8";
constexpr std::string_view kEntPhysicalFirmwareRev = "1.3.6.1.2.1.47.1.1.1.1.9";
constexpr std::string_view kEntPhysicalSoftwareRev = "1.3.6.1.2.1.47.1.1.1.1.10";
constexpr std::string_view kEntPhysicalSerialNum = "1.3.6.1.2.1.47.1.1.1.1.11";
constexpr std::string_view kEntPhysicalMfgName = "1.3.6.1.2.1.47.1.1.1.1.12";
constexpr std::string_view kEntPhysicalModelName = "1.3.6.1.2.1.47.1.1.1.1.13";
constexpr std::string_view kEntPhysicalIsFru = "1.3.6.1.2.1.47.1.1.1.1.16";

constexpr uint64_t kTruthValueTrue = 1;
constexpr uint64_t kTruthValueFalse = 2;

// As the identity's serial and model: Unicode white space is padding too.
std::string Trimmed(const SnmpPdu& p) { return std::string(utf8::TrimSpace(PduToString(p))); }

}  // namespace

Result<DeviceEntities> collectEntities(const ContextPtr& ctx, RunnerClient& client) {
  std::map<uint32_t, PhysicalEntity> rows;
  // Records that a class cell arrived, whatever its value, so a row whose class reads 0 still
  // counts.
  std::map<uint32_t, bool> classified;
  // The callback outlives this call, so it copies the member pointer but refers to the map, which
  // lives until the walk is over.
  auto text = [&](std::string_view root, std::string PhysicalEntity::*field) {
    return ColumnTable(std::string(root), [&rows, field](uint32_t i, const SnmpPdu& p) { rows[i].*field = Trimmed(p); });
  };
  Error e = client.BulkWalkColumns(
      ctx, {text(kEntPhysicalDescr, &PhysicalEntity::Descr),
            ColumnTable(std::string(kEntPhysicalContainedIn),
                        [&](uint32_t i, const SnmpPdu& p) { rows[i].ContainedIn = PduToUint(p); }),
            ColumnTable(std::string(kEntPhysicalClass),
                        [&](uint32_t i, const SnmpPdu& p) {
                          rows[i].Class = PduToUint(p);
                          classified[i] = true;
                        }),
            text(kEntPhysicalName, &PhysicalEntity::Name),
            text(kEntPhysicalHardwareRev, &PhysicalEntity::HardwareRev),
            text(kEntPhysicalFirmwareRev, &PhysicalEntity::FirmwareRev),
            text(kEntPhysicalSoftwareRev, &PhysicalEntity::SoftwareRev),
            text(kEntPhysicalSerialNum, &PhysicalEntity::SerialNum),
            text(kEntPhysicalMfgName, &PhysicalEntity::MfgName),
            text(kEntPhysicalModelName, &PhysicalEntity::ModelName),
            ColumnTable(std::string(kEntPhysicalIsFru), [&](uint32_t i, const SnmpPdu& p) {
              const uint64_t v = PduToUint(p);
              // Any other value leaves the field untouched: 1 gives true, 2 gives false, and 0
              // sets nothing.
              if (v == kTruthValueTrue || v == kTruthValueFalse) rows[i].IsFru = v == kTruthValueTrue;
            })});
  if (e) return e;
  DeviceEntities out;
  // Rows without a class cell are dropped here: an index that only sent a name is in the map but
  // not in the result. The kept entities are moved out, leaving the map's copies spent.
  for (auto& [index, entity] : rows)
    if (classified.count(index)) out.EntPhysical.emplace(index, std::move(entity));
  return out;
}

}  // namespace zv
