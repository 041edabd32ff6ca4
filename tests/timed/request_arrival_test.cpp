// SPDX-License-Identifier: MIT
// The kernel's arrival stamp of a connection's first request: taken when the whole
// request waits at the hand-over or comes after it, once, and never for a request that
// is not whole, carries a body, or was read by someone else first.
#include "timed/RequestArrival.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include "platform/ArrivalStamp.h"
#include "timed/Listener.h"
#include "timed/RawHttp.h"
#include "timed/TimePage.h"

#include "support/RefusedStamps.h"

namespace {

using namespace std::chrono_literals;

constexpr const char* kGet = "GET /cgi-bin/timer.pl HTTP/1.1\r\nHost: a\r\n\r\n";

// Asks until `found` gives a value, for a few seconds at most.
template <typename Find>
auto WithinSeconds(Find found) -> decltype(found()) {
  const auto end = std::chrono::steady_clock::now() + 5s;
  auto value = found();
  while (!value && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(1ms);
    value = found();
  }
  return value;
}

// Whether a datagram sent now to a socket that asks for stamps comes stamped.
bool KernelStampsArrivals() {
  const UniqueFd probe(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  const int flags = kArrivalStampFlags;
  sockaddr_in self{};
  self.sin_family = AF_INET;
  self.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof self;
  auto* address = reinterpret_cast<sockaddr*>(&self);
  if (!probe.Valid() ||
      ::setsockopt(probe.Get(), SOL_SOCKET, SO_TIMESTAMPING, &flags, sizeof flags) != 0 ||
      ::bind(probe.Get(), address, length) != 0 ||
      ::getsockname(probe.Get(), address, &length) != 0 ||
      ::sendto(probe.Get(), "x", 1, 0, address, length) != 1)
    return false;
  pollfd ready{probe.Get(), POLLIN, 0};
  if (::poll(&ready, 1, 1000) != 1) return false;
  char byte = 0;
  return PeekArrival(probe.Get(), &byte, 1).stamp.has_value();
}

// Whether an epoll instance of this process watches fd, as the service's watcher does a
// connection until it has looked at its first request.
bool Watched(int fd) {
  namespace fs = std::filesystem;
  std::error_code failed;
  for (const fs::directory_entry& entry : fs::directory_iterator("/proc/self/fd", failed)) {
    if (fs::read_symlink(entry.path(), failed) != "anon_inode:[eventpoll]") continue;
    std::ifstream info("/proc/self/fdinfo/" + entry.path().filename().string());
    for (std::string line; std::getline(info, line);) {
      int watched = -1;
      if (std::sscanf(line.c_str(), "tfd: %d", &watched) == 1 && watched == fd) return true;
    }
  }
  return false;
}

// Whether the bytes sent to fd wait there, within a second.
bool Waiting(int fd) {
  pollfd ready{fd, POLLIN, 0};
  return ::poll(&ready, 1, 1000) == 1;
}

class RequestArrivalsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    m_listener = OpenListener({"127.0.0.1", 0}, 16, &error);
    ASSERT_TRUE(m_listener.Valid()) << error;
    m_arrivals.Start();
    // The kernel switches stamping on a moment after the first socket asks.
    ASSERT_TRUE(WithinSeconds(&KernelStampsArrivals));
  }
  void TearDown() override { m_arrivals.Stop(); }

  // A connection from a client, and the service's end of it.
  std::pair<rawhttp::Socket, UniqueFd> Connection() {
    rawhttp::Socket client = rawhttp::Connect(BoundPort(m_listener.Get()));
    UniqueFd served(::accept4(m_listener.Get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
    return {std::move(client), std::move(served)};
  }

  // The stamp of fd's first request, as the library asks for it once the request is
  // whole: once the service's watcher has seen it (asked before, it would give none).
  std::optional<timespec> Stamp(int fd) {
    EXPECT_TRUE(WithinSeconds([&] { return !Watched(fd); }));
    return m_arrivals.TakeFirst(fd);
  }

  UniqueFd m_listener;
  RequestArrivals m_arrivals;
};

TEST_F(RequestArrivalsTest, StampsAWholeFirstRequestOnceWhenItIsAlreadyThereOrComesLater) {
  for (const bool sentFirst : {true, false}) {
    SCOPED_TRACE(sentFirst ? "waiting at the hand-over" : "coming after it");
    auto [client, served] = Connection();
    ASSERT_TRUE(served.Valid());
    const timespec before = rawhttp::RealNow();
    if (sentFirst) {
      ASSERT_TRUE(rawhttp::SendAll(client, kGet));
      ASSERT_TRUE(Waiting(served.Get()));
    }
    m_arrivals.Admitted(served.Get());
    if (!sentFirst) {
      std::this_thread::sleep_for(20ms);
      ASSERT_TRUE(rawhttp::SendAll(client, kGet));
    }
    const std::optional<timespec> stamp = Stamp(served.Get());
    const timespec after = rawhttp::RealNow();
    ASSERT_TRUE(stamp.has_value());
    EXPECT_GE(NanosecondsBetween(before, *stamp), 0);
    EXPECT_GE(NanosecondsBetween(*stamp, after), 0);
    // Once: a later request on the connection gets none.
    EXPECT_FALSE(m_arrivals.TakeFirst(served.Get()).has_value());
    m_arrivals.Closed(served.Get());
  }
}

// Behind a balancer the service reads the PROXY header off itself before the library
// has the connection: the request after it is still untouched, and its stamp is the
// request's own arrival, not the header's; a byte read beyond the header is not.
TEST_F(RequestArrivalsTest, AHeaderTheServiceReadOffIsNoPartOfTheRequest) {
  const std::string header = "PROXY TCP4 203.0.113.7 192.0.2.1 40000 80\r\n";
  for (const bool readBeyond : {false, true}) {
    SCOPED_TRACE(readBeyond ? "a byte of the request read as well" : "the header alone read");
    auto [client, served] = Connection();
    ASSERT_TRUE(served.Valid());
    ASSERT_TRUE(rawhttp::SendAll(client, readBeyond ? header + kGet : header));
    ASSERT_TRUE(Waiting(served.Get()));
    std::this_thread::sleep_for(20ms);
    std::string taken(header.size() + (readBeyond ? 1 : 0), '\0');
    ASSERT_EQ(::recv(served.Get(), taken.data(), taken.size(), 0),
              static_cast<ssize_t>(taken.size()));
    m_arrivals.Admitted(served.Get(), header.size());
    if (readBeyond) {
      std::this_thread::sleep_for(50ms);
      EXPECT_FALSE(m_arrivals.TakeFirst(served.Get()).has_value());
    } else {
      std::this_thread::sleep_for(20ms);
      const timespec before = rawhttp::RealNow();
      ASSERT_TRUE(rawhttp::SendAll(client, kGet));
      const std::optional<timespec> stamp = Stamp(served.Get());
      ASSERT_TRUE(stamp.has_value());
      EXPECT_GE(NanosecondsBetween(before, *stamp), 0);
    }
    m_arrivals.Closed(served.Get());
  }
}

TEST_F(RequestArrivalsTest, NoStampForWhatIsNotOneWholeRequestUntouched) {
  struct Case {
    const char* name;
    std::string bytes;
    bool readFirst;  // the library read a byte before the stamp could be taken
  };
  const Case cases[] = {
      {"head not complete", "GET /cgi-bin/timer.pl HTTP/1.1\r\nHost: a\r\n", false},
      {"a body announced", "GET / HTTP/1.1\r\nContent-Length: 2\r\n\r\nhi", false},
      {"a chunked body", "GET / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n", false},
      {"a second request behind it", std::string(kGet) + kGet, false},
      {"read by the library first", kGet, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [client, served] = Connection();
    ASSERT_TRUE(served.Valid());
    if (c.readFirst) {
      // Whole, but someone has read a byte of it before it is looked at.
      ASSERT_TRUE(rawhttp::SendAll(client, c.bytes));
      std::this_thread::sleep_for(20ms);
      char byte = 0;
      ASSERT_EQ(::recv(served.Get(), &byte, 1, 0), 1);
      m_arrivals.Admitted(served.Get());
    } else {
      m_arrivals.Admitted(served.Get());
      ASSERT_TRUE(rawhttp::SendAll(client, c.bytes));
    }
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(m_arrivals.TakeFirst(served.Get()).has_value());
    m_arrivals.Closed(served.Get());
  }
}

// Where the kernel refuses its stamps (qemu-user, gVisor, some container runtimes) no
// first request gets one, so the service's own reading stands, and the watcher stops
// as before. With the option refused no peek is made at all.
TEST_F(RequestArrivalsTest, NoStampWhereTheKernelRefusesThem) {
  for (const StampRefusal refusal : {StampRefusal::Option, StampRefusal::Nothing}) {
    SCOPED_TRACE(NameOf(refusal));
    const RefusedStamps refused(refusal);
    RequestArrivals arrivals;
    arrivals.Start();
    for (const bool sentFirst : {true, false}) {
      SCOPED_TRACE(sentFirst ? "waiting at the hand-over" : "coming after it");
      auto [client, served] = Connection();
      ASSERT_TRUE(served.Valid());
      if (sentFirst) {
        ASSERT_TRUE(rawhttp::SendAll(client, kGet));
        std::this_thread::sleep_for(20ms);
      }
      const int peeksBefore = RefusedStamps::Peeks();
      arrivals.Admitted(served.Get());
      if (!sentFirst) {
        ASSERT_TRUE(rawhttp::SendAll(client, kGet));
      }
      if (refusal == StampRefusal::Nothing) {
        // Looked at, at the hand-over or by the watcher once the request came.
        const auto deadline = std::chrono::steady_clock::now() + 2s;
        while (RefusedStamps::Peeks() == peeksBefore && std::chrono::steady_clock::now() < deadline)
          std::this_thread::sleep_for(1ms);
        EXPECT_GT(RefusedStamps::Peeks(), peeksBefore);
      } else {
        std::this_thread::sleep_for(50ms);
      }
      EXPECT_FALSE(arrivals.TakeFirst(served.Get()).has_value());
      arrivals.Closed(served.Get());
    }
    arrivals.Stop();
    EXPECT_FALSE(RefusedStamps::Spun());
    if (refusal == StampRefusal::Option) {
      EXPECT_EQ(RefusedStamps::Peeks(), 0);
    }
  }
}

}  // namespace
