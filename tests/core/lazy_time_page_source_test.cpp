// SPDX-License-Identifier: MIT
// The time page source that opens the HTTP module on its first fetch: the module
// of the build tree fetches for real, and a module that cannot be found is a
// session that failed.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/LoopbackHttpServer.h"
#include "sync/HttpTimePageModule.h"
#include "sync/LazyTimePageSource.h"

namespace {

using Reply = LoopbackHttpServer::Reply;

// The build tree keeps the module beside the program.
std::vector<std::filesystem::path> BuildTreeFolders() {
  return ProgramModuleFolders(HORVANE_EXE);
}

TEST(LazyTimePageSource, FetchesThroughTheModuleOnceOpened) {
  LoopbackHttpServer server;
  server.Enqueue(Reply::Http(200, "<p>12:34:56 UTC"));
  server.Enqueue(Reply::Http(200, "<p>12:34:57 UTC"));
  LazyTimePageSource source(BuildTreeFolders(), "127.0.0.1", server.Port());
  EXPECT_EQ(source.HostName(), u"");  // nothing is loaded before the first fetch

  for (const char16_t* text : {u"<p>12:34:56 UTC", u"<p>12:34:57 UTC"}) {
    const TimePage page = source.FetchTimePage(INTERNET_OPEN_TYPE_DIRECT);
    ASSERT_EQ(page.status, FetchStatus::Fetched);
    EXPECT_EQ(page.text, text);
    EXPECT_GT(page.arrival.count(), 0);
  }
  EXPECT_EQ(source.HostName(), u"127.0.0.1");
  ASSERT_EQ(server.Requests().size(), 2u);
  EXPECT_EQ(server.Requests()[0].target, "/cgi-bin/timer.pl");
}

TEST(LazyTimePageSource, ModuleThatCannotBeOpenedFailsTheSession) {
  char made[] = "/tmp/horvane-lazy-test-XXXXXX";
  ASSERT_NE(mkdtemp(made), nullptr);
  const std::filesystem::path folder(made);
  std::ofstream(folder / kHttpModuleFile) << "not a shared object\n";
  // The module as a copy cut short leaves it: its first 3000 bytes.
  std::filesystem::create_directory(folder / "truncated");
  {
    std::ifstream whole(BuildTreeFolders().back() / kHttpModuleFile, std::ios::binary);
    std::string start(3000, '\0');
    ASSERT_TRUE(whole.read(start.data(), std::streamsize(start.size())));
    std::ofstream(folder / "truncated" / kHttpModuleFile, std::ios::binary) << start;
  }
  std::filesystem::create_directory(folder / "empty");
  std::ofstream(folder / "empty" / kHttpModuleFile).flush();
  std::filesystem::create_directory(folder / "dangling");
  std::filesystem::create_symlink(folder / "none.so", folder / "dangling" / kHttpModuleFile);
  struct Case {
    const char* name;
    std::vector<std::filesystem::path> folders;
  } const cases[] = {
      {"no folder", {}},
      {"not in the folders", {folder / "none", "/nonexistent"}},
      {"a file that is no module", {folder}},
      {"a module written in part", {folder / "truncated"}},
      {"an empty file", {folder / "empty"}},
      {"a link to nothing", {folder / "dangling"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LoopbackHttpServer server;
    LazyTimePageSource source(c.folders, "127.0.0.1", server.Port());
    testing::internal::CaptureStderr();
    const TimePage page = source.FetchTimePage(INTERNET_OPEN_TYPE_DIRECT);
    const std::string said = testing::internal::GetCapturedStderr();
    EXPECT_EQ(page.status, FetchStatus::SessionFailed);
    EXPECT_TRUE(page.text.empty());
    EXPECT_NE(said.find("horvane: cannot load the HTTP client: "), std::string::npos) << said;
    EXPECT_EQ(said.find('\n'), said.size() - 1) << said;  // one line
    EXPECT_TRUE(server.Requests().empty());
  }
  std::filesystem::remove_all(folder);
}

}  // namespace
