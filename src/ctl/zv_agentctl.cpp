// zv-agentctl METHOD [JSON-PARAMS]: one call to the agent's control API.
#include <iostream>

#include "ctl/ctl.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  return zv::ctl::RunCtl(args, std::cout, std::cerr);
}
