// SPDX-License-Identifier: MIT
// A time page source that opens the HTTP module on its first fetch, so that the
// HTTP stack is not loaded before a command needs it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/PrivateModule.h"
#include "sync/TimePageSource.h"

class LazyTimePageSource final : public ITimePageSource {
 public:
  // The program's own time service, from the module in `folders` (looked in in order).
  explicit LazyTimePageSource(std::vector<std::filesystem::path> folders);
  // host:port (a test server, say), from the module in `folders`.
  LazyTimePageSource(std::vector<std::filesystem::path> folders, std::string host, uint16_t port);

  // Opens the module first if need be; while it cannot be opened, every fetch is
  // SessionFailed and the reason is one line on standard error.
  TimePage FetchTimePage(int32_t accessType) override;
  // The loaded source's host; empty before a fetch has opened the module.
  std::u16string HostName() const override;

 private:
  ITimePageSource* Source();

  std::vector<std::filesystem::path> m_folders;
  std::optional<std::string> m_host;  // nothing: the program's own time service
  uint16_t m_port = 0;
  std::optional<PrivateModule> m_module;  // outlives the source made by its code
  std::unique_ptr<ITimePageSource> m_source;
};
