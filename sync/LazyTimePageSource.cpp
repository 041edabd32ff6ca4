// SPDX-License-Identifier: MIT
// Opens the HTTP module once, on the first fetch, and hands every fetch to the
// source it makes.
#include "sync/LazyTimePageSource.h"

#include <cstdio>
#include <utility>

#include "sync/HttpTimePageModule.h"

// Puts off loading until FetchTimePage calls Source, which opens the module, looks up its entry
// and keeps the source made there. Only successes are stored, so a later fetch reuses them and
// tries a failed step again. HostName merely looks at the stored source and never triggers a load.
LazyTimePageSource::LazyTimePageSource(std::vector<std::filesystem::path> folders)
    : m_folders(std::move(folders)) {}

LazyTimePageSource::LazyTimePageSource(std::vector<std::filesystem::path> folders, std::string host,
                                       uint16_t port)
    : m_folders(std::move(folders)), m_host(std::move(host)), m_port(port) {}

TimePage LazyTimePageSource::FetchTimePage(int32_t accessType) {
  ITimePageSource* source = Source();
  if (source != nullptr) return source->FetchTimePage(accessType);
  TimePage page;
  page.status = FetchStatus::SessionFailed;
  return page;
}

std::u16string LazyTimePageSource::HostName() const {
  return m_source ? m_source->HostName() : std::u16string();
}

ITimePageSource* LazyTimePageSource::Source() {
  if (m_source) return m_source.get();
  std::string error;
  // A module opened earlier is kept even when it gave no source, so the retry starts at the symbol
  // lookup.
  if (!m_module) m_module = PrivateModule::Open(m_folders, kHttpModuleFile, &error);
  if (!m_module) {
    std::fprintf(stderr, "horvane: cannot load the HTTP client: %s\n", error.c_str());
    return nullptr;
  }
  const auto create =
      reinterpret_cast<CreateTimePageSourceFunction>(m_module->Symbol(kCreateTimePageSourceSymbol));
  // With no m_host the entry gets null and ignores the port; it returns null instead of throwing.
  if (create != nullptr) m_source.reset(create(m_host ? m_host->c_str() : nullptr, m_port));
  if (!m_source) std::fprintf(stderr, "horvane: the HTTP client module has no time page source\n");
  return m_source.get();
}
