// SPDX-License-Identifier: MIT
// The kernel's arrival stamp of a connection's first request: taken when the whole
// request waits at the hand-over or comes after it, once, and never for a request that
// is not whole, carries a body, or was read by someone else first.
#include "timed/RequestArrival.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include "timed/Listener.h"
#include "timed/RawHttp.h"
#include "timed/TimePage.h"

#include "support/RefusedStamps.h"

namespace {

using namespace std::chrono_literals;

constexpr const char* kGet = "GET /cgi-bin/timer.pl HTTP/1.1\r\nHost: a\r\n\r\n";

class RequestArrivalsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    m_listener = OpenListener({"127.0.0.1", 0}, 16, &error);
    ASSERT_TRUE(m_listener.Valid()) << error;
    m_arrivals.Start();
    // The kernel switches stamping on a moment after the first socket asks.
    std::this_thread::sleep_for(50ms);
  }
  void TearDown() override { m_arrivals.Stop(); }

  // A connection from a client, and the service's end of it.
  std::pair<rawhttp::Socket, UniqueFd> Connection() {
    rawhttp::Socket client = rawhttp::Connect(BoundPort(m_listener.Get()));
    UniqueFd served(::accept4(m_listener.Get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
    return {std::move(client), std::move(served)};
  }

  // The stamp of fd's first request, as the library asks for it once the request is
  // whole: a moment after it was sent, so the service's watcher has seen it.
  std::optional<timespec> Stamp(int fd) {
    std::this_thread::sleep_for(50ms);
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
      std::this_thread::sleep_for(20ms);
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
