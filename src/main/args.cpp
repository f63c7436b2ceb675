/*
 * Turns the argument vector into either a filled Args or an ArgsExit holding the text, stream and
 * code to end with. ParseArgs walks the arguments once, looking a name up among the booleans first
 * and then among the options that take a value, whose setters write straight into the Args to be
 * returned. The first bad argument or help request ends the walk. The option list that Usage
 * prints is a separate table, so a new option has to go into both it and one of the lookup maps.
 */
#include "main/args.h"

#include <fmt/format.h>

#include <charconv>
#include <functional>
#include <map>
#include <optional>

namespace zv {

namespace {

struct Option {
  const char* name;
  const char* kind;  // "string", "uint" or "" for booleans
  const char* help;
  const char* def;   // shown as (default ...) when set
};

// Usage prints the entries in this order. The "4620" here is only text: the value in force is the
// initialiser of Args::rpcPort, and the two must be changed together.
const Option kOptions[] = {
    {"config-file", "string", "Configuration file name", nullptr},
    {"logger", "string", "Base inventory agent log file name", nullptr},
    {"rpc-port", "uint", "RPC port to listen", "4620"},
    {"rpc-verbose", "", "Print RPC conversation(s)", nullptr},
    {"version", "", "Print version and exit", nullptr},
    {"zv-config-file", "string", "Zentrova agent configuration file name", nullptr},
    {"zv-identity-file", "string", "Zentrova agent identity file name", nullptr},
};

// Accepts just these spellings. Anything else, such as "yes", "tRUE" or an empty value, gives
// nullopt, which the caller must keep apart from a parsed false.
std::optional<bool> ParseBool(const std::string& v) {
  if (v == "1" || v == "t" || v == "T" || v == "TRUE" || v == "true" || v == "True") return true;
  if (v == "0" || v == "f" || v == "F" || v == "FALSE" || v == "false" || v == "False") return false;
  return std::nullopt;
}

}  // namespace

std::string Usage(const std::string& program) {
  std::string out = fmt::format("Usage of {}:\n", program);
  for (const auto& o : kOptions) {
    out += fmt::format("  -{}", o.name);
    if (*o.kind) out += fmt::format(" {}", o.kind);
    out += fmt::format("\n    \t{}", o.help);
    if (o.def) out += fmt::format(" (default {})", o.def);
    out += "\n";
  }
  return out;
}

std::variant<Args, ArgsExit> ParseArgs(const std::vector<std::string>& argv) {
  std::string program = argv.empty() ? "zv-inventory-agent" : argv[0];
  if (auto slash = program.rfind('/'); slash != std::string::npos) program = program.substr(slash + 1);
  auto bad = [&](const std::string& msg) -> ArgsExit { return {2, msg + "\n" + Usage(program), true}; };

  Args a;
  // A setter returns nullopt when it took the value, or the reason that goes at the end of the
  // "invalid value" message.
  std::map<std::string, std::function<std::optional<std::string>(const std::string&)>> setters = {
      {"config-file", [&](const std::string& v) { a.configFileName = v; return std::optional<std::string>(); }},
      {"zv-identity-file", [&](const std::string& v) { a.zvIdentityFileName = v; return std::optional<std::string>(); }},
      {"zv-config-file", [&](const std::string& v) { a.zvConfigFileName = v; return std::optional<std::string>(); }},
      {"logger", [&](const std::string& v) { a.logFileName = v; return std::optional<std::string>(); }},
      {"rpc-port",
       [&](const std::string& v) -> std::optional<std::string> {
         uint64_t port = 0;
         // from_chars takes no sign or leading blank for an unsigned type and stops at the first
         // character that is not a digit: "12ab" yields 12 with p at 'a', so p must also have
         // reached the end.
         auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), port);
         if (v.empty() || ec != std::errc() || p != v.data() + v.size()) return "parse error";
         // Larger numbers would wrap to another port.
         if (port > 65535) return "value out of range (0-65535)";
         a.rpcPort = static_cast<uint16_t>(port);
         return std::nullopt;
       }},
  };
  std::map<std::string, bool*> bools = {{"version", &a.version}, {"rpc-verbose", &a.rpcVerbose}};

  for (size_t i = 1; i < argv.size(); ++i) {
    const std::string& arg = argv[i];
    if (arg == "--") {
      if (i + 1 < argv.size()) return bad(fmt::format("unexpected argument: {}", argv[i + 1]));
      break;
    }
    if (arg.size() < 2 || arg[0] != '-') return bad(fmt::format("unexpected argument: {}", arg));
    size_t dashes = arg[1] == '-' ? 2 : 1;
    std::string body = arg.substr(dashes);
    // Up to two dashes are gone by now, so "---version" leaves "-version" and is refused here.
    if (body.empty() || body[0] == '-' || body[0] == '=') return bad(fmt::format("bad flag syntax: {}", arg));
    std::string name = body;
    std::optional<std::string> value;
    // Only the first '=' splits, so a value may contain more of them. "-config-file=" gives a
    // value that is present but empty, and the next argument is not consumed.
    if (auto eq = body.find('='); eq != std::string::npos) {
      name = body.substr(0, eq);
      value = body.substr(eq + 1);
    }
    if (name == "h" || name == "help") return ArgsExit{0, Usage(program), false};
    if (auto b = bools.find(name); b != bools.end()) {
      // A bare boolean never takes the next argument: "-version false" sets version, then fails on
      // "false" as an unexpected argument.
      if (!value) {
        *b->second = true;
        continue;
      }
      auto v = ParseBool(*value);
      if (!v) return bad(fmt::format("invalid boolean value \"{}\" for -{}: parse error", *value, name));
      *b->second = *v;
      continue;
    }
    auto s = setters.find(name);
    if (s == setters.end()) return bad(fmt::format("flag provided but not defined: -{}", name));
    if (!value) {
      if (i + 1 >= argv.size()) return bad(fmt::format("flag needs an argument: -{}", name));
      // The next argument is taken whatever it looks like, even with a leading dash; the increment
      // keeps the loop from reading it again as an option.
      value = argv[++i];
    }
    if (auto err = s->second(*value)) return bad(fmt::format("invalid value \"{}\" for flag -{}: {}", *value, name, *err));
  }
  return a;
}

}  // namespace zv
