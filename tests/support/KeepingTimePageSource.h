// SPDX-License-Identifier: MIT
// A time page source of kind `Inner`, made from the arguments given, that keeps the page
// it last handed over, so that a test can reckon with what SET was given.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "sync/TimePageSource.h"

template <typename Inner>
class KeepingTimePageSource final : public ITimePageSource {
 public:
  template <typename... Args>
  explicit KeepingTimePageSource(Args&&... args) : m_inner(std::forward<Args>(args)...) {}
  TimePage FetchTimePage(int32_t accessType) override {
    page = m_inner.FetchTimePage(accessType);
    return page;
  }
  std::u16string HostName() const override { return m_inner.HostName(); }
  TimePage page;

 private:
  Inner m_inner;
};
