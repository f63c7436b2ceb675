/*
 * Builds the printable version text; either a date or a time is enough to produce the build time
 * line.
 */
#include "core/build_info.h"

namespace zv {

std::string VersionLines(const BuildInfo& b) {
  std::string out;
  if (!b.version.empty()) out += "Build version: " + b.version + "\n";
  if (!b.commit.empty()) out += "Build commit: " + b.commit + "\n";
  if (!b.date.empty() || !b.time.empty()) out += "Build time: " + b.date + " " + b.time + "\n";
  if (!b.user.empty()) out += "Build user: " + b.user + "\n";
  return out;
}

}  // namespace zv
