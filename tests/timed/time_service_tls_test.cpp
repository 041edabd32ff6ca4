// SPDX-License-Identifier: MIT
// The time page service over TLS, in this process on 127.0.0.1: the same answers at
// the same half seconds, with their instants, the handshake within the request's
// deadline, and nothing for a client that speaks plain HTTP to it.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>

#include "platform/ServiceInstants.h"
#include "support/RefusedStamps.h"
#include "timed/FakePageClock.h"
#include "timed/Listener.h"
#include "timed/RawHttp.h"
#include "timed/TimeService.h"
#include "timed/TlsCredentials.h"
#include "timed/TlsTestKit.h"

namespace {

using rawhttp::Fraction;
using rawhttp::Instant;
using rawhttp::Seconds;

// Room for a loaded machine around the half second, not a speed goal.
constexpr double kEarliestFraction = 0.40;
constexpr double kLatestFraction = 0.65;

class TimeServiceTlsTest : public ::testing::Test {
 protected:
  void SetUp() override { Start(Options()); }

  void Start(TimeServiceOptions options) {
    m_service.reset();
    std::string error;
    options.tls = LoadTlsCredentials(m_folder.Write("certificate.pem", m_pair.certificate),
                                     m_folder.Write("key.pem", m_pair.key), &error);
    ASSERT_NE(options.tls, nullptr) << error;
    UniqueFd listener = OpenListener({"127.0.0.1", 0}, 1024, &error);
    ASSERT_TRUE(listener.Valid()) << error;
    m_service = std::make_unique<TimeService>(options);
    ASSERT_TRUE(m_service->Start(std::move(listener), &error)) << error;
    m_port = m_service->Port();
  }

  static TimeServiceOptions Options() {
    TimeServiceOptions options;
    options.logErrors = false;
    return options;
  }

  const tlstest::Folder m_folder;
  const tlstest::Pair m_pair = tlstest::MakePair();
  std::unique_ptr<TimeService> m_service;
  uint16_t m_port = 0;
};

// Each answer on one kept-alive TLS connection: its page at the half second, the
// request's instant and the page's in it, in order, between the request's sending and
// the answer's arrival.
TEST_F(TimeServiceTlsTest, AnswersThePageAtTheHalfSecondWithBothInstants) {
  tlstest::Client client(m_port, m_pair.certificate);
  ASSERT_TRUE(client.Ready()) << client.Error();
  EXPECT_EQ(client.PeerCertificate(), tlstest::Der(m_pair.certificate));
  for (const double sendAt : {0.05, 0.45, 0.55, 0.95}) {
    SCOPED_TRACE(sendAt);
    rawhttp::SleepUntilFraction(sendAt);
    const timespec requestSent = rawhttp::RealNow();
    ASSERT_TRUE(client.Send(rawhttp::Get("/cgi-bin/timer.pl")));
    const rawhttp::Answer answer = client.Read(5000);
    const timespec answered = rawhttp::RealNow();
    ASSERT_TRUE(answer.complete) << answer.head;
    EXPECT_EQ(answer.status, 200) << answer.head;
    EXPECT_NE(answer.body.find(" UTC</p>"), std::string::npos) << answer.body;
    EXPECT_GE(Fraction(answer.firstByte), kEarliestFraction);
    EXPECT_LE(Fraction(answer.firstByte), kLatestFraction);
    EXPECT_LT(Seconds(answer.firstByte) - Seconds(requestSent), 1.15);

    const auto received = ParseServiceInstant(rawhttp::Header(answer.head, kReceivedHeader));
    const auto sent = SentInstantIn(answer.body, 0);
    ASSERT_TRUE(received) << answer.head;
    ASSERT_TRUE(sent) << answer.body;
    EXPECT_GE(*received, Instant(requestSent));
    EXPECT_LE(*received, *sent);
    EXPECT_LE(*sent, Instant(answered));
    EXPECT_GE(*sent % std::chrono::seconds(1), std::chrono::milliseconds(500));
  }
}

// The rules of the plain service hold over TLS: HEAD, the other paths and methods.
TEST_F(TimeServiceTlsTest, GivesTheSameRefusalsAsOverPlainHttp) {
  struct Case {
    const char* name;
    std::string request;
    int status;
  };
  const Case cases[] = {
      {"HEAD", rawhttp::Get("/cgi-bin/timer.pl", "HEAD"), 200},
      {"another path", rawhttp::Get("/index.html"), 404},
      {"another method", rawhttp::Get("/cgi-bin/timer.pl", "POST"), 405},
  };
  tlstest::Client client(m_port, m_pair.certificate);
  ASSERT_TRUE(client.Ready()) << client.Error();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(client.Send(c.request));
    const rawhttp::Answer answer = client.Read(5000, c.request.starts_with("HEAD "));
    EXPECT_TRUE(answer.complete);
    EXPECT_EQ(answer.status, c.status) << answer.head;
  }
}

// Plain HTTP on the TLS port is no handshake: no page, the connection closed (after
// TLS's own alert, if any).
TEST_F(TimeServiceTlsTest, APlainRequestGetsNoPage) {
  const rawhttp::Socket socket = rawhttp::Connect(m_port);
  ASSERT_TRUE(rawhttp::SendAll(socket, rawhttp::Get("/cgi-bin/timer.pl")));
  bool closed = false;
  const std::string bytes = rawhttp::ReadUntilClosed(socket, 5000, &closed);
  EXPECT_TRUE(closed);
  EXPECT_EQ(bytes.find("HTTP/"), std::string::npos) << bytes;
  EXPECT_EQ(bytes.find("UTC"), std::string::npos) << bytes;
}

// A handshake is part of the request: one not done by the deadline is cut off like a
// request dripped a byte at a time, whether it never began or stalls midway.
TEST_F(TimeServiceTlsTest, AHandshakeNotDoneByTheRequestsDeadlineIsCutOff) {
  TimeServiceOptions options = Options();
  options.requestDeadlineSeconds = 1;
  options.idleTimeoutSeconds = 60;
  Start(options);
  struct Case {
    const char* name;
    std::string start;  // the bytes sent first; then one more now and then
  };
  // A handshake record's header announcing 256 bytes of hello, which never all come.
  const Case cases[] = {{"stalled in the hello", std::string("\x16\x03\x01\x01\x00\x01", 6)},
                        {"never begun", ""}};
  unsigned long long cut = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const rawhttp::Socket socket = rawhttp::Connect(m_port);
    const timespec start = rawhttp::RealNow();
    ASSERT_TRUE(rawhttp::SendAll(socket, c.start));
    bool closed = false;
    while (!closed && Seconds(rawhttp::RealNow()) - Seconds(start) < 20) {
      closed = rawhttp::ClosedWithin(socket, 250) ||
               (!c.start.empty() && !rawhttp::SendAll(socket, std::string(1, '\0')));
    }
    EXPECT_TRUE(closed);
    EXPECT_GE(Seconds(rawhttp::RealNow()) - Seconds(start), 0.9);
    EXPECT_EQ(m_service->Counts().pastDeadline, ++cut);
  }
  // And one that does its handshake in time is served.
  tlstest::Client client(m_port, m_pair.certificate);
  ASSERT_TRUE(client.Ready()) << client.Error();
  ASSERT_TRUE(client.Send(rawhttp::Get("/cgi-bin/timer.pl")));
  EXPECT_EQ(client.Read(5000).status, 200);
}

// A client that does not trust the service's certificate gets no further.
TEST_F(TimeServiceTlsTest, AClientTrustingAnotherCertificateRefusesTheHandshake) {
  const tlstest::Pair other = tlstest::MakePair();
  tlstest::Client client(m_port, other.certificate);
  EXPECT_FALSE(client.Ready());
}

// The request's instant over TLS is the kernel's stamp of the read that completed it:
// real time here, between the request's sending and the answer's arrival, while the
// service's own clock (a fake one, a year ahead) would say a year later. Refused
// stamps leave the service's own reading, never a stamp the kernel did not give.
TEST(TimeServiceTlsInstants, ARequestIsReceivedWhenItsLastRecordCameIn) {
  const tlstest::Folder folder;
  const tlstest::Pair pair = tlstest::MakePair();
  const std::string certificate = folder.Write("certificate.pem", pair.certificate);
  const std::string key = folder.Write("key.pem", pair.key);
  constexpr long long kYear = 365LL * 86400;
  for (const StampCase& c : kStampCases) {
    SCOPED_TRACE(c.name);
    std::optional<RefusedStamps> refused;
    if (c.refusal) refused.emplace(*c.refusal);
    FakePageClock clock;
    const timespec ahead{rawhttp::RealNow().tv_sec + kYear, 0};
    clock.HoldAt(ahead);
    clock.Run();
    TimeServiceOptions options;
    options.logErrors = false;
    std::string error;
    options.tls = LoadTlsCredentials(certificate, key, &error);
    ASSERT_NE(options.tls, nullptr) << error;
    UniqueFd listener = OpenListener({"127.0.0.1", 0}, 16, &error);
    ASSERT_TRUE(listener.Valid()) << error;
    TimeService service(options, clock);
    ASSERT_TRUE(service.Start(std::move(listener), &error)) << error;
    tlstest::Client client(service.Port(), pair.certificate);
    ASSERT_TRUE(client.Ready()) << client.Error();

    // The kernel stamps a moment after the first socket asks: a few exchanges at most
    // until one is stamped, and each after it by its own record.
    int stamped = 0;
    for (int exchange = 0; exchange < 50 && stamped < 3; ++exchange) {
      const timespec requestSent = rawhttp::RealNow();
      ASSERT_TRUE(client.Send(rawhttp::Get("/cgi-bin/timer.pl")));
      const rawhttp::Answer answer = client.Read(5000);
      const timespec answered = rawhttp::RealNow();
      ASSERT_EQ(answer.status, 200) << answer.head;
      const auto received = ParseServiceInstant(rawhttp::Header(answer.head, kReceivedHeader));
      ASSERT_TRUE(received) << answer.head;
      if (*received >= Instant(ahead)) {
        EXPECT_EQ(stamped, 0) << "a stamped exchange was followed by one without";
        if (c.refusal) break;
        continue;
      }
      EXPECT_FALSE(c.refusal) << "a stamp the kernel did not give";
      EXPECT_GE(*received, Instant(requestSent));
      EXPECT_LE(*received, Instant(answered));
      ++stamped;
    }
    EXPECT_EQ(stamped, c.refusal ? 0 : 3);
  }
}

}  // namespace
