#pragma once
// Values fixed when the program is built.
#include <string>

namespace zv {

struct BuildInfo {
  std::string version;
  std::string commit;
  std::string date;
  std::string time;
  std::string user;
};

const BuildInfo& GetBuildInfo();

// Up to four lines, each only when its value is set:
// "Build version: ...", "Build commit: ...", "Build time: DATE TIME",
// "Build user: ...".
std::string VersionLines(const BuildInfo& b = GetBuildInfo());

}  // namespace zv
