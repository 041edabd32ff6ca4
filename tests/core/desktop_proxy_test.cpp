// The fetch with the system's settings where they are GNOME's desktop settings, read through
// dconf on a private session bus: automatic configuration (a PAC file), a manual proxy and
// none. Each case runs in a process of its own, which must fetch several times and live
// on afterwards, so a crash shows as a failed case.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "http/HttpTimePageSource.h"
#include "support/LoopbackHttpServer.h"
#include "support/PrivateDesktopSession.h"

using namespace std::chrono_literals;
using Reply = LoopbackHttpServer::Reply;

namespace {

constexpr InternetTimeouts kPatient{5000ms, 10000ms};
constexpr int kFetches = 4;

struct DesktopCase {
  std::string name;
  std::string mode;  // org.gnome.system.proxy mode: "auto", "manual" or "none"
  bool viaProxy;
  std::string thenMode;  // the mode the user switches to afterwards
  bool thenViaProxy;
};

// Prints why a check failed; the count of failures becomes the exit status.
int Check(bool ok, const std::string& what) {
  if (!ok) std::fprintf(stderr, "failed: %s\n", what.c_str());
  return ok ? 0 : 1;
}

// Everything of one case, in this process: the desktop, the servers, the settings, the
// fetches, and a while of life afterwards, as when the window types the stamp.
int RunCase(const DesktopCase& c) {
  PrivateDesktopSession desktop;
  if (!desktop.Ready()) return Check(false, "desktop session: " + desktop.Error());
  LoopbackHttpServer server(Reply::Http(200, "<b>12:34:56 UTC from the server"));
  LoopbackHttpServer proxy(Reply::Http(200, "<b>12:34:56 UTC from the proxy"));
  const std::string pac = "function FindProxyForURL(url, host) { return \"PROXY 127.0.0.1:" +
                          std::to_string(proxy.Port()) + "\"; }";
  LoopbackHttpServer pacServer(
      Reply::Http(200, pac, "Content-Type: application/x-ns-proxy-autoconfig\r\n"));

  const std::string base = "/system/proxy/";  // where org.gnome.system.proxy keeps its keys
  // GNOME's default list names localhost and 127.0.0.0/8, which would keep every loopback
  // address away from the proxy.
  const bool written =
      desktop.Write(base + "ignore-hosts", "@as []") &&
      desktop.Write(base + "autoconfig-url", "'" + pacServer.Origin() + "/proxy.pac'") &&
      desktop.Write(base + "http/host", "'127.0.0.1'") &&
      desktop.Write(base + "http/port", std::to_string(proxy.Port())) &&
      desktop.Write(base + "mode", "'" + c.mode + "'");
  if (!written) return Check(false, "settings: " + desktop.Error());

  int failures = 0;
  HttpTimePageSource source("127.0.0.1", server.Port(), kPatient);
  auto fetchedVia = [&](bool viaProxy) {
    const TimePage page = source.FetchTimePage(INTERNET_OPEN_TYPE_PRECONFIG);
    return page.status == FetchStatus::Fetched &&
           page.text ==
               (viaProxy ? u"<b>12:34:56 UTC from the proxy" : u"<b>12:34:56 UTC from the server");
  };
  for (int i = 0; i < kFetches; ++i) {
    failures += Check(fetchedVia(c.viaProxy), "fetch " + std::to_string(i) + " in mode " + c.mode);
  }
  failures += Check(proxy.Requests().size() == (c.viaProxy ? kFetches : 0u), "proxy's requests");
  failures += Check(server.Requests().size() == (c.viaProxy ? 0u : kFetches), "server's requests");
  if (c.mode == "auto") failures += Check(!pacServer.Requests().empty(), "the PAC file was read");

  // The change reaches the program through dconf's signal, a moment after it is stored.
  if (!desktop.Write(base + "mode", "'" + c.thenMode + "'")) {
    return Check(false, "settings: " + desktop.Error());
  }
  bool followed = false;
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (!followed && std::chrono::steady_clock::now() < deadline) {
    followed = fetchedVia(c.thenViaProxy);
    if (!followed) std::this_thread::sleep_for(50ms);
  }
  failures += Check(followed, "a fetch follows the switch to mode " + c.thenMode);

  // Long enough for anything libproxy left running to wake up once more.
  std::this_thread::sleep_for(2s);
  return failures;
}

TEST(DesktopProxySettings, FetchesFollowThemAndTheProcessLivesOn) {
  // Each case in a fresh process started anew from this program, not a copy of a process
  // whose threads are gone.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const std::vector<DesktopCase> cases = {
      {"automatic configuration", "auto", true, "none", false},
      {"manual proxy", "manual", true, "none", false},
      {"no proxy", "none", false, "auto", true},
  };
  for (const DesktopCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EXIT(std::exit(RunCase(c)), ::testing::ExitedWithCode(0), "");
  }
}

}  // namespace
