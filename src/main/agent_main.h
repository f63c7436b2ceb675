#pragma once
// The program entry: reads the input files, points the log at its file,
// builds the thread context, creates the agent plugin, starts the control
// server, prints the start-up header and runs the main loop.
#include <cstdint>
#include <optional>
#include <string>

#include "json/json.h"
#include "main/args.h"

namespace zv {

struct ZvIdentity {
  int64_t agentId = 0;
  std::string agentToken;
};

// The fatal path: message to stderr (with a line feed), the error reporter
// when one is installed (component "main", with a stack), exit code 1, no
// clean-up.
template <typename... A>
[[noreturn]] void fatal(fmt::format_string<A...> f, A&&... args);
[[noreturn]] void FatalText(std::string text);

Result<ZvIdentity> ParseZvIdentity(std::string_view bytes);
std::string HeaderText(const json::Value& activeConfig, int64_t agentId);
// The start-up sequence; returns the process's exit code.
int run(const Args& args);
int AgentMain(int argc, char** argv);

template <typename... A>
void fatal(fmt::format_string<A...> f, A&&... args) {
  FatalText(fmt::format(f, std::forward<A>(args)...));
}

}  // namespace zv
