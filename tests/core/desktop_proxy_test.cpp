// SPDX-License-Identifier: MIT
// The fetch with the system's settings where they are GNOME's desktop settings, read through
// dconf on a private session bus: automatic configuration (a PAC file, and its later entries
// when the first cannot be reached), a manual proxy and none. Each case runs in a process
// of its own, which must fetch several times and live on afterwards, so a crash shows as a
// failed case.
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

  // A switch of mode reaches the program through dconf's signal, a moment after it is
  // stored; a fetch that follows it shows it arrived.
  auto switchedTo = [&](const std::string& mode, bool viaProxy) {
    if (!desktop.Write(base + "mode", "'" + mode + "'")) {
      return Check(false, "settings: " + desktop.Error());
    }
    bool followed = false;
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (!followed && std::chrono::steady_clock::now() < deadline) {
      followed = fetchedVia(viaProxy);
      if (!followed) std::this_thread::sleep_for(50ms);
    }
    return Check(followed, "a fetch follows the switch to mode " + mode);
  };
  failures += switchedTo(c.thenMode, c.thenViaProxy);

  // Whatever libproxy left running after the first switch wakes up once more for a
  // second one, and the process lives through it.
  failures += switchedTo(c.mode, c.viaProxy);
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

// A PAC answer of several entries: "{down}" stands for a loopback port with nothing
// listening, "{proxy}" for a working proxy, "{stalled}" for one that takes the request
// and never answers, "{refusing}" for one that answers with its own error page.
struct FallbackCase {
  std::string name;
  std::string answer;
  FetchStatus status;
  std::u16string text;  // the page, when fetched
  bool serverAsked;     // the request reached the server directly
};

// `text` with every "{name}" replaced by 127.0.0.1:port.
std::string Filled(std::string text, const std::string& name, uint16_t port) {
  const std::string mark = "{" + name + "}";
  for (size_t at = text.find(mark); at != std::string::npos; at = text.find(mark)) {
    text.replace(at, mark.size(), "127.0.0.1:" + std::to_string(port));
  }
  return text;
}

int RunFallback(const FallbackCase& c) {
  PrivateDesktopSession desktop;
  if (!desktop.Ready()) return Check(false, "desktop session: " + desktop.Error());
  LoopbackHttpServer server(Reply::Http(200, "<b>12:34:56 UTC from the server"));
  LoopbackHttpServer proxy(Reply::Http(200, "<b>12:34:56 UTC from the proxy"));
  LoopbackHttpServer stalled(Reply::Stall());
  LoopbackHttpServer refusing(Reply::Http(502, "<h1>Bad gateway</h1>"));
  const LoopbackClosedPort down;
  std::string answer = Filled(c.answer, "down", down.Port());
  answer = Filled(answer, "proxy", proxy.Port());
  answer = Filled(answer, "stalled", stalled.Port());
  answer = Filled(answer, "refusing", refusing.Port());
  LoopbackHttpServer pacServer(
      Reply::Http(200, "function FindProxyForURL(url, host) { return \"" + answer + "\"; }",
                  "Content-Type: application/x-ns-proxy-autoconfig\r\n"));
  const std::string base = "/system/proxy/";
  const bool written =
      desktop.Write(base + "ignore-hosts", "@as []") &&
      desktop.Write(base + "autoconfig-url", "'" + pacServer.Origin() + "/proxy.pac'") &&
      desktop.Write(base + "mode", "'auto'");
  if (!written) return Check(false, "settings: " + desktop.Error());

  // Short bounds, which the stalled proxy spends.
  HttpTimePageSource source("127.0.0.1", server.Port(), {2000ms, 3000ms});
  const TimePage page = source.FetchTimePage(INTERNET_OPEN_TYPE_PRECONFIG);
  int failures = Check(!pacServer.Requests().empty(), "the PAC file was read");
  failures += Check(page.status == c.status, "the fetch's status");
  failures += Check(page.text == c.text, "the page");
  failures += Check(!server.Requests().empty() == c.serverAsked, "the server's requests");
  return failures;
}

TEST(DesktopProxySettings, AutomaticConfigurationFallsBackToTheNextEntry) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const std::vector<FallbackCase> cases = {
      {"a proxy down, then direct", "PROXY {down}; DIRECT", FetchStatus::Fetched,
       u"<b>12:34:56 UTC from the server", true},
      {"a proxy down, then one up", "PROXY {down}; PROXY {proxy}", FetchStatus::Fetched,
       u"<b>12:34:56 UTC from the proxy", false},
      {"two proxies down", "PROXY {down}; PROXY {down}", FetchStatus::ConnectFailed, u"", false},
      {"a proxy's error page is its answer", "PROXY {refusing}; DIRECT", FetchStatus::Fetched,
       u"<h1>Bad gateway</h1>", false},
      {"a proxy that takes the request and stalls is not left for the next",
       "PROXY {stalled}; DIRECT", FetchStatus::ConnectFailed, u"", false},
  };
  for (const FallbackCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EXIT(std::exit(RunFallback(c)), ::testing::ExitedWithCode(0), "");
  }
}

}  // namespace
