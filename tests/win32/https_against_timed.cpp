// SPDX-License-Identifier: MIT
// The time page over https through WinINet against the Linux build's horvane-timed on
// 127.0.0.1, which tests/win32/https_test.sh starts with throw-away certificates and
// names in the environment:
//   HORVANE_TLS_PORT          the service's HTTPS port, a self-signed certificate
//   HORVANE_EXPIRED_TLS_PORT  the same key in a certificate whose validity has ended
//   HORVANE_PLAIN_PORT        the service's plain HTTP port
//   HORVANE_PIN, HORVANE_OTHER_PIN  the service key's pin and another key's
// Windows' store knows no test CA, and WinINet takes no CA file: the pin is how the
// test trusts the service.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>

#include "http/HttpTimePageSource.h"
#include "sync/Stamp.h"

// Statuses by name in failure messages.
void PrintTo(FetchStatus status, std::ostream* out) {
  static constexpr const char* kNames[] = {"Fetched", "SessionFailed", "ConnectFailed",
                                           "ReadFailed"};
  *out << kNames[static_cast<int>(status)];
}

namespace {

using namespace std::chrono_literals;

constexpr InternetTimeouts kPatient{5000ms, 10000ms};

std::string Named(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

uint16_t Port(const char* name) {
  return static_cast<uint16_t>(std::atoi(Named(name).c_str()));
}

struct Case {
  const char* name;
  TimePageScheme scheme;
  const char* port;  // the variable that names it
  std::string pins;
  std::string caFile;
  FetchStatus expected;  // Fetched, ConnectFailed, or ReadFailed for no page of either kind
};

class HttpsAgainstTimed : public ::testing::TestWithParam<Case> {};

TEST_P(HttpsAgainstTimed, FetchesOnlyWhatTheTrustTakes) {
  const Case& c = GetParam();
  ASSERT_NE(Port(c.port), 0) << c.port << " is not set: run by tests/win32/https_test.sh";
  HttpTimePageSource source(c.scheme, "127.0.0.1", Port(c.port), {c.pins, c.caFile}, kPatient);
  const TimePage page = source.FetchTimePage(INTERNET_OPEN_TYPE_DIRECT);
  if (c.expected == FetchStatus::ReadFailed)
    EXPECT_NE(page.status, FetchStatus::Fetched);
  else
    EXPECT_EQ(page.status, c.expected);
  if (c.expected != FetchStatus::Fetched) {
    EXPECT_TRUE(page.text.empty());
    return;
  }
  EXPECT_FALSE(ExtractStamp(page.text).stamp.empty());
  // The service's instants come through TLS as over HTTP.
  EXPECT_TRUE(page.instants.has_value());
}

const std::string kPin = Named("HORVANE_PIN");
const std::string kOtherPin = Named("HORVANE_OTHER_PIN");
constexpr auto kHttps = TimePageScheme::Https;
const Case kCases[] = {
    {"PinnedService", kHttps, "HORVANE_TLS_PORT", kPin, {}, FetchStatus::Fetched},
    // A clock that is wrong is what SET mends, so a validity period never stops it.
    {"PinnedExpiredCertificate",
     kHttps,
     "HORVANE_EXPIRED_TLS_PORT",
     kPin,
     {},
     FetchStatus::Fetched},
    {"EitherPinOfARollover",
     kHttps,
     "HORVANE_TLS_PORT",
     kOtherPin + ";" + kPin,
     {},
     FetchStatus::Fetched},
    {"WrongPin", kHttps, "HORVANE_TLS_PORT", kOtherPin, {}, FetchStatus::ConnectFailed},
    // Without a pin Windows' store decides, which knows no self-signed test certificate.
    {"StoreRefusesAnUnknownCertificate",
     kHttps,
     "HORVANE_TLS_PORT",
     {},
     {},
     FetchStatus::ConnectFailed},
    // WinINet takes no CA file: a request asked to trust one is not made.
    {"NoCaFile", kHttps, "HORVANE_TLS_PORT", kPin, "C:\\ca.pem", FetchStatus::ConnectFailed},
    // Never plain HTTP for an https address.
    {"HttpsToThePlainPort", kHttps, "HORVANE_PLAIN_PORT", kPin, {}, FetchStatus::ConnectFailed},
    // The service gives a plain request on its TLS port no page: under Wine an answer of
    // no bytes, where Windows may fail at the sending.
    {"PlainHttpOnTheTlsPort",
     TimePageScheme::Http,
     "HORVANE_TLS_PORT",
     {},
     {},
     FetchStatus::ReadFailed},
};
INSTANTIATE_TEST_SUITE_P(Trust, HttpsAgainstTimed, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
