#pragma once
// zv-agentctl: calls one method of a running agent's JSON-RPC control API
// on 127.0.0.1, doing the api_sync_v2 handshake first.
#include <ostream>
#include <string>
#include <vector>

namespace zv::ctl {

inline constexpr int kDefaultPort = 4620;
inline constexpr double kDefaultTimeoutSec = 30;

enum ExitCode : int {
  kExitOk = 0,
  kExitRpcError = 1,    // the agent answered with an error
  kExitUsage = 2,       // bad command line or JSON-PARAMS
  kExitUnreachable = 3  // no answer from 127.0.0.1:PORT
};

// args are the command-line arguments without the program name. The result
// goes to out, messages to err; returns the process exit code.
int RunCtl(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

}  // namespace zv::ctl
