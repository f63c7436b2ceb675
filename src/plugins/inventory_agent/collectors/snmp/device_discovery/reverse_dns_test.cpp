// Reverse look-ups against the loopback responder, never the machine's own
// resolver: every case names its servers, or makes no look-up at all.
#include "plugins/inventory_agent/collectors/snmp/device_discovery/reverse_dns.h"

#include <arpa/inet.h>
#include <arpa/nameser.h>
#include <netdb.h>
#include <netinet/in.h>
#include <resolv.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <functional>
#include <future>
#include <optional>
#include <thread>

#include "plugins/inventory_agent/collectors/snmp/device_discovery/testing/fake_dns.h"

namespace zv {
namespace {

using namespace std::chrono_literals;
using testing::FakeDnsServer;
using Behaviour = FakeDnsServer::Behaviour;

// Generous on purpose: a look-up bounded by a time-out of a second or two
// must end well within this however loaded the machine is.
constexpr auto kLookupBound = 30s;

// Keys are either addresses or ready-made reverse names: 2.1.18.198.in-addr.arpa answers for
// 198.18.1.2. Two rows with the same address give two PTR records, and their order matters to the
// FirstOfSeveral and Several cases. Some names end in a dot and some do not; the tests expect both
// kinds back without it.
const FakeDnsServer::Table kTable = {
    {"198.51.100.7", "router7.example.net"},
    {"2.1.18.198.in-addr.arpa", "edge.example.org."},
    {"198.51.100.9", "printer.example.net."},
    {"198.51.100.20", "first.example.net"},
    {"198.51.100.20", "second.example.net"},
    {"2001:db8::1", "v6host.example.net"},
    {"198.51.100.30", "odd name!.example.net"},
};

// Waits for what the responder records on its own side, which may lag behind a look-up that has
// already ended. The condition is tested before the clock, so one that holds at once costs no
// sleep, and one that never holds gives false after about a minute.
bool eventually(const std::function<bool()>& cond) {
  auto end = std::chrono::steady_clock::now() + 1min;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

std::unique_ptr<FakeDnsServer> startServer(const std::string& ip = "127.0.0.1",
                                           const FakeDnsServer::Table& table = kTable) {
  auto s = FakeDnsServer::Start(ip, 0, table);
  if (!s.ok()) {
    // ASSERT macros cannot be used in a function that returns a value, so the failure is recorded
    // and nullptr returned; callers must check the pointer before using it.
    ADD_FAILURE() << s.error().Message();
    return nullptr;
  }
  return std::move(*s);
}

// The look-up on another thread, so that one which never ends fails the test
// instead of hanging it.
std::string resolveBounded(const std::string& address, std::chrono::milliseconds timeout,
                           const ReverseDnsOptions& opts) {
  // std::launch::async matters: a deferred task would make wait_for return at once with a status
  // other than ready, and the test would abort. The lambda copies its arguments, so the thread
  // does not depend on the caller's.
  auto f = std::async(std::launch::async, [=] { return resolveReverseDns(address, timeout, opts); });
  // Returning early is no way out here: the destructor of a future from std::async waits for its
  // thread, so the test would hang after all.
  if (f.wait_for(kLookupBound) != std::future_status::ready) {
    ADD_FAILURE() << "the look-up of " << address << " has not ended after " << kLookupBound.count() << " s";
    // abort does not flush stdio, and the failure message just written could be lost.
    std::fflush(stdout);
    std::abort();  // the thread cannot be stopped and still uses the responder
  }
  return f.get();
}

struct LookupCase {
  const char* name;
  std::string address;
  Behaviour behaviour;
  bool compress;
  bool disabled;
  // Zero stands for the resolver's own default of 2 s.
  std::chrono::milliseconds timeout;
  std::string want;
  bool asked;  // whether the responder is to see a query
};

// GoogleTest finds this by argument-dependent look-up when it prints a parameter; without it the
// output would be a dump of the struct's bytes.
void PrintTo(const LookupCase& c, std::ostream* os) { *os << c.name; }

class LookupTest : public ::testing::TestWithParam<LookupCase> {};

// Checks both sides of a look-up: the name returned, and whether the responder saw a question for
// the right reverse name. The second part tells a refusal before any query from a query that
// brought no usable answer, since both return "".
TEST_P(LookupTest, AgainstResponder) {
  const LookupCase& c = GetParam();
  auto server = startServer();
  ASSERT_TRUE(server);
  server->SetBehaviour(c.behaviour);
  server->SetCompressNames(c.compress);
  ReverseDnsOptions opts{{server->Server()}, c.disabled};

  EXPECT_EQ(resolveBounded(c.address, c.timeout, opts), c.want);

  if (c.asked) {
    EXPECT_TRUE(eventually([&] { return server->Queries() >= 1; }));
    // Built from the address, so the long and the short spelling of one IPv6 address are both held
    // to the question that was really sent.
    std::string reverse = testing::ReverseName(c.address);
    EXPECT_TRUE(eventually([&] { return server->LastQuestion() == reverse; }))
        << "asked " << server->LastQuestion() << ", not " << reverse;
  } else {
    // A look-up that answers proves the responder has read everything sent
    // before it: one socket, read in order.
    server->SetBehaviour(Behaviour::kAnswer);
    EXPECT_EQ(resolveBounded("198.51.100.7", 5s, ReverseDnsOptions{{server->Server()}, false}),
              "router7.example.net");
    // The control look-up accounts for the single query: the resolver makes one try per server.
    // Had the case sent one as well, the count would be 2.
    EXPECT_EQ(server->Queries(), 1u) << "the case itself sent a query";
  }
}

// The cases with asked set to false stop before the network: the text is no address, or look-ups
// are disabled. Those with a misbehaving responder expect "" although the table knows the address.
// The lambda turns each case's name into part of the test's name, so names must be unique and made
// of letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, LookupTest,
    ::testing::Values(
        LookupCase{"Ipv4Known", "198.51.100.7", Behaviour::kAnswer, true, false, 5s, "router7.example.net", true},
        LookupCase{"OwnerNameInFull", "198.51.100.7", Behaviour::kAnswer, false, false, 5s, "router7.example.net",
                   true},
        LookupCase{"TableByReverseName", "198.18.1.2", Behaviour::kAnswer, true, false, 5s, "edge.example.org", true},
        LookupCase{"TrailingDotGone", "198.51.100.9", Behaviour::kAnswer, true, false, 5s, "printer.example.net",
                   true},
        LookupCase{"FirstOfSeveral", "198.51.100.20", Behaviour::kAnswer, true, false, 5s, "first.example.net", true},
        // c-ares refuses a PTR name with characters no host name has.
        LookupCase{"NotAHostName", "198.51.100.30", Behaviour::kAnswer, true, false, 5s, "", true},
        LookupCase{"Ipv4Unknown", "198.51.100.8", Behaviour::kAnswer, true, false, 5s, "", true},
        LookupCase{"Ipv6Known", "2001:db8::1", Behaviour::kAnswer, true, false, 5s, "v6host.example.net", true},
        LookupCase{"Ipv6KnownOtherSpelling", "2001:0db8:0:0:0:0:0:0001", Behaviour::kAnswer, true, false, 5s,
                   "v6host.example.net", true},
        LookupCase{"Ipv6Unknown", "2001:db8::2", Behaviour::kAnswer, true, false, 5s, "", true},
        LookupCase{"HostName", "core-sw1.example.net", Behaviour::kAnswer, true, false, 5s, "", false},
        LookupCase{"Empty", "", Behaviour::kAnswer, true, false, 5s, "", false},
        LookupCase{"BadOctet", "198.51.100.300", Behaviour::kAnswer, true, false, 5s, "", false},
        LookupCase{"AddressWithPort", "198.51.100.7:161", Behaviour::kAnswer, true, false, 5s, "", false},
        LookupCase{"Disabled", "198.51.100.7", Behaviour::kAnswer, true, true, 5s, "", false},
        LookupCase{"SilentServer", "198.51.100.7", Behaviour::kSilent, true, false, 1s, "", true},
        LookupCase{"SilentServerDefaultTimeout", "198.51.100.7", Behaviour::kSilent, true, false, 0ms, "", true},
        LookupCase{"Garbage", "198.51.100.7", Behaviour::kGarbage, true, false, 1s, "", true},
        LookupCase{"BrokenAnswer", "198.51.100.7", Behaviour::kBrokenAnswer, true, false, 1s, "", true},
        LookupCase{"Truncated", "198.51.100.7", Behaviour::kTruncated, true, false, 1s, "", true}),
    [](const ::testing::TestParamInfo<LookupCase>& info) { return std::string(info.param.name); });

// With several servers the time-out is shared among them, so one that never
// answers leaves time to ask the next.
TEST(ReverseDns, SilentServerThenAnsweringOne) {
  // Each server gets its own loopback address. The 6 s are split in two, so the silent one can use
  // up 3 s and 3 s remain for the other.
  auto silent = startServer("127.0.0.2");
  auto good = startServer("127.0.0.3");
  ASSERT_TRUE(silent && good);
  silent->SetBehaviour(Behaviour::kSilent);
  ReverseDnsOptions opts{{silent->Server(), good->Server()}, false};
  EXPECT_EQ(resolveBounded("198.51.100.7", 6s, opts), "router7.example.net");
  // Shows that the silent server really was asked; otherwise the right name could have come from
  // the second server alone.
  EXPECT_GE(silent->Queries(), 1u);
}

// A truncated answer sends c-ares to TCP; a listener that takes the
// connection and never answers is bounded by the look-up's own deadline
// (c-ares restarts its timer for the retry).
TEST(ReverseDns, TruncatedThenTcpNeverAnswers) {
  auto server = startServer("127.0.0.5");
  ASSERT_TRUE(server);
  server->SetBehaviour(Behaviour::kTruncated);
  int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  // The TCP listener takes the same address and port number as the responder's UDP socket. The two
  // protocols have separate port spaces, so both can be bound at once, and the retry over TCP
  // arrives here.
  sa.sin_port = htons(server->Port());
  ::inet_pton(AF_INET, server->Ip().c_str(), &sa.sin_addr);
  int one = 1;
  ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0) << std::strerror(errno);
  // No accept is needed: the kernel completes the handshake for connections in the backlog, so the
  // client connects, sends its question and waits.
  ASSERT_EQ(::listen(listener, 4), 0);
  EXPECT_EQ(resolveBounded("198.51.100.7", 1s, ReverseDnsOptions{{server->Server()}, false}), "");
  EXPECT_GE(server->Queries(), 1u);
  ::close(listener);
}

// A server item that is no address: no look-up anywhere, not even at the
// system's resolver.
TEST(ReverseDns, BadServerItemMakesNoLookup) {
  auto server = startServer();
  ASSERT_TRUE(server);
  // The first server is good on purpose: one bad item must stop the whole look-up, not just drop
  // out of the list as it does when read from the environment.
  ReverseDnsOptions opts{{server->Server(), "dns.example.net"}, false};
  EXPECT_EQ(resolveBounded("198.51.100.7", 5s, opts), "");
  EXPECT_EQ(resolveBounded("198.51.100.7", 5s, ReverseDnsOptions{{server->Server()}, false}), "router7.example.net");
  // The one query belongs to the control look-up above, so the look-up with the bad item sent
  // none.
  EXPECT_EQ(server->Queries(), 1u);
}

TEST(ReverseDns, ConcurrentLookupsGetTheirOwnAnswers) {
  constexpr int kThreads = 8;
  constexpr int kRounds = 5;
  FakeDnsServer::Table table;
  for (int i = 0; i < kThreads; ++i)
    table.emplace_back("198.51.100." + std::to_string(100 + i), "host" + std::to_string(i) + ".example.net");
  auto server = startServer("127.0.0.4", table);
  ASSERT_TRUE(server);
  ReverseDnsOptions opts{{server->Server()}, false};

  // Must be declared after opts and the server: the threads use both by reference or by address,
  // and the futures' destructors, which wait for the threads, run before those two are destroyed.
  std::vector<std::future<std::vector<std::string>>> results;
  for (int i = 0; i < kThreads; ++i) {
    results.push_back(std::async(std::launch::async, [i, &opts] {
      std::vector<std::string> names;
      for (int r = 0; r < kRounds; ++r)
        names.push_back(resolveReverseDns("198.51.100." + std::to_string(100 + i), 10s, opts));
      return names;
    }));
  }
  for (int i = 0; i < kThreads; ++i) {
    // Five look-ups of at most about 10 s each take some 50 s at worst, within the 60 s allowed
    // here.
    ASSERT_EQ(results[i].wait_for(kLookupBound * 2), std::future_status::ready) << "thread " << i;
    for (const auto& name : results[i].get()) EXPECT_EQ(name, "host" + std::to_string(i) + ".example.net");
  }
}

// Sets or unsets a variable for one scope, then puts back what was there.
class EnvGuard {
 public:
  // The old value is copied because a later setenv may invalidate the pointer getenv returned. The
  // name is kept as a pointer, so it must outlive the guard, as a string literal does.
  EnvGuard(const char* name, const std::optional<std::string>& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value)
      ::setenv(name, value->c_str(), 1);
    else
      ::unsetenv(name);
  }
  // A variable that was set but empty is put back as empty, and one that was not set is removed;
  // the optional keeps the two apart.
  ~EnvGuard() {
    if (old_)
      ::setenv(name_, old_->c_str(), 1);
    else
      ::unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

struct EnvCase {
  const char* name;
  // No value means the variable is unset for the case, which differs from setting it to an empty
  // string.
  std::optional<std::string> value;
  std::vector<std::string> servers;
  bool disabled;
};

void PrintTo(const EnvCase& c, std::ostream* os) { *os << c.name; }

class EnvTest : public ::testing::TestWithParam<EnvCase> {};

// Servers are compared as text: the parser checks each item but keeps its spelling, with only the
// blanks around it removed.
TEST_P(EnvTest, Parses) {
  const EnvCase& c = GetParam();
  EnvGuard env("ZV_RDNS_SERVERS", c.value);
  ReverseDnsOptions opts = ReverseDnsOptionsFromEnv();
  EXPECT_EQ(opts.servers, c.servers);
  EXPECT_EQ(opts.disabled, c.disabled);
}

// In BadItemsDropped a host name, a port above 65535, a port that is no number and a colon without
// a port all go, which leaves 10.0.0.54. PortZero and NothingUsable lose their only item, and an
// empty list made that way means disabled, unlike the empty list of Unset or Blank.
INSTANTIATE_TEST_SUITE_P(
    Cases, EnvTest,
    ::testing::Values(
        EnvCase{"Unset", std::nullopt, {}, false},
        EnvCase{"Empty", "", {}, false},
        EnvCase{"Blank", "  ", {}, false},
        EnvCase{"Off", "off", {}, true},
        EnvCase{"OffAnyCase", " OFF ", {}, true},
        EnvCase{"OneAddress", "10.0.0.53", {"10.0.0.53"}, false},
        EnvCase{"AddressAndPort", "127.0.0.1:5353", {"127.0.0.1:5353"}, false},
        EnvCase{"SeveralWithBlanks", " 127.0.0.1:5353 , 10.0.0.53 ,,", {"127.0.0.1:5353", "10.0.0.53"}, false},
        EnvCase{"Ipv6Bracketed", "[2001:db8::53]:5353", {"[2001:db8::53]:5353"}, false},
        EnvCase{"Ipv6BracketedNoPort", "[::1]", {"[::1]"}, false},
        EnvCase{"Ipv6Bare", "2001:db8::53", {"2001:db8::53"}, false},
        EnvCase{"BadItemsDropped", "dns.example.net,10.0.0.53:99999,10.0.0.53:x,10.0.0.53:,10.0.0.54", {"10.0.0.54"},
                false},
        EnvCase{"PortZero", "10.0.0.53:0", {}, true},
        EnvCase{"NothingUsable", "dns.example.net", {}, true},
        EnvCase{"Ipv6UnclosedBracket", "[::1:53", {}, true}),
    [](const ::testing::TestParamInfo<EnvCase>& info) { return std::string(info.param.name); });

// What operators do: the variable names the server the agent then asks.
TEST(ReverseDns, ServersFromEnvAreAsked) {
  auto server = startServer();
  ASSERT_TRUE(server);
  EnvGuard env("ZV_RDNS_SERVERS", server->Server());
  // The options are read on the test's own thread, before the look-up's thread starts and while
  // the guard still holds the variable.
  EXPECT_EQ(resolveBounded("198.51.100.7", 5s, ReverseDnsOptionsFromEnv()), "router7.example.net");
  EXPECT_EQ(server->Queries(), 1u);
}

// The responder checked by a resolver that is not c-ares: glibc's stub
// resolver, pointed at the responder alone (resolv.conf is read, its
// servers are never asked).
struct ResolvAnswer {
  int herrno = 0;  // NETDB_SUCCESS or why there is no answer
  std::vector<std::string> names;
};

// Returns the PTR names in answer order, or the resolver's error code with no names. A message
// that cannot be parsed fails the test here and returns what was read so far.
ResolvAnswer queryWithLibresolv(const FakeDnsServer& server, const std::string& reverseName) {
  ResolvAnswer out;
  // A resolver state of its own, so the process-wide one stays as it is; each path after a
  // successful res_ninit has to close it.
  struct __res_state st {};
  if (::res_ninit(&st) != 0) {
    ADD_FAILURE() << "res_ninit failed";
    return out;
  }
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(server.Port());
  ::inet_pton(AF_INET, server.Ip().c_str(), &sa.sin_addr);
  // This must follow res_ninit, which fills the same fields from resolv.conf and would overwrite
  // them. A count of 1 leaves the responder as the sole server.
  st.nsaddr_list[0] = sa;
  st.nscount = 1;
  st.retrans = 5;
  st.retry = 1;
  // The machine's resolv.conf may have set these options; forced TCP would bypass the responder's
  // UDP socket.
  st.options &= ~(RES_USEVC | RES_ROTATE);
  unsigned char answer[4096];
  int len = ::res_nquery(&st, reverseName.c_str(), ns_c_in, ns_t_ptr, answer, sizeof answer);
  // A name that does not exist comes back as a negative length too, not as an empty message; the
  // Unknown case takes this path and gets HOST_NOT_FOUND.
  if (len < 0) {
    out.herrno = st.res_h_errno;
    ::res_nclose(&st);
    return out;
  }
  ns_msg msg;
  if (::ns_initparse(answer, len, &msg) != 0) {
    ADD_FAILURE() << "libresolv cannot parse the answer";
    ::res_nclose(&st);
    return out;
  }
  for (int i = 0; i < ns_msg_count(msg, ns_s_an); ++i) {
    ns_rr rr;
    if (::ns_parserr(&msg, ns_s_an, i, &rr) != 0) {
      ADD_FAILURE() << "libresolv cannot parse answer record " << i;
      break;
    }
    EXPECT_EQ(ns_rr_type(rr), ns_t_ptr);
    // The owner name has been expanded by libresolv, so this holds whether the responder wrote it
    // in full or as a compression pointer.
    EXPECT_EQ(std::string(ns_rr_name(rr)), reverseName);
    char name[NS_MAXDNAME];
    // The PTR data may itself point back to names earlier in the message, so the expansion needs
    // the bounds of the whole message and not just the record's data.
    if (::dn_expand(ns_msg_base(msg), ns_msg_end(msg), ns_rr_rdata(rr), name, sizeof name) < 0) {
      ADD_FAILURE() << "libresolv cannot expand the PTR data";
      break;
    }
    out.names.emplace_back(name);
  }
  ::res_nclose(&st);
  return out;
}

struct ResolvCase {
  const char* name;
  std::string address;
  bool compress;
  int herrno;
  std::vector<std::string> names;
};

void PrintTo(const ResolvCase& c, std::ostream* os) { *os << c.name; }

class LibresolvTest : public ::testing::TestWithParam<ResolvCase> {};

// Gives the responder a second opinion: a mistake in its messages that c-ares happened to accept
// would show here.
TEST_P(LibresolvTest, ReadsTheResponder) {
  const ResolvCase& c = GetParam();
  auto server = startServer();
  ASSERT_TRUE(server);
  server->SetCompressNames(c.compress);
  ResolvAnswer got = queryWithLibresolv(*server, testing::ReverseName(c.address));
  EXPECT_EQ(got.herrno, c.herrno);
  EXPECT_EQ(got.names, c.names);
}

// Several expects both names in table order, where resolveReverseDns would return the first alone.
// HOST_NOT_FOUND in Unknown requires an answer that denies the name; a success without records
// would give NO_DATA.
INSTANTIATE_TEST_SUITE_P(
    Cases, LibresolvTest,
    ::testing::Values(
        ResolvCase{"Compressed", "198.51.100.7", true, NETDB_SUCCESS, {"router7.example.net"}},
        ResolvCase{"InFull", "198.51.100.7", false, NETDB_SUCCESS, {"router7.example.net"}},
        ResolvCase{"Several", "198.51.100.20", true, NETDB_SUCCESS, {"first.example.net", "second.example.net"}},
        ResolvCase{"Ipv6", "2001:db8::1", true, NETDB_SUCCESS, {"v6host.example.net"}},
        ResolvCase{"Unknown", "198.51.100.8", true, HOST_NOT_FOUND, {}}),
    [](const ::testing::TestParamInfo<ResolvCase>& info) { return std::string(info.param.name); });

// The usual command-line tools, when the machine has one, asked about one
// name at the responder only.
TEST(FakeDns, AnswersDnsTools) {
  struct Tool {
    const char* name;
    std::string command;  // {ip} {port} filled in
  };
  auto server = startServer();
  ASSERT_TRUE(server);
  const std::string ip = server->Ip();
  const std::string port = std::to_string(server->Port());
  const Tool tools[] = {
      {"dig", "dig @" + ip + " -p " + port + " -x 198.51.100.7 +short +time=5 +tries=1"},
      {"nslookup", "nslookup -port=" + port + " -timeout=5 -retry=1 198.51.100.7 " + ip},
      {"host", "host -W 5 -p " + port + " 198.51.100.7 " + ip},
  };
  for (const auto& t : tools) {
    // The shell's command -v exits with 0 when the tool is installed; one that is missing is
    // passed over, not counted as a failure.
    if (std::system(("command -v " + std::string(t.name) + " >/dev/null 2>&1").c_str()) != 0) continue;
    // Standard error is merged in, so that a tool's complaint appears in the failure message.
    FILE* p = ::popen((t.command + " 2>&1").c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::string out;
    char buf[512];
    while (size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    ::pclose(p);
    EXPECT_NE(out.find("router7.example.net"), std::string::npos) << t.command << ":\n" << out;
    EXPECT_GE(server->Queries(), 1u);
    // The first tool found settles the test; the skip below is reached only when none of the three
    // is installed.
    return;
  }
  GTEST_SKIP() << "none of dig, nslookup, host is installed; the responder is checked against glibc's "
                  "resolver (LibresolvTest) only";
}

}  // namespace
}  // namespace zv
