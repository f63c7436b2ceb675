#pragma once
// A UDP DNS responder on a loopback address for the reverse look-up tests:
// PTR answers from a table, NXDOMAIN for names it does not hold, and the
// misbehaviours a look-up must survive (silence, garbage, a broken or
// truncated answer). It speaks real DNS (RFC 1035 messages), so any resolver
// can be pointed at it; it never forwards anything.
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/error.h"

namespace zv::testing {

// "198.51.100.7" -> "7.100.51.198.in-addr.arpa", "2001:db8::1" ->
// "1.0.0.0...8.b.d.0.1.0.0.2.ip6.arpa"; "" when `address` is not one.
std::string ReverseName(std::string_view address);

class FakeDnsServer {
 public:
  enum class Behaviour {
    kAnswer,        // the table's answers
    kSilent,        // reads and counts queries, never answers
    kGarbage,       // the query's id, then bytes that are no DNS message
    kBrokenAnswer,  // a well-formed header and question, an answer record
                    // whose data runs past the end of the message
    kTruncated,     // the answer cut short, with the TC bit set (the
                    // responder has no TCP side: a retry over TCP meets
                    // whatever the test put on the port, or a refusal)
  };  // the last two for names in the table; others get NXDOMAIN as usual

  // One table entry: an address ("198.51.100.7", "2001:db8::1") or a
  // reverse name ("7.100.51.198.in-addr.arpa", any case, trailing dot or
  // not), and the host name it points to. A key given several times gets
  // one PTR record per entry, in the order given.
  using Table = std::vector<std::pair<std::string, std::string>>;

  // Binds `ip` (IPv4 loopback only: 127.0.0.0/8) and `port` (0: a free
  // one, see Port()) and starts answering. Fails on a bind error or a table
  // entry that is neither an address nor a valid name.
  static Result<std::unique_ptr<FakeDnsServer>> Start(const std::string& ip, uint16_t port, const Table& table);
  ~FakeDnsServer();  // stops the thread and closes the socket
  FakeDnsServer(const FakeDnsServer&) = delete;
  FakeDnsServer& operator=(const FakeDnsServer&) = delete;

  const std::string& Ip() const { return ip_; }
  uint16_t Port() const { return port_; }
  // "ip:port", as ReverseDnsOptions::servers and ZV_RDNS_SERVERS take it.
  std::string Server() const { return ip_ + ":" + std::to_string(port_); }

  // Thread-safe; applies to the queries read from now on.
  void SetBehaviour(Behaviour b) { behaviour_ = b; }
  // The answers' owner name as a pointer to the question (the usual form)
  // or spelled out in full. Default: the pointer.
  void SetCompressNames(bool on) { compress_ = on; }

  // Datagrams received so far, whatever they held and whatever the answer.
  uint64_t Queries() const { return queries_; }
  // The last well-formed question's name, lower case, no trailing dot.
  std::string LastQuestion() const;

 private:
  FakeDnsServer(std::string ip, int sock, int wake, std::map<std::string, std::vector<std::string>> table);
  void serve();
  // The reply to one datagram; empty: none.
  std::string reply(std::string_view query);

  std::string ip_;
  uint16_t port_ = 0;
  int sock_ = -1;
  int wake_ = -1;  // eventfd: the destructor's stop signal
  std::map<std::string, std::vector<std::string>> table_;  // reverse name -> names
  std::atomic<Behaviour> behaviour_{Behaviour::kAnswer};
  std::atomic<bool> compress_{true};
  std::atomic<uint64_t> queries_{0};
  mutable std::mutex mu_;
  std::string lastQuestion_;
  std::thread thread_;
};

}  // namespace zv::testing
