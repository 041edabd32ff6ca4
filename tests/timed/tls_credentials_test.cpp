// SPDX-License-Identifier: MIT
// Reading the service's certificate and key: a pair that belongs together is taken,
// anything else is refused with the file and the reason, never with the key's bytes.
#include <gtest/gtest.h>

#include <grp.h>
#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "timed/TlsCredentials.h"
#include "timed/TlsTestKit.h"

namespace {

TEST(LoadTlsCredentials, TakesAMatchingPairAndNamesWhatIsWrongOtherwise) {
  const tlstest::Folder folder;
  ASSERT_FALSE(folder.Path().empty());
  const tlstest::Pair pair = tlstest::MakePair();
  const tlstest::Pair other = tlstest::MakePair();
  ASSERT_FALSE(pair.certificate.empty() || other.key.empty());
  const std::string certificate = folder.Write("certificate.pem", pair.certificate);
  const std::string key = folder.Write("key.pem", pair.key);
  const std::string otherKey = folder.Write("other-key.pem", other.key);
  const std::string chain = folder.Write("chain.pem", pair.certificate + other.certificate);
  const std::string garbage = folder.Write("garbage.pem", "not a key\n");
  const std::string empty = folder.Write("empty.pem", "");
  const std::string missing = folder.Path() + "/missing.pem";

  struct Case {
    const char* name;
    std::string certificate, key;
    std::string error;  // in the message; empty: taken
  };
  const Case cases[] = {
      {"the pair", certificate, key, ""},
      {"a chain, the service's certificate first", chain, key, ""},
      {"another certificate's key", certificate, otherKey, "is not the key of the certificate"},
      {"the key missing", certificate, missing,
       "cannot read the TLS key " + missing + ": No such file or directory"},
      {"the certificate missing", missing, key, "cannot read the TLS certificate"},
      {"the key a folder", certificate, folder.Path(), "not a regular file"},
      {"the key not PEM", certificate, garbage, "garbage.pem is not a PEM private key"},
      {"the key empty", certificate, empty, "empty.pem is not a PEM private key"},
      {"the certificate in place of the key", certificate, certificate,
       "certificate.pem is not a PEM private key"},
      {"the key in place of the certificate", key, key, "key.pem holds no PEM certificate"},
      {"the certificate empty", empty, key, "empty.pem holds no PEM certificate"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string error;
    const auto credentials = LoadTlsCredentials(c.certificate, c.key, &error);
    if (c.error.empty()) {
      ASSERT_NE(credentials, nullptr) << error;
      EXPECT_EQ(credentials->key, pair.key);
      EXPECT_EQ(credentials->certificate.substr(0, pair.certificate.size()), pair.certificate);
      continue;
    }
    EXPECT_EQ(credentials, nullptr);
    EXPECT_NE(error.find(c.error), std::string::npos) << error;
    // The message names a file; none of a key's text is in it.
    EXPECT_NE(error.find(folder.Path()), std::string::npos) << error;
    EXPECT_EQ(error.find("PRIVATE KEY"), std::string::npos) << error;
    EXPECT_EQ(error.find(pair.key.substr(40, 20)), std::string::npos) << error;
  }
}

// A key the process may not read: as another user, since root reads any file; as
// root the check runs in a child that has become nobody.
TEST(LoadTlsCredentials, AKeyItMayNotReadIsRefusedWithTheReason) {
  const tlstest::Folder folder;
  const tlstest::Pair pair = tlstest::MakePair();
  const std::string certificate = folder.Write("certificate.pem", pair.certificate);
  const std::string key = folder.Write("key.pem", pair.key);
  ASSERT_EQ(::chmod(key.c_str(), 0), 0);
  ASSERT_EQ(::chmod(folder.Path().c_str(), 0755), 0);
  ASSERT_EQ(::chmod(certificate.c_str(), 0644), 0);
  const std::string expected = "cannot read the TLS key " + key + ": Permission denied";
  if (::geteuid() != 0) {
    std::string error;
    EXPECT_EQ(LoadTlsCredentials(certificate, key, &error), nullptr);
    EXPECT_EQ(error, expected);
    return;
  }
  const passwd* nobody = ::getpwnam("nobody");
  if (!nobody) GTEST_SKIP() << "no user nobody to read as";
  const uid_t uid = nobody->pw_uid;
  const gid_t gid = nobody->pw_gid;
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0) _exit(2);
    std::string error;
    const bool refused = LoadTlsCredentials(certificate, key, &error) == nullptr;
    _exit(refused && error == expected ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 2) GTEST_SKIP() << "cannot become nobody here";
  EXPECT_EQ(WEXITSTATUS(status), 0) << "refused otherwise than with: " << expected;
}

}  // namespace
