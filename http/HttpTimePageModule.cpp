// SPDX-License-Identifier: MIT
// The one entry of the HTTP module; nothing else leaves it.
#include "sync/HttpTimePageModule.h"

#include "http/HttpTimePageSource.h"

extern "C" __attribute__((visibility("default"))) ITimePageSource* HorvaneCreateTimePageSource(
    const char* host, uint16_t port) {
  // Nothing is thrown across the C entry: the caller takes no source as a failed session.
  try {
    if (host == nullptr) return new HttpTimePageSource();
    return new HttpTimePageSource(host, port);
  } catch (...) {
    return nullptr;
  }
}
