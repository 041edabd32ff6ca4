// SPDX-License-Identifier: MIT
// The service behind a balancer that speaks the PROXY protocol: the header taken from
// the trusted address alone, read without holding up anybody else, the client it names
// limited, and every connection whose header is wrong or late closed. The balancer is
// 127.0.0.1; 127.0.0.2 is a client that reaches the service directly.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "timed/AddressRange.h"
#include "timed/Listener.h"
#include "timed/RawHttp.h"
#include "timed/ServiceUnderTest.h"
#include "timed/TimeService.h"

namespace {

using namespace std::chrono_literals;
using rawhttp::Answer;

constexpr const char* kBalancer = "127.0.0.1";
constexpr const char* kDirect = "127.0.0.2";
const std::string kPageRequest = rawhttp::Get("/cgi-bin/timer.pl");
const std::string kSignature("\r\n\r\n\0\r\nQUIT\n", 12);

std::string V2(uint8_t versionCommand, uint8_t familyProtocol, const std::string& rest) {
  std::string header = kSignature;
  header += static_cast<char>(versionCommand);
  header += static_cast<char>(familyProtocol);
  header += static_cast<char>(rest.size() >> 8);
  header += static_cast<char>(rest.size() & 0xff);
  return header + rest;
}

// TCP over IPv4 from 203.0.113.<last>:40000.
std::string V2From(int last) {
  const std::string block{'\xcb', '\x00', '\x71', static_cast<char>(last), '\x7f', 0, 0, 1, '\x9c',
                          '\x40', 0,      '\x50'};
  return V2(0x21, 0x11, block);
}

std::string V1From(int last) {
  return "PROXY TCP4 203.0.113." + std::to_string(last) + " 127.0.0.1 40000 80\r\n";
}

TimeServiceOptions Options() {
  TimeServiceOptions options;
  options.logErrors = false;
  options.proxyProtocolFrom = {*ParseAddressRange(std::string(kBalancer) + "/32")};
  return options;
}

class Service : public ServiceUnderTest {
 public:
  explicit Service(const TimeServiceOptions& options) : ServiceUnderTest(options, "0.0.0.0") {}
};

Answer Ask(uint16_t port, const char* from, const std::string& bytes) {
  const rawhttp::Socket socket = rawhttp::Connect(port, from);
  if (!socket.Valid() || !rawhttp::SendAll(socket, bytes)) return {};
  return rawhttp::Read(socket, 5000);
}

// Whether the service closes the connection without a byte of answer.
bool ClosedUnanswered(const rawhttp::Socket& socket, int timeoutMs = 5000) {
  bool closed = false;
  const std::string answer = rawhttp::ReadUntilClosed(socket, timeoutMs, &closed);
  return closed && answer.empty();
}

TEST(TimeServiceProxy, ServesEveryHeaderFormFromTheBalancer) {
  Service service(Options());
  const struct {
    const char* name;
    std::string header;
  } rows[] = {
      {"v1 TCP4", V1From(7)},
      {"v1 TCP6", "PROXY TCP6 2001:db8::7 ::1 40000 80\r\n"},
      {"v1 UNKNOWN", "PROXY UNKNOWN\r\n"},
      {"v2 TCP over IPv4", V2From(7)},
      {"v2 with TLVs", V2(0x21, 0x11, V2From(7).substr(16) + std::string("\x01\x00\x02h2", 5))},
      {"v2 LOCAL, a health check", V2(0x20, 0x00, "")},
      {"v2 UNSPEC", V2(0x21, 0x00, "")},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const Answer answer = Ask(service.Port(), kBalancer, row.header + kPageRequest);
    EXPECT_TRUE(IsPage(answer)) << answer.status << " " << answer.head;
    // The stamp is the request's, taken after the header.
    EXPECT_FALSE(rawhttp::Header(answer.head, "Time-Received").empty());
  }
  // Directly, no header is expected: one is the start of a bad request, as ever.
  const Answer direct = Ask(service.Port(), kDirect, V1From(7) + kPageRequest);
  EXPECT_FALSE(IsPage(direct));
  EXPECT_TRUE(IsPage(Ask(service.Port(), kDirect, kPageRequest)));
}

TEST(TimeServiceProxy, ClosesTheBalancersConnectionsWithoutAWholeGoodHeader) {
  TimeServiceOptions options = Options();
  options.requestDeadlineSeconds = 1;
  Service service(options);
  const struct {
    const char* name;
    std::string bytes;
    bool finish;  // the balancer closes its side after the bytes
    bool bad;     // counted as a malformed header
  } rows[] = {
      {"no header at all", kPageRequest, false, true},
      {"a malformed v1 line", "PROXY TCP4 203.0.113.07 127.0.0.1 40000 80\r\n" + kPageRequest,
       false, true},
      {"a v2 header of a future version", "\r\n\r\n\0\r\nQUIT\n\x31" + kPageRequest, false, true},
      {"a header cut short, then silence", V2From(7).substr(0, 20), false, false},
      {"a header cut short, then the end", V1From(7).substr(0, 20), true, false},
  };
  unsigned long long bad = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const auto start = std::chrono::steady_clock::now();
    const rawhttp::Socket socket = rawhttp::Connect(service.Port(), kBalancer);
    ASSERT_TRUE(rawhttp::SendAll(socket, row.bytes));
    if (row.finish) ::shutdown(socket.Get(), SHUT_WR);
    EXPECT_TRUE(ClosedUnanswered(socket));
    // None waits longer than the request deadline, with a margin for a loaded machine.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 4s);
    if (row.bad) ++bad;
  }
  EXPECT_EQ(service.Get().Counts().badProxyHeader, bad);
  EXPECT_EQ(service.Get().Counts().pastDeadline, 1u);
  // The balancer itself is not held against: its next connection is served.
  EXPECT_TRUE(IsPage(Ask(service.Port(), kBalancer, V2From(7) + kPageRequest)));
}

TEST(TimeServiceProxy, AHeaderDrippedInIsReadAsItComesWithoutHoldingUpOthers) {
  Service service(Options());
  for (const std::string& header : {V1From(9), V2From(9)}) {
    SCOPED_TRACE(header.size() == V1From(9).size() ? "v1" : "v2");
    const rawhttp::Socket slow = rawhttp::Connect(service.Port(), kBalancer);
    ASSERT_TRUE(slow.Valid());
    for (size_t i = 0; i < header.size(); ++i) {
      ASSERT_TRUE(rawhttp::SendAll(slow, header.substr(i, 1)));
      // Halfway through, another client of the balancer is answered meanwhile.
      if (i == header.size() / 2) {
        EXPECT_TRUE(IsPage(Ask(service.Port(), kBalancer, V2From(10) + kPageRequest)));
      }
      std::this_thread::sleep_for(2ms);
    }
    ASSERT_TRUE(rawhttp::SendAll(slow, kPageRequest));
    EXPECT_TRUE(IsPage(rawhttp::Read(slow, 5000)));
  }
}

// The per-address limit counts the client the header names, not the balancer.
TEST(TimeServiceProxy, ThePerAddressLimitHoldsForEachClientBehindTheBalancer) {
  TimeServiceOptions options = Options();
  options.perAddressLimit = 2;
  Service service(options);
  std::vector<rawhttp::Socket> held;
  for (int i = 0; i < 2; ++i) {
    held.push_back(rawhttp::Connect(service.Port(), kBalancer));
    ASSERT_TRUE(rawhttp::SendAll(held.back(), V2From(1)));
  }
  // Both are in once the header is read: a third from the same client is refused...
  const auto refusedAfter = [&](unsigned long long count) {
    for (int i = 0; i < 200 && service.Get().Counts().overAddressLimit < count; ++i)
      std::this_thread::sleep_for(10ms);
    return service.Get().Counts().overAddressLimit == count;
  };
  std::this_thread::sleep_for(100ms);
  const rawhttp::Socket third = rawhttp::Connect(service.Port(), kBalancer);
  ASSERT_TRUE(rawhttp::SendAll(third, V1From(1) + kPageRequest));
  EXPECT_TRUE(ClosedUnanswered(third));
  EXPECT_TRUE(refusedAfter(1));
  // ...while other clients of the same balancer, and its own health check, are served.
  EXPECT_TRUE(IsPage(Ask(service.Port(), kBalancer, V2From(2) + kPageRequest)));
  EXPECT_TRUE(IsPage(Ask(service.Port(), kBalancer, V1From(3) + kPageRequest)));
  EXPECT_TRUE(IsPage(Ask(service.Port(), kBalancer, V2(0x20, 0x00, "") + kPageRequest)));
  // A place given back is the client's again.
  held.pop_back();
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(IsPage(Ask(service.Port(), kBalancer, V2From(1) + kPageRequest)));
  // The connection held all along is served once it asks.
  ASSERT_TRUE(rawhttp::SendAll(held.front(), kPageRequest));
  EXPECT_TRUE(IsPage(rawhttp::Read(held.front(), 5000)));
}

TEST(TimeServiceProxy, StoppingClosesTheConnectionsWhoseHeaderIsStillToCome) {
  Service service(Options());
  const rawhttp::Socket waiting = rawhttp::Connect(service.Port(), kBalancer);
  ASSERT_TRUE(rawhttp::SendAll(waiting, V1From(4).substr(0, 10)));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(service.Get().OpenConnections(), 1u);
  service.Get().Stop();
  EXPECT_TRUE(ClosedUnanswered(waiting, 2000));
}

}  // namespace
