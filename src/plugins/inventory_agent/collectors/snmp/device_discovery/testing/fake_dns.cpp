/*
 * Answers reverse look-ups over UDP from a fixed table, on a thread of its own. Start checks the
 * address and the table, opens the socket and an eventfd, then launches the thread, which loops in
 * serve: poll, receive a datagram, build the answer with reply, send it back. The table and
 * descriptors are set before the thread begins and are read without a lock; the behaviour, the
 * compression switch and the query count are atomics, and the last question sits behind a mutex.
 * The destructor signals the eventfd and joins the thread before it closes either descriptor.
 */
#include "plugins/inventory_agent/collectors/snmp/device_discovery/testing/fake_dns.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <optional>

namespace zv::testing {

namespace {

constexpr uint16_t kTypePtr = 12;
constexpr uint16_t kTypeAny = 255;
constexpr uint16_t kClassIn = 1;
constexpr uint16_t kClassAny = 255;
constexpr int kFormErr = 1;
constexpr int kNxDomain = 3;
constexpr int kNotImp = 4;
constexpr size_t kHeaderSize = 12;

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Wire form of a dotted name (one trailing dot allowed); nullopt when a
// label is empty or too long, or the name is.
std::optional<std::string> encodeName(std::string_view name) {
  // With the dot gone, both "" and "." skip the loop and encode as the root name, a single zero
  // byte. "a.bc" becomes 1 'a' 2 'b' 'c' 0.
  if (!name.empty() && name.back() == '.') name.remove_suffix(1);
  std::string out;
  while (!name.empty()) {
    size_t dot = name.find('.');
    std::string_view label = name.substr(0, dot);
    if (label.empty() || label.size() > 63) return std::nullopt;
    out.push_back(static_cast<char>(label.size()));
    out.append(label);
    if (dot == std::string_view::npos) break;
    name.remove_prefix(dot + 1);
    if (name.empty()) return std::nullopt;  // "a..": an empty last label
  }
  out.push_back('\0');
  // The limit counts the length bytes and the final zero, not only the characters of the dotted
  // form.
  if (out.size() > 255) return std::nullopt;
  return out;
}

void put16(std::string& out, uint16_t v) {
  out.push_back(static_cast<char>(v >> 8));
  out.push_back(static_cast<char>(v & 0xff));
}

void put32(std::string& out, uint32_t v) {
  put16(out, static_cast<uint16_t>(v >> 16));
  put16(out, static_cast<uint16_t>(v & 0xffff));
}

uint16_t get16(std::string_view msg, size_t at) {
  // The casts to unsigned char keep bytes of 0x80 and above from sign-extending into the result.
  // Nothing is bounds-checked here: the caller makes sure that at + 1 lies inside the message.
  return static_cast<uint16_t>((static_cast<unsigned char>(msg[at]) << 8) | static_cast<unsigned char>(msg[at + 1]));
}

struct Question {
  std::string name;  // dotted, lower case
  uint16_t type = 0;
  uint16_t cls = 0;
  size_t end = 0;  // offset just past QCLASS
};

// The question at offset 12. Queries carry no compression pointers (there is
// nothing before the question to point at), so one is malformed.
std::optional<Question> parseQuestion(std::string_view msg) {
  Question q;
  size_t at = kHeaderSize;
  size_t wire = 0;
  for (;;) {
    if (at >= msg.size()) return std::nullopt;
    auto len = static_cast<unsigned char>(msg[at++]);
    ++wire;
    if (len == 0) break;
    if (len > 63 || at + len > msg.size()) return std::nullopt;  // also rejects pointers (0xc0)
    wire += len;
    if (wire > 255) return std::nullopt;
    if (!q.name.empty()) q.name.push_back('.');
    q.name += lower(msg.substr(at, len));
    at += len;
  }
  // QTYPE and QCLASS, two bytes each, must still fit after the name's zero byte.
  if (at + 4 > msg.size()) return std::nullopt;
  q.type = get16(msg, at);
  q.cls = get16(msg, at + 2);
  q.end = at + 4;
  return q;
}

// Header of a response to `query`: its id, opcode and RD echoed, QR and AA
// set, RA set as a recursive resolver would.
std::string responseHeader(std::string_view query, int rcode, uint16_t qd, uint16_t an) {
  std::string out;
  out.append(query.substr(0, 2));
  // Reads bytes 2 and 3 unchecked, which holds because reply drops anything shorter than a header
  // first.
  uint16_t flags = get16(query, 2);
  uint16_t opcode = (flags >> 11) & 0xf;
  // For a plain query with RD set (flags 0x0100) and rcode 3 this gives 0x8000 | 0x0400 | 0x0100 |
  // 0x0080 | 3 = 0x8583.
  put16(out, static_cast<uint16_t>(0x8000 | (opcode << 11) | 0x0400 | (flags & 0x0100) | 0x0080 | rcode));
  put16(out, qd);
  put16(out, an);
  put16(out, 0);
  put16(out, 0);
  return out;
}

}  // namespace

std::string ReverseName(std::string_view address) {
  // inet_pton needs a terminated string, which a string_view does not promise, so the text is
  // copied; the length check leaves room for the zero.
  if (address.empty() || address.size() >= INET6_ADDRSTRLEN) return "";
  char text[INET6_ADDRSTRLEN];
  std::memcpy(text, address.data(), address.size());
  text[address.size()] = '\0';
  unsigned char a[16];
  if (::inet_pton(AF_INET, text, a) == 1)
    return std::to_string(a[3]) + "." + std::to_string(a[2]) + "." + std::to_string(a[1]) + "." +
           std::to_string(a[0]) + ".in-addr.arpa";
  if (::inet_pton(AF_INET6, text, a) != 1) return "";
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  // Last byte first, and the low half of each byte before the high one: a final byte 0x01 gives
  // "1.0.", a leading 0x20 ends the list with "0.2.".
  for (int i = 15; i >= 0; --i) {
    out += kHex[a[i] & 0xf];
    out += '.';
    out += kHex[a[i] >> 4];
    out += '.';
  }
  return out + "ip6.arpa";
}

Result<std::unique_ptr<FakeDnsServer>> FakeDnsServer::Start(const std::string& ip, uint16_t port,
                                                             const Table& table) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  if (::inet_pton(AF_INET, ip.c_str(), &sa.sin_addr) != 1)
    return Error::Format("fake DNS: {} is not an IPv4 address", ip);
  // Only loopback: a test's DNS traffic must never leave the machine.
  if ((ntohl(sa.sin_addr.s_addr) >> 24) != 127) return Error::Format("fake DNS: {} is not a loopback address", ip);

  std::map<std::string, std::vector<std::string>> names;
  for (const auto& [key, host] : table) {
    // An address and its reverse name end up under the same key, so entries written either way add
    // to one list. An empty result means the key is no address and is taken as a name.
    std::string owner = ReverseName(key);
    if (owner.empty()) {
      // Lower case without the trailing dot is the form parseQuestion produces; a key stored
      // otherwise would not be found.
      owner = lower(key);
      if (!owner.empty() && owner.back() == '.') owner.pop_back();
      if (!encodeName(owner)) return Error::Format("fake DNS: bad table key \"{}\"", key);
    }
    // The empty host needs its own test because encodeName accepts it as the root. reply
    // dereferences encodeName(host) unchecked and relies on this line.
    if (host.empty() || !encodeName(host)) return Error::Format("fake DNS: bad host name \"{}\"", host);
    names[owner].push_back(host);
  }

  int sock = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (sock < 0) return Error::Format("fake DNS: socket: {}", std::strerror(errno));
  if (::bind(sock, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    // The message is built before close, which could overwrite errno.
    Error err = Error::Format("fake DNS: bind {}:{}: {}", ip, port, std::strerror(errno));
    ::close(sock);
    return err;
  }
  socklen_t len = sizeof sa;
  // With port 0 the kernel picks the port at bind, so the real one is read back into sa.
  if (::getsockname(sock, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
    Error err = Error::Format("fake DNS: getsockname: {}", std::strerror(errno));
    ::close(sock);
    return err;
  }
  int wake = ::eventfd(0, EFD_CLOEXEC);
  if (wake < 0) {
    Error err = Error::Format("fake DNS: eventfd: {}", std::strerror(errno));
    ::close(sock);
    return err;
  }
  // The constructor is private, out of reach of make_unique. From here on the object's destructor
  // closes both descriptors.
  std::unique_ptr<FakeDnsServer> s(new FakeDnsServer(ip, sock, wake, std::move(names)));
  s->port_ = ntohs(sa.sin_port);
  // The raw pointer stays valid because the destructor joins the thread, and moving the unique_ptr
  // does not move the object.
  s->thread_ = std::thread([p = s.get()] { p->serve(); });
  return s;
}

FakeDnsServer::FakeDnsServer(std::string ip, int sock, int wake, std::map<std::string, std::vector<std::string>> table)
    : ip_(std::move(ip)), sock_(sock), wake_(wake), table_(std::move(table)) {}

FakeDnsServer::~FakeDnsServer() {
  uint64_t one = 1;
  (void)!::write(wake_, &one, sizeof one);
  // The eventfd write ends a poll that has no timeout. Closing before the join could leave serve
  // working on closed or reused descriptors.
  if (thread_.joinable()) thread_.join();
  ::close(sock_);
  ::close(wake_);
}

std::string FakeDnsServer::LastQuestion() const {
  std::lock_guard<std::mutex> lock(mu_);
  return lastQuestion_;
}

void FakeDnsServer::serve() {
  char buf[65536];
  for (;;) {
    pollfd fds[2] = {{sock_, POLLIN, 0}, {wake_, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // Checked before the socket, so a stop request wins over datagrams still waiting.
    if (fds[1].revents) return;
    if (!(fds[0].revents & POLLIN)) continue;
    sockaddr_storage from{};
    socklen_t fromLen = sizeof from;
    ssize_t n = ::recvfrom(sock_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &fromLen);
    if (n < 0) continue;
    // Counted, and the question recorded in reply, before anything is sent: a client that has its
    // answer already sees both.
    ++queries_;
    std::string out = reply(std::string_view(buf, static_cast<size_t>(n)));
    if (!out.empty()) (void)::sendto(sock_, out.data(), out.size(), 0, reinterpret_cast<sockaddr*>(&from), fromLen);
  }
}

std::string FakeDnsServer::reply(std::string_view query) {
  if (query.size() < kHeaderSize) return "";
  if (get16(query, 2) & 0x8000) return "";  // a response: never answer one
  auto q = parseQuestion(query);
  // Recorded ahead of the choice of behaviour, so LastQuestion works in the silent and garbage
  // modes too.
  if (q) {
    std::lock_guard<std::mutex> lock(mu_);
    lastQuestion_ = q->name;
  }
  // Read once, so a SetBehaviour call midway cannot mix two behaviours in one reply.
  Behaviour behaviour = behaviour_;
  if (behaviour == Behaviour::kSilent) return "";
  if (behaviour == Behaviour::kGarbage) {
    // A header claiming one question whose name starts with a compression
    // pointer far past the end.
    std::string out = responseHeader(query, 0, 1, 1);
    out += "\xff\xff\xfe\xfd garbage \x01\x02\x03";
    return out;
  }
  if (!q || get16(query, 4) != 1) return responseHeader(query, kFormErr, 0, 0);
  std::string_view question = query.substr(kHeaderSize, q->end - kHeaderSize);
  uint16_t opcode = (get16(query, 2) >> 11) & 0xf;
  if (opcode != 0) return responseHeader(query, kNotImp, 1, 0).append(question);

  auto it = table_.find(q->name);
  if (it == table_.end()) return responseHeader(query, kNxDomain, 1, 0).append(question);
  bool wanted = (q->type == kTypePtr || q->type == kTypeAny) && (q->cls == kClassIn || q->cls == kClassAny);
  if (!wanted) return responseHeader(query, 0, 1, 0).append(question);  // the name exists, no such data

  std::string owner;
  if (compress_) {
    // Gives 0xc00c: the two top bits mark a pointer, the rest is offset 12, where the question's
    // name starts.
    put16(owner, 0xc000 | kHeaderSize);
  } else {
    // Dropping the 4 bytes of type and class leaves the name in wire form, in the querier's own
    // letter case.
    owner = question.substr(0, question.size() - 4);
  }
  std::string out = responseHeader(query, 0, 1, static_cast<uint16_t>(it->second.size()));
  out.append(question);
  for (const auto& host : it->second) {
    std::string rdata = *encodeName(host);  // checked in Start
    out += owner;
    put16(out, kTypePtr);
    put16(out, kClassIn);
    put32(out, 300);
    if (behaviour == Behaviour::kBrokenAnswer) {
      // The length claims 200 bytes more than follow, and returning at once makes this record the
      // end of the message.
      put16(out, static_cast<uint16_t>(rdata.size() + 200));
      out += rdata;
      return out;
    }
    put16(out, static_cast<uint16_t>(rdata.size()));
    out += rdata;
  }
  if (behaviour == Behaviour::kTruncated) {
    out[2] = static_cast<char>(out[2] | 0x02);  // TC
    // Keeps the owner, the type and one byte of the class. For "a.bc" with a pointer that is 12 +
    // 10 + 2 + 3 = 27 bytes. The table's lists are never empty, so a longer record is there to
    // cut.
    out.resize(kHeaderSize + question.size() + owner.size() + 3);  // mid-record
  }
  return out;
}

}  // namespace zv::testing
