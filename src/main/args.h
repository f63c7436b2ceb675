#pragma once
// The agent's command line: one or two leading dashes, a value after a
// blank or after '='; boolean options take no value (or =true / =false).
#include <cstdint>
#include <string>
#include <variant>
#include <vector>

namespace zv {

struct Args {
  std::string configFileName;
  std::string zvIdentityFileName;
  std::string zvConfigFileName;
  bool version = false;
  uint16_t rpcPort = 4620;
  bool rpcVerbose = false;
  std::string logFileName;
};

// Not a run: print `text` to the given stream and exit with `code` (0 for
// help, 2 for a bad command line).
struct ArgsExit {
  int code;
  std::string text;
  bool toStderr;
};

std::variant<Args, ArgsExit> ParseArgs(const std::vector<std::string>& argv);
std::string Usage(const std::string& program);

}  // namespace zv
