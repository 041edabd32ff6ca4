// SPDX-License-Identifier: MIT
// What WinINet is told for each trust: the security flags, the pins a key's digest
// matches, and the CA file it cannot take. The certificates themselves are looked at
// against the service in https_against_timed.cpp.
#include <gtest/gtest.h>

#include "http/win32/WinTlsTrust.h"

namespace {

// Two keys' digests, base64 of 32 bytes.
constexpr const char* kKey = "47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU=";
constexpr const char* kOther = "YLh1dUR9y6Kja30RrAn7JKnbQG/uEtLMkBgFF2Fuihg=";

TEST(WinTlsTrustTest, IgnoresTheValidityPeriodAlwaysAndCaAndNameOnlyForAPin) {
  const DWORD date = SECURITY_FLAG_IGNORE_CERT_DATE_INVALID;
  const DWORD pinOnly = SECURITY_FLAG_IGNORE_UNKNOWN_CA | SECURITY_FLAG_IGNORE_CERT_CN_INVALID;
  EXPECT_EQ(TlsSecurityFlags({}), date);
  EXPECT_EQ(TlsSecurityFlags({std::string("sha256//") + kKey, {}}), date | pinOnly);
}

TEST(WinTlsTrustTest, TakesNoCaFile) {
  EXPECT_TRUE(TrustHonoured({}));
  EXPECT_TRUE(TrustHonoured({std::string("sha256//") + kKey, {}}));
  EXPECT_FALSE(TrustHonoured({{}, "ca.pem"}));
}

TEST(WinTlsTrustTest, FindsTheKeyAmongThePins) {
  const std::string key = std::string("sha256//") + kKey;
  const std::string other = std::string("sha256//") + kOther;
  struct Case {
    const char* name;
    std::string pins;
    std::string keyPin;
    bool listed;
  };
  const Case cases[] = {
      {"the one pin", key, kKey, true},
      {"another key's pin", other, kKey, false},
      {"the second of a rollover", other + ";" + key, kKey, true},
      {"the first of a rollover", key + ";" + other, kKey, true},
      {"no pins", "", kKey, false},
      {"no digest of the key", key, "", false},
      {"an empty pin, no digest", ";" + other, "", false},
      {"without the sha256 lead", kKey, kKey, false},
      {"another hash's lead", std::string("sha1//") + kKey, kKey, false},
      {"a prefix of the digest", key, std::string(kKey).substr(0, 20), false},
      {"a pin shorter than the digest", key.substr(0, key.size() - 4), kKey, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(PinListed(c.pins, c.keyPin), c.listed);
  }
}

}  // namespace
